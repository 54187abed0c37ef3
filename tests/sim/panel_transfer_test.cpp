// Mailbox, bulk stream and firmware upload/staging/commit of the simulated panel.
#include <atomic>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "nx7/nx7.h"
#include "sim/checksum.h"
#include "sim/panel_transport.h"
#include "sim_helpers.h"

namespace nx7::sim {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// The loop variable is unsigned because a plain char above 127 may be negative and would index
// outside the table. Byte 0xA5 gives "A5".
std::string hex(std::string_view s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Takes two digits at a time, so "4142" becomes "AB". A single digit left at the end is dropped.
std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

transport::Request req(std::string cmd, std::chrono::milliseconds timeout = 1500ms) {
  transport::Request r;
  r.Cmd = std::move(cmd);
  r.Timeout = timeout;
  return r;
}

TEST(PanelChecksums, KnownVectors) {
  EXPECT_EQ(md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5Hex("The quick brown fox jumps over the lazy dog"), "9e107d9d372bb6826bd81d3542a419d6");
  // 56 bytes is the shortest input whose padding needs a second MD5 block: 56 + 1 + 8 is 65, one
  // more than the 64 of a block.
  EXPECT_EQ(md5Hex(std::string(56, 'a')), "3b0c8ac703f828b04c6c197006d17218");
  EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
}

TEST(PanelMailbox, CarriesARequestToTheModuleAndBack) {
  Panel p;
  // The 41 bytes go out as pieces of 28 and 13.
  std::string request = "{\"op\":\"state.read\",\"sections\":[\"update\"]}";  // more than one piece
  // A request is announced with its id and size, written piece by piece at rising offsets and
  // handed over by MBGO, whose reply is returned.
  auto send = [&](uint32_t id) {
    auto n = std::to_string(id);
    EXPECT_EQ(p.Command("MBGN" + n + "|" + std::to_string(request.size())), "(OK)");
    for (size_t off = 0; off < request.size(); off += 28)
      EXPECT_EQ(p.Command("MBWR" + std::to_string(off) + "|" + hex(request.substr(off, 28))), "(OK)");
    return p.Command("MBGO" + n);
  };
  // Without a module the panel still takes the whole request in; only the handover fails.
  EXPECT_EQ(send(5), "!(no module attached)");
  EXPECT_EQ(p.Command("GACC"), "(mode=NONE)");

  std::string seen;
  std::string answer(300, 'x');
  // Seven characters replace seven, so the answer keeps its length of 300.
  answer.replace(0, 7, "{\"ok\":1");
  p.SetModuleHandler([&](const std::string& r) -> std::optional<std::string> {
    seen = r;
    return answer;
  });
  EXPECT_TRUE(p.Command("GACC").starts_with("(mode=WIFI,session="));
  EXPECT_EQ(send(6), "(OK)");
  // The fields are id, state, request size and answer size, here "(6|complete|41|300)". MBGO only
  // starts the work, so the state is polled, and seen is read once it is complete.
  ASSERT_TRUE(eventually([&] { return p.Command("GMBS") == "(6|complete|" + std::to_string(request.size()) + "|300)"; }));
  EXPECT_EQ(seen, request);
  std::string got;
  // The offset advances by what actually arrived, so the loop does not depend on the panel's piece
  // size. An empty piece fails the test instead of looping for ever.
  while (got.size() < answer.size()) {
    auto chunk = nx7::ParseReply(p.Command("GMBO" + std::to_string(got.size())));
    ASSERT_TRUE(chunk);
    ASSERT_FALSE(chunk->empty());
    got += unhex(*chunk);
  }
  EXPECT_EQ(got, answer);
  EXPECT_EQ(p.Command("GMBO300"), "!(no answer at that offset)");

  // Four bytes are announced and each write is refused: one starts past offset 0, one has a bad
  // digit, one brings five bytes. Nothing is stored, so MBGO9 finds the request incomplete.
  EXPECT_EQ(p.Command("MBGN9|4"), "(OK)");
  EXPECT_EQ(p.Command("MBWR2|4142"), "!(offset mismatch)");
  EXPECT_EQ(p.Command("MBWR0|41G2"), "!(invalid data)");
  EXPECT_EQ(p.Command("MBWR0|4142434445"), "!(request longer than announced)");
  EXPECT_EQ(p.Command("MBGO9"), "!(request incomplete)");
  EXPECT_EQ(p.Command("MBGN9|4097"), "!(invalid request)");
  EXPECT_EQ(p.Command("MBGN0|4"), "!(invalid request)");
}

TEST(PanelMailbox, ReplacedAndUnknownOutcomes) {
  Panel p;
  std::mutex gate;
  // While the test holds the gate the handler cannot return, which keeps the first request with
  // the module for as long as needed.
  std::unique_lock hold(gate);
  std::atomic<int> calls{0};
  p.SetModuleHandler([&](const std::string& r) -> std::optional<std::string> {
    // Counted before the gate, so the test can tell that the call has begun while it is still
    // blocked.
    ++calls;
    std::lock_guard wait(gate);
    if (r == "lost") return std::nullopt;
    return "done";
  });
  auto send = [&](uint32_t id, std::string_view body) {
    auto n = std::to_string(id);
    p.Command("MBGN" + n + "|" + std::to_string(body.size()));
    p.Command("MBWR0|" + hex(body));
    return p.Command("MBGO" + n);
  };
  ASSERT_EQ(send(1, "slow"), "(OK)");
  ASSERT_TRUE(eventually([&] { return calls == 1; }));
  EXPECT_EQ(p.Command("GMBS"), "(1|busy|4|0)");
  // A new request replaces the one still with the module.
  ASSERT_EQ(p.Command("MBGN2|4"), "(OK)");
  EXPECT_EQ(p.Command("GMBS"), "(2|receiving|4|0)");
  // Now the handler can finish the replaced request. Its late "done" must not end up in request 2,
  // which ends with an unknown outcome and an answer size of 0.
  hold.unlock();
  ASSERT_EQ(p.Command("MBWR0|" + hex("lost")), "(OK)");
  ASSERT_EQ(p.Command("MBGO2"), "(OK)");
  ASSERT_TRUE(eventually([&] { return p.Command("GMBS") == "(2|outcome_unknown|4|0)"; }));
}

// A panel with a bulk sink that collects what the module side receives. The sink may run while the
// test does, so received is guarded by mu.
struct BulkFixture : ::testing::Test {
  std::shared_ptr<Panel> panel;
  std::unique_ptr<PanelTransport> t;
  std::mutex mu;
  std::string received;

  void start(double rate) {
    panel = std::make_shared<Panel>(PanelOptions{.bulkRate = rate});
    panel->SetBulkSink([this](uint32_t, std::string_view b) {
      std::lock_guard lk(mu);
      received.append(b);
      return true;
    });
    t = std::make_unique<PanelTransport>(panel, "SIM1");
  }
  // The checksum is passed in separately so that a test can send a wrong one. First holds the
  // reply to the header and Second the reply to the data.
  transport::BulkReplies block(uint32_t session, uint32_t offset, std::string_view data, uint32_t crc) {
    return t->Bulk(fmt::format("UBWR{}|{}|{}|{}", session, offset, data.size(), crc), data, 2s);
  }
  // Splits the status at the bars. Used below are 0 session, 1 bytes delivered, 2 bytes waiting, 4
  // bytes stored, 5 credits, 6 blocks queued, 8 repeated blocks and 10 checksum errors.
  std::vector<std::string> status() {
    auto v = nx7::ParseReply(t->Exchange(req("GBST")).value()).value();
    std::vector<std::string> out;
    for (size_t at = 0;;) {
      auto bar = v.find('|', at);
      out.push_back(v.substr(at, bar - at));
      if (bar == std::string::npos) return out;
      at = bar + 1;
    }
  }
};

TEST_F(BulkFixture, StreamsBlocksWithCreditsAndChecks) {
  start(0);
  EXPECT_EQ(status(), (std::vector<std::string>{"0", "0", "0", "ready", "0", "4", "0", "0", "0", "0", "0"}));
  auto refused = block(77, 0, "abc", crc32("abc"));
  EXPECT_EQ(refused.First, "!(session not bound)");
  // The header was refused, so there is no reply to any data.
  EXPECT_EQ(refused.Second, "");
  panel->BindBulk(77);
  std::string data(2049 + 2048, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  // 2048 bytes is the largest block accepted; 2049 is refused further down.
  auto first = block(77, 0, std::string_view(data).substr(0, 2048), crc32(std::string_view(data).substr(0, 2048)));
  ASSERT_TRUE(first.Err) << first.Err.error().message();
  EXPECT_EQ(first.First, "(READY)");
  EXPECT_EQ(first.Second, "(STORED|2048)");
  // A damaged block is refused after its data and counted.
  auto bad = block(77, 2048, std::string_view(data).substr(2048, 2049 - 2048 + 2047), 12345);
  EXPECT_EQ(bad.First, "(READY)");
  EXPECT_EQ(bad.Second, "!(crc mismatch)");
  // The damaged block did not move the end of the stored data, so offset 2048 is still the next
  // one. This one byte takes it to 2049, and 4096 would leave a gap.
  EXPECT_EQ(block(77, 2048, "x", crc32("x")).First, "(READY)");
  EXPECT_EQ(block(77, 4096, "y", crc32("y")).First, "!(offset mismatch)");
  EXPECT_EQ(block(77, 0, std::string(2049, 'z'), crc32(std::string(2049, 'z'))).First, "!(block too large)");
  // The same block again is stored once.
  auto again = block(77, 2048, "x", crc32("x"));
  EXPECT_EQ(again.Second, "(STORED|2049)");
  // STORED only means that the panel holds the data; the sink gets it later, so delivery is
  // awaited before the other fields are read.
  ASSERT_TRUE(eventually([&] { return status()[1] == "2049"; }));
  auto s = status();
  EXPECT_EQ(s[0], "77");
  EXPECT_EQ(s[2], "0");
  EXPECT_EQ(s[4], "2049");
  EXPECT_EQ(s[8], "1");   // repeated
  EXPECT_EQ(s[10], "1");  // crc errors
  std::lock_guard lk(mu);
  EXPECT_EQ(received, data.substr(0, 2048) + "x");
}

TEST_F(BulkFixture, CreditsRunOutWhileTheModuleIsSlow) {
  start(1);  // one byte a second: nothing drains during the test
  panel->BindBulk(9);
  uint32_t off = 0;
  // Each block costs one credit however small it is, so four blocks of 100 bytes use up all four.
  for (int i = 0; i < 4; ++i) {
    std::string b(100, static_cast<char>('a' + i));
    auto r = block(9, off, b, crc32(b));
    ASSERT_EQ(r.Second, fmt::format("(STORED|{})", off + 100));
    off += 100;
  }
  auto s = status();
  EXPECT_EQ(s[5], "0");  // credits
  EXPECT_EQ(s[6], "4");  // queued
  // Stored bytes are either delivered or waiting, so the sum holds even if a byte has drained
  // meanwhile.
  EXPECT_EQ(std::stoul(s[4]), std::stoul(s[1]) + std::stoul(s[2]));
  // Offset 400 is the right one, so the missing credit is the only reason for the refusal.
  EXPECT_EQ(block(9, off, "e", crc32("e")).First, "!(no credit)");
  // Binding a new session starts from nothing.
  panel->BindBulk(10);
  EXPECT_EQ(status(), (std::vector<std::string>{"10", "0", "0", "ready", "0", "4", "0", "0", "0", "0", "0"}));
}

// Builds filler with a version mark at offset 100, ended by a zero byte. The size must leave room
// for the mark after that offset, or the string would grow or replace would throw.
std::string image(std::string_view version, size_t size) {
  std::string img(size, '\xA5');
  std::string mark = "NX7FW-VERSION=" + std::string(version) + '\0';
  img.replace(100, mark.size(), mark);
  return img;
}

TEST(PanelFirmware, UploadInstallsAndRestarts) {
  auto panel = std::make_shared<Panel>(PanelOptions{.restartTime = 50ms});
  auto t = std::make_unique<PanelTransport>(panel, "SIM1");
  auto boot = panel->State().bootId;
  auto img = image("1.2.0.0", 40000);
  std::vector<std::pair<size_t, size_t>> progress;
  auto r = t->Upload(fmt::format("[UFRM{}|{}]", img.size(), md5Hex(img)), img,
                     [&](size_t done, size_t total) { progress.push_back({done, total}); }, 5s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "(OK)");
  // The first report comes after 256 bytes, then every 16384: 16640, 33024 and the remaining 6976
  // to reach 40000.
  EXPECT_EQ(progress, (std::vector<std::pair<size_t, size_t>>{{256, 40000}, {16640, 40000}, {33024, 40000}, {40000, 40000}}));
  // Counting the boot is not enough; the panel must also be present again before it can be opened.
  ASSERT_TRUE(eventually([&] { return panel->State().boots == 1 && panel->Present(); }));
  EXPECT_FALSE(t->Exchange(req("GFRM")));  // that connection went with the restart
  auto fresh = PanelTransport::Open(panel, "SIM1");
  ASSERT_TRUE(fresh);
  // The new version is the one written into the image by its mark.
  EXPECT_EQ((*fresh)->Exchange(req("GFRM")).value(), "(Board=Velmora.NX7, Version=1.2.0.0)");
  EXPECT_NE((*fresh)->Exchange(req("GBID")).value(), "(" + boot + ")");
}

TEST(PanelFirmware, UploadErrors) {
  // The short idle time lets the incomplete upload below fail well within its 2 s limit.
  auto panel = std::make_shared<Panel>(PanelOptions{.dataIdle = 100ms, .maxImage = 1000});
  PanelTransport t(panel, "SIM1");
  auto img = image("1.2.0.0", 800);
  EXPECT_EQ(t.Upload(fmt::format("[UFRM{}|{}]", img.size(), md5Hex("other")), img, nullptr, 2s).value(), "!200)");
  // Ten bytes more are announced than sent, so the panel waits for them until the idle time runs
  // out.
  EXPECT_EQ(t.Upload(fmt::format("[UFRM{}|{}]", img.size() + 10, md5Hex(img)), img, nullptr, 2s).value(), "!201)");
  auto big = image("1.2.0.0", 1001);
  EXPECT_EQ(t.Upload(fmt::format("[UFRM{}|{}]", big.size(), md5Hex(big)), big, nullptr, 2s).value(), "!202)");
  EXPECT_EQ(panel->State().boots, 0u);
  EXPECT_EQ(t.Exchange(req("GPOS")).value(), "(270)");  // back to commands after each failure
}

TEST(PanelFirmware, StagingThenCommit) {
  auto panel = std::make_shared<Panel>(PanelOptions{.restartTime = 50ms});
  PanelTransport t(panel, "SIM1");
  auto img = image("1.3.0.1", 5000);
  // The MD5 of the image doubles as the token that the commit must repeat.
  auto token = md5Hex(img);
  EXPECT_EQ(t.Exchange(req("UCMT" + token)).value(), "!(nothing staged)");
  EXPECT_EQ(t.Upload(fmt::format("[USTG{}|{}]", img.size(), token), img, nullptr, 5s).value(), "(OK)");
  EXPECT_EQ(panel->State().stagedToken, token);
  EXPECT_EQ(t.Exchange(req("UCMT" + md5Hex("x"))).value(), "!(staged image does not match)");
  // Neither staging nor a commit with the wrong token restarts the panel, and the staged image
  // stays for the right one.
  EXPECT_EQ(panel->State().boots, 0u);
  EXPECT_EQ(t.Exchange(req("UCMT" + token)).value(), "(OK)");
  ASSERT_TRUE(eventually([&] { return panel->State().boots == 1; }));
  EXPECT_EQ(panel->State().version, "1.3.0.1");

  // An acknowledgement lost on the way: the panel still restarts into the image.
  auto p2 = std::make_shared<Panel>(PanelOptions{.restartTime = 50ms});
  PanelTransport t2(p2, "SIM2");
  ASSERT_EQ(t2.Upload(fmt::format("[USTG{}|{}]", img.size(), token), img, nullptr, 5s).value(), "(OK)");
  p2->OverrideNext("UCMT", "", true);
  // The reply is overridden and never arrives, so a short timeout keeps the wait brief. The commit
  // itself is still carried out.
  auto lost = t2.Exchange(req("UCMT" + token, 300ms));
  ASSERT_FALSE(lost);
  ASSERT_TRUE(eventually([&] { return p2->State().boots == 1; }));
  EXPECT_EQ(p2->State().version, "1.3.0.1");
}

}  // namespace
}  // namespace nx7::sim
