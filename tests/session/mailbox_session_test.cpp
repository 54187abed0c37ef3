// The module mailbox, the bulk stream with credits, upload and staging, against the
// simulated panel (with a transport wrapper where a reply must be falsified).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <random>
#include <thread>

#include "core/encoding.h"
#include "session/mailbox.h"
#include "session/settings_sim_fixture.h"

namespace nx7::session {
namespace {

using namespace std::chrono_literals;
using testing::SimSession;

// The generator is seeded with a fixed number, so the same arguments give the same string on each
// call. The tests rely on this when they build the expected data anew instead of keeping it.
std::string bytes(size_t n, uint32_t seed = 7) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// ---- mailbox ----

TEST(MailboxSession, RequestInPiecesAnswerInChunks) {
  SimSession f;
  std::string seen;
  // The handler plays the module: it notes the request it was given and answers with 7 + 300 + 29
  // = 336 bytes, too many for one read, so the session has to join several pieces.
  f.panel->SetModuleHandler([&](const std::string& req) {
    seen = req;
    return std::optional<std::string>("answer:" + bytes(300) + req);
  });
  // One byte more than a single write carries, so the request must go out as 28 bytes at offset 0
  // and 1 byte at offset 28.
  const std::string req = bytes(29, 3);
  f.clearReceived();
  auto a = f.session->Mailbox(req, 5s);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(*a, "answer:" + bytes(300) + req);
  EXPECT_EQ(seen, req);

  auto cmds = f.received({"MBGN", "MBWR", "MBGO"});
  ASSERT_EQ(cmds.size(), 4u);
  // The id is what stands between the four letters of the command and the bar: from "MBGN17|29" it
  // takes two characters at position 4, "17". The closing MBGO must name the same id.
  const std::string id = cmds[0].substr(4, cmds[0].find('|') - 4);
  EXPECT_EQ(cmds[0], "MBGN" + id + "|29");
  EXPECT_EQ(cmds[1], "MBWR0|" + core::hexEncode(req.substr(0, 28), true));
  EXPECT_EQ(cmds[2], "MBWR28|" + core::hexEncode(req.substr(28), true));
  EXPECT_EQ(cmds[3], "MBGO" + id);
  EXPECT_NE(id, "0");
  // Answer pieces are read at their byte offsets until the announced length.
  auto reads = f.received({"GMBO"});
  ASSERT_GE(reads.size(), 2u);
  EXPECT_EQ(reads[0], "GMBO0");

  // A second request never reuses the id.
  f.clearReceived();
  ASSERT_TRUE(f.session->Mailbox("x", 5s));
  auto again = f.received({"MBGN"});
  ASSERT_EQ(again.size(), 1u);
  // The request "x" is one byte long, so the old id would give exactly this text.
  EXPECT_NE(again[0], "MBGN" + id + "|1");
}

TEST(MailboxSession, RefusalsBeforeAnythingIsSent) {
  {
    SimSession f;
    f.clearReceived();
    // The empty request and the oversized one are refused alike, and the check below shows that
    // not one mailbox command went out for either.
    for (size_t n : {size_t(0), size_t(4097)}) {
      auto r = f.session->Mailbox(std::string(n, 'a'), 1s);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "module request too large");
    }
    EXPECT_TRUE(f.received({"MB"}).empty());
  }
  {
    SimSession f({.bridge = false});
    auto r = f.session->Mailbox("ping", 1s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "this panel firmware has no Wi-Fi module mailbox");
  }
}

TEST(MailboxSession, UnknownOutcomesCarryTheSentinel) {
  SimSession f;
  // The module answers properly, so each failure in the table comes from the one falsified reply.
  f.panel->SetModuleHandler([](const std::string&) { return std::optional<std::string>("ok"); });
  const std::string sentinel(kMailboxUnknown.text);
  struct Case {
    std::string overridePrefix, reply, message;
  } cases[] = {
      {"GMBS", "(1|complete|4|2)", sentinel + " (another request replaced it)"},
      {"GMBS", "(1|2|3)", sentinel + " (status \"1|2|3\")"},
      {"MBGO", "!(module busy)", sentinel + " (device refused: module busy)"},
      {"GMBO", "(XYZ)", "invalid mailbox response chunk"},
  };
  for (const auto& c : cases) {
    // Falsifies a single reply. The table shares one session, so each row also shows that the
    // failure before it did not block the mailbox.
    f.panel->OverrideNext(c.overridePrefix, c.reply);
    auto r = f.session->Mailbox("ping", 5s);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    // The row with the bad chunk has a message without the sentinel's text, so the kind of the
    // error is checked apart from its wording. Callers that must not repeat a request depend on
    // the kind.
    EXPECT_TRUE(core::is(r.error(), kMailboxUnknown)) << c.message;
  }

  // The module took the request and never answered.
  f.panel->SetModuleHandler([](const std::string&) { return std::optional<std::string>(); });
  // The handler returns no answer at all, and the error is the bare sentinel with no reason in
  // brackets, unlike the case where the time limit runs out.
  auto r = f.session->Mailbox("ping", 5s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), sentinel);

  // Failures before the request was started are plain errors: nothing reached the module.
  f.panel->OverrideNext("MBWR", "!(busy)");
  // MBWR comes before MBGO, the command that starts the request, so this failure leaves no doubt
  // about the module and must not carry the sentinel.
  r = f.session->Mailbox("ping", 5s);
  ASSERT_FALSE(r);
  EXPECT_FALSE(core::is(r.error(), kMailboxUnknown));
}

// Module requests and answers carry passwords: no error text or log line may hold
// their bytes, in hex or plain, whatever fails on the way.
TEST(MailboxSession, PayloadNeverReachesErrorsOrLogs) {
  const std::string request = "password=hunter22", answer = "secret=opensesame";
  const std::string sentinel(kMailboxUnknown.text);
  // An empty override stands for silence and ends in a timeout. The other two replies lack the
  // opening or the closing bracket; both are 13 bytes, 12 digits and one bracket, and the messages
  // may give that length but not the content.
  struct Case {
    std::string overridePrefix, reply, message;
  } cases[] = {
      {"MBWR", "", "no reply to [MBWR0|…] within 1.5s"},
      {"GMBO", "736563726574)", sentinel + " (malformed reply (13 bytes))"},
      {"GMBO", "(736563726574", sentinel + " (incomplete reply to [GMBO0]: … (13 bytes))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.overridePrefix + " " + c.reply);
    // A new session for each case, so the log searched below belongs to this case alone.
    SimSession f;
    f.panel->SetModuleHandler([&](const std::string&) { return std::optional<std::string>(answer); });
    f.panel->OverrideNext(c.overridePrefix, c.reply);
    auto r = f.session->Mailbox(request, 5s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    std::vector<std::string> texts{r.error().message()};
    // The log is copied while the recorder is locked, because the session's own threads may add to
    // it. The returned 0 only gives the accessor a value to hand back.
    f.events.locked([&](auto& e) {
      for (const auto& l : e.logs) texts.push_back(l.Text);
      return 0;
    });
    // Looks for both texts plain and in both forms of the hex encoder. The bare fragment from the
    // falsified replies is listed on its own, since the encoding of the whole answer would not
    // match a reply that was cut short.
    for (const auto& secret : {request, answer, core::hexEncode(request, true), core::hexEncode(answer, true),
                               core::hexEncode(request, false), core::hexEncode(answer, false),
                               std::string("736563726574")}) {
      for (const auto& t : texts) EXPECT_EQ(t.find(secret), std::string::npos) << t;
    }
  }
}

TEST(MailboxSession, NoAnswerWithinTheLimit) {
  SimSession f;
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  f.panel->SetModuleHandler([&](const std::string&) {
    std::unique_lock lk(m);
    // Holds the answer back far beyond the 150 ms that the caller allows; the 10 s are only a stop
    // in case the release never comes.
    cv.wait_for(lk, 10s, [&] { return release; });
    return std::optional<std::string>("late");
  });
  auto r = f.session->Mailbox("slow", 150ms);
  {
    // The handler is let go before the assertions, because a failing ASSERT leaves the test at
    // once and would keep it waiting for its full limit.
    std::lock_guard lk(m);
    release = true;
  }
  cv.notify_all();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), std::string(kMailboxUnknown.text) + " (no answer within 150ms)");
  EXPECT_TRUE(core::is(r.error(), kMailboxUnknown));
}

// The two sessions have separate panels, so nothing on the simulated side keeps them apart. If
// both handlers were ever inside together, the second to enter would raise the peak count to 2.
TEST(MailboxSession, OneExchangeAtATimeOverAllSessions) {
  SimSession a, b;
  std::mutex m;
  std::condition_variable cv;
  int inside = 0, most = 0, served = 0;
  auto handler = [&](const std::string&) {
    std::unique_lock lk(m);
    ++inside;
    most = std::max(most, inside);
    cv.notify_all();
    // Give the other session every chance to reach its module meanwhile.
    cv.wait_for(lk, 300ms, [&] { return inside > 1; });
    --inside;
    ++served;
    return std::optional<std::string>("done");
  };
  a.panel->SetModuleHandler(handler);
  b.panel->SetModuleHandler(handler);
  {
    std::jthread ta([&] { EXPECT_TRUE(a.session->Mailbox("from a", 10s)); });
    std::jthread tb([&] { EXPECT_TRUE(b.session->Mailbox("from b", 10s)); });
  }
  // Both threads were joined at the end of the block above, so the counters are final and can be
  // read without the lock.
  EXPECT_EQ(served, 2);
  EXPECT_EQ(most, 1);
}

// ---- bulk status ----

TEST(BulkStatus, ParseChecksEveryField) {
  auto ok = ParseBulkStatus("7|100|48|receiving|148|3|1|2|0|1|0");
  // Err is a result, so true means success. In the text the state name is the fourth field, in the
  // struct it is the last. The numbers are consistent: 100 + 48 = 148.
  ASSERT_TRUE(ok.Err);
  EXPECT_EQ(ok.State, (BulkState{7, 100, 48, 148, 3, 1, 2, 0, 1, 0, "receiving"}));

  struct Case {
    std::string text;
    std::string error;
    bool keepsState;
  } cases[] = {
      {"7|0|0|ready|0|5|0|0|0|0|0", "inconsistent bulk status \"7|0|0|ready|0|5|0|0|0|0|0\"", true},
      {"7|10|0|ready|11|1|0|0|0|0|0", "inconsistent bulk status \"7|10|0|ready|11|1|0|0|0|0|0\"", true},
      {"7|0|0|idle|0|1|0|0|0|0|0", "invalid bulk status \"7|0|0|idle|0|1|0|0|0|0|0\"", false},
      {"7|0|0|ready|0|1|0|0|0|0", "invalid bulk status \"7|0|0|ready|0|1|0|0|0|0\"", false},
      {"7|-1|0|ready|0|1|0|0|0|0|0", "invalid bulk status \"7|-1|0|ready|0|1|0|0|0|0|0\"", false},
      {"4294967296|0|0|ready|0|1|0|0|0|0|0", "invalid bulk status \"4294967296|0|0|ready|0|1|0|0|0|0|0\"", false},
      {"7| 0|0|ready|0|1|0|0|0|0|0", "invalid bulk status \"7| 0|0|ready|0|1|0|0|0|0|0\"", false},
  };
  for (const auto& c : cases) {
    // A status that can be read but contradicts itself, such as 10 and 0 against a total of 11, is
    // an error that still delivers its fields. One that cannot be read leaves the session at 0: an
    // unknown state name, ten fields instead of eleven, a minus sign, a space, or 4294967296,
    // which is one too many for 32 bits.
    auto r = ParseBulkStatus(c.text);
    ASSERT_FALSE(r.Err) << c.text;
    EXPECT_EQ(r.Err.error().message(), c.error);
    EXPECT_EQ(r.State.Session, c.keepsState ? 7u : 0u) << c.text;
  }
}

// ---- bulk stream ----

struct BulkRig {
  SimSession f;
  std::mutex m;
  std::string received;
  // Atomic because the sink reads it before taking the mutex, while the test changes it from its
  // own thread.
  std::atomic<bool> take{true};

  explicit BulkRig(sim::PanelOptions o = {}) : f(o) {
    // Returning false means that the module takes nothing, so the bytes stay in the panel's buffer
    // and use up its credit. Accepted bytes are gathered under the mutex that got() also takes.
    f.panel->SetBulkSink([this](uint32_t, std::string_view b) {
      if (!take) return false;
      std::lock_guard lk(m);
      received.append(b);
      return true;
    });
  }
  // Short limits for the cases that must run into them.
  void shortLimits() {
    f.session->SetBulkTiming(BulkTiming{.bindLimit = 200ms, .progressLimit = 200ms, .drainLimit = 300ms});
  }
  std::string got() {
    std::lock_guard lk(m);
    return received;
  }
  // The block lengths of the UBWR commands sent, checking their CRC against data.
  std::vector<size_t> blocks(const std::string& data) {
    std::vector<size_t> out;
    for (const auto& c : f.received({"UBWR"})) {
      unsigned id = 0, off = 0, len = 0, crc = 0;
      // For 2049 bytes the second command carries offset 2048 and length 1, and its checksum must
      // cover just that byte. The argument must therefore be the very data that was sent, or the
      // checksums will not match.
      EXPECT_EQ(std::sscanf(c.c_str(), "UBWR%u|%u|%u|%u", &id, &off, &len, &crc), 4) << c;
      EXPECT_EQ(crc, core::crc32(data.substr(off, len))) << c;
      out.push_back(len);
    }
    return out;
  }
};

TEST(BulkSend, BlocksOfAtMost2048WithCredits) {
  struct Case {
    size_t size;
    std::vector<size_t> blocks;
  } cases[] = {
      {2048, {2048}},
      {2049, {2048, 1}},
      {5 * 2048 + 100, {2048, 2048, 2048, 2048, 2048, 100}},
  };
  // The last case is 10340 bytes in six blocks. That is more than the four blocks that fit into
  // the panel when nothing is passed on, so credit has to come back during the transfer.
  for (const auto& c : cases) {
    BulkRig rig;
    const uint32_t id = 4242;
    // The session has to be bound under the same id, otherwise the send ends before its first
    // block.
    rig.f.panel->BindBulk(id);
    const std::string data = bytes(c.size);
    std::vector<std::pair<size_t, size_t>> progress;
    auto r = rig.f.session->BulkSend(id, data, [&](size_t done, size_t total) { progress.emplace_back(done, total); });
    ASSERT_TRUE(r.Err) << r.Err.error().message();
    EXPECT_EQ(r.State.Accepted, c.size);
    // Nothing may be left in the panel: the send is complete when the module has taken all the
    // bytes, not when the panel has stored them.
    EXPECT_EQ(r.State.Buffered, 0u);
    EXPECT_EQ(rig.got(), data);
    EXPECT_EQ(rig.blocks(data), c.blocks);
    ASSERT_EQ(progress.size(), c.blocks.size());
    EXPECT_EQ(progress.back(), std::make_pair(c.size, c.size));
  }
}

TEST(BulkSend, WrongStoredReplyStopsWithoutResending) {
  BulkRig rig;
  rig.f.panel->BindBulk(9);
  auto n = std::make_shared<int>(0);
  // Leaves the first block alone and falsifies the closing reply of the second. The counter is
  // shared because the hook keeps its own copy of the pointer.
  rig.f.tamper->onBulk([n](const std::string&, transport::BulkReplies& r) {
    if (++*n == 2) r.Second = "(STORED|1)";
  });
  const std::string data = bytes(3 * 2048);
  auto r = rig.f.session->BulkSend(9, data, nullptr);
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Err.error().message(), std::string(kTransferUnknown.text) + " ((STORED|1))");
  EXPECT_TRUE(core::is(r.Err.error(), kTransferUnknown));
  // The panel did receive the second block, and only the reply was wrong. So it is neither sent
  // again nor followed by the third.
  EXPECT_EQ(rig.blocks(data), (std::vector<size_t>{2048, 2048}));
}

TEST(BulkSend, RefusedBlockAndTransportFailure) {
  {
    BulkRig rig;
    rig.f.panel->BindBulk(9);
    // The block is refused in the first reply, so there is no second one. The message is the
    // panel's own refusal, yet the error still counts as an unknown transfer.
    rig.f.tamper->onBulk([](const std::string&, transport::BulkReplies& r) {
      r.First = "!(no credit)";
      r.Second.clear();
    });
    auto r = rig.f.session->BulkSend(9, bytes(10), nullptr);
    ASSERT_FALSE(r.Err);
    EXPECT_EQ(r.Err.error().message(), "the panel refused the block: !(no credit)");
    EXPECT_TRUE(core::is(r.Err.error(), kTransferUnknown));
  }
  {
    BulkRig rig;
    rig.f.panel->BindBulk(9);
    rig.f.tamper->onBulk([](const std::string&, transport::BulkReplies& r) {
      r.Err = core::fail("bulk write failed at byte 5: broken pipe");
    });
    auto r = rig.f.session->BulkSend(9, bytes(10), nullptr);
    ASSERT_FALSE(r.Err);
    EXPECT_EQ(r.Err.error().message(),
              std::string(kTransferUnknown.text) + " (bulk write failed at byte 5: broken pipe)");
  }
}

TEST(BulkSend, BindCreditAndDrainLimits) {
  {
    BulkRig rig;  // never bound
    rig.shortLimits();
    auto r = rig.f.session->BulkSend(77, bytes(10), nullptr);
    ASSERT_FALSE(r.Err);
    EXPECT_EQ(r.Err.error().message(), "the panel did not bind the update session");
    EXPECT_TRUE(rig.f.received({"UBWR"}).empty());
  }
  {
    BulkRig rig;  // the module takes nothing: the panel's buffer fills and credit runs out
    rig.shortLimits();
    rig.take = false;
    rig.f.panel->BindBulk(77);
    // Eight blocks are offered and four go out: 4 * 2048 = 8192 bytes fill the buffer, and the
    // fifth waits for credit until the short limit ends the transfer.
    auto r = rig.f.session->BulkSend(77, bytes(8 * 2048), nullptr);
    ASSERT_FALSE(r.Err);
    EXPECT_EQ(r.Err.error().message(), std::string(kTransferUnknown.text) + " (no receiver credit)");
    // The data is generated again here; the fixed seed makes it equal to what was sent.
    EXPECT_EQ(rig.blocks(bytes(8 * 2048)).size(), 4u);
    EXPECT_EQ(r.State.Buffered, 4u * 2048);
  }
  {
    BulkRig rig;  // everything stored, nothing passed on
    rig.shortLimits();
    rig.take = false;
    rig.f.panel->BindBulk(77);
    // 100 bytes fit easily, so every block is stored and credit never runs out. The failure comes
    // at the very end, when the buffer does not empty in time.
    auto r = rig.f.session->BulkSend(77, bytes(100), nullptr);
    ASSERT_FALSE(r.Err);
    EXPECT_EQ(r.Err.error().message(), std::string(kTransferUnknown.text) + " (the module did not accept every byte)");
    EXPECT_EQ(r.State.Stored, 100u);
  }
}

TEST(BulkSend, PollerResumesAfterTheTransfer) {
  BulkRig rig;
  rig.f.panel->BindBulk(5);
  auto r = rig.f.session->BulkSend(5, bytes(3000), nullptr);
  ASSERT_TRUE(r.Err);
  // Forgets the polls sent before and during the transfer, so that a GMOV found below must be a
  // new one.
  rig.f.clearReceived();
  // The next background poll reaches the panel.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (rig.f.received({"GMOV"}).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(rig.f.received({"GMOV"}).empty());
}

// ---- upload and staging ----

TEST(UploadSession, UploadSendsHeaderImageAndProgress) {
  SimSession f;
  const std::string image = "NX7FW-VERSION=9.9.9\n" + bytes(40000);
  std::vector<std::pair<size_t, size_t>> progress;
  auto r = f.session->Upload(image, [&](size_t d, size_t t) { progress.emplace_back(d, t); });
  ASSERT_TRUE(r) << r.error().message();
  const std::string header = fmt::format("[UFRM{}|{}]", image.size(), core::md5Hex(image));
  // The log names the header and the byte count but not the image itself.
  EXPECT_TRUE(f.events.hasLog("tx", fmt::format("{} + {} bytes", header, image.size())));
  EXPECT_TRUE(f.events.hasLog("rx", "(OK)"));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), std::make_pair(image.size(), image.size()));

  auto empty = f.session->Upload("", nullptr);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "empty firmware image");
}

TEST(UploadSession, UploadErrorsAndUnexpectedReplies) {
  SimSession f;
  // A damaged checksum in the header: the panel rejects the image.
  f.tamper->onUpload([](std::string& header, core::Result<std::string>* reply) {
    // The hook runs twice, before sending with no reply and afterwards with one. The header ends
    // in 32 checksum digits and "]", so the digits begin 33 characters from its end; for the 5
    // bytes of "image" that is position 7 of 40.
    if (!reply) header.replace(header.size() - 33, 32, std::string(32, '0'));
  });
  auto r = f.session->Upload("image", nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "firmware upload failed: checksum mismatch (!200)");

  f.tamper->onUpload([](std::string&, core::Result<std::string>* reply) {
    if (reply) *reply = std::string("(BUSY)");
  });
  r = f.session->Upload("image", nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unexpected reply \"(BUSY)\"");

  f.tamper->onUpload([](std::string&, core::Result<std::string>* reply) {
    if (reply) *reply = std::string("(OK staged)");
  });
  // Staging has to return a token for the later commit, so a reply that merely begins with OK is
  // not accepted.
  auto s = f.session->StageRP("image", nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "unexpected staging reply \"(OK staged)\"");
}

TEST(UploadSession, StageThenCommit) {
  SimSession f;
  const std::string image = "NX7FW-VERSION=2.0.0\n" + bytes(20000);
  auto token = f.session->StageRP(image, nullptr);
  ASSERT_TRUE(token) << token.error().message();
  // The token is the MD5 of the staged image, which ties the commit to exactly these bytes.
  EXPECT_EQ(*token, core::md5Hex(image));
  EXPECT_EQ(f.panel->State().stagedToken, *token);
  ASSERT_TRUE(f.session->CommitRP(*token));
  EXPECT_EQ(f.received({"UCMT"}), (std::vector<std::string>{"UCMT" + *token}));
}

// ---- module identity ----

TEST(ModuleIdentity, SetModuleEmitsOnlyOnChange) {
  SimSession f;
  auto devices = [&] { return f.events.locked([](auto& e) { return e.devices.size(); }); };
  // Opening the session may already have reported devices, so the test counts from here.
  size_t before = devices();
  f.session->SetModule("mod-1", "1.0.0", "b1");
  EXPECT_EQ(devices(), before + 1);
  // The same three values again must stay silent.
  f.session->SetModule("mod-1", "1.0.0", "b1");
  EXPECT_EQ(devices(), before + 1);
  auto d = f.session->Info();
  EXPECT_EQ(d.ModuleID, "mod-1");
  EXPECT_EQ(d.ModuleVersion, "1.0.0");
  EXPECT_EQ(d.ModuleBootID, "b1");
  // The event must carry the new identity too, not just announce that something changed.
  EXPECT_EQ(f.events.locked([](auto& e) { return e.devices.back().ModuleBootID; }), "b1");
}

}  // namespace
}  // namespace nx7::session
