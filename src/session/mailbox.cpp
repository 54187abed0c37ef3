// The session's larger transfers: firmware upload and staging, the mailbox to the
// Wi-Fi module behind the panel, and the bulk stream with credits.
#include "session/mailbox.h"

#include <charconv>
#include <random>

#include <fmt/format.h>

#include "core/encoding.h"
#include "core/timefmt.h"
#include "nx7/nx7.h"
#include "session/session.h"

namespace nx7::session {

namespace {

constexpr Ms kUploadReply{20000};
constexpr Ms kStageReply{60000};
constexpr Ms kMailboxPoll{50};

// One mailbox exchange at a time over all sessions: the module behind a panel
// serves one request at a time.
std::mutex& mailboxLock() {
  static std::mutex m;
  return m;
}

// Empty fields are kept: "a||b" gives three and an empty text gives one, so callers can check the
// exact field count. The pieces point into s, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t end = s.find(sep, start);
    out.push_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// A plain decimal within 32 bits (no sign, no blanks).
std::optional<uint32_t> u32(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The number must fill the whole text: "12x" stops early and is refused, and 4294967296 is out
  // of range.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Puts the detail after the sentinel's text and keeps the sentinel as the cause, so callers can
// still test for it.
core::Error unknown(const core::Sentinel& s, const std::string& detail) {
  return core::Error::withMessage(fmt::format("{} ({})", s.text, detail), core::Error(s));
}

// A message of its own that still tells callers the outcome is unknown.
core::Error unknownAs(const core::Sentinel& s, std::string message) {
  return core::Error::withMessage(std::move(message), core::Error(s));
}

// Never 0 and never the session's previous id, so a status left from the last request is not taken
// for this one. The generator is shared by all sessions and needs its own lock.
uint32_t newRequestId(uint32_t last) {
  static std::mutex m;
  static std::mt19937 gen{std::random_device{}()};
  std::lock_guard lk(m);
  for (;;) {
    uint32_t id = gen();
    if (id != 0 && id != last) return id;
  }
}

// Keeps the poller paused for one transfer, on every way out.
class PauseGuard {
 public:
  // Copying is ruled out below because each Pause must be matched by exactly one Resume.
  explicit PauseGuard(Session& s) : s_(s) { s_.Pause(); }
  ~PauseGuard() { s_.Resume(); }
  PauseGuard(const PauseGuard&) = delete;
  PauseGuard& operator=(const PauseGuard&) = delete;

 private:
  Session& s_;
};

// Progress reports from the worker reach the caller only while the caller still waits:
// a closing session lets the caller return while the worker finishes its job.
class ProgressGate {
 public:
  explicit ProgressGate(transport::Progress fn) : fn_(std::move(fn)) {}
  void report(size_t done, size_t total) {
    // The lock is held during the callback, so close() waits for a report in progress, and once it
    // returns no further report reaches the caller.
    std::lock_guard lk(mu_);
    if (open_ && fn_) fn_(done, total);
  }
  void close() {
    std::lock_guard lk(mu_);
    open_ = false;
  }

 private:
  std::mutex mu_;
  bool open_ = true;
  transport::Progress fn_;
};

}  // namespace

// Expects eleven fields split by "|": ten numbers and, at index 3, a word. For example
// "7|300|100|ready|400|2|0|0|0|0|0" is session 7 with 300 accepted, 100 buffered, 400 stored and 2
// credits.
BulkReport ParseBulkStatus(std::string_view value) {
  auto bad = [&] {
    return BulkReport{BulkState{}, core::fail(fmt::format("invalid bulk status {}", nx7::Quote(value)))};
  };
  auto f = split(value, '|');
  if (f.size() != 11) return bad();
  BulkState s;
  // The order follows the fields of the reply; the null entry marks the word, which is checked
  // separately.
  uint32_t* nums[] = {&s.Session, &s.Accepted, &s.Buffered, nullptr,    &s.Stored,   &s.Credits,
                      &s.Queued,  &s.Records,  &s.Repeated, &s.Empty,   &s.CRCErrors};
  for (size_t i = 0; i < f.size(); ++i) {
    if (!nums[i]) continue;
    auto v = u32(f[i]);
    if (!v) return bad();
    *nums[i] = *v;
  }
  if (f[3] != "ready" && f[3] != "receiving") return bad();
  s.State = std::string(f[3]);
  // Accepted and buffered bytes must add up to the stored ones, as in 300 + 100 = 400. The sum is
  // made in 64 bits so that it cannot wrap. Unlike a malformed reply, an inconsistent one comes
  // back with its state filled in.
  if (s.Credits > kBulkCreditsMax || uint64_t(s.Accepted) + s.Buffered != s.Stored)
    return BulkReport{s, core::fail(fmt::format("inconsistent bulk status {}", nx7::Quote(value)))};
  return BulkReport{s, {}};
}

// ---- upload and staging ----

Result<std::string> Session::sendImage(const std::string& header, std::string_view image,
                                       transport::Progress progress, Ms limit) {
  // Shared by Upload and StageRP. Only the transfer is done here: the reply comes back raw,
  // because the two accept different answers.
  PauseGuard paused(*this);
  info("tx", fmt::format("{} + {} bytes", header, image.size()));
  // The worker may still be writing when a closing session releases us, so it owns its copies.
  auto data = std::make_shared<const std::string>(image);
  auto gate = std::make_shared<ProgressGate>(std::move(progress));
  auto raw = job([header, data, gate, limit](transport::Transport& t) {
    return t.Upload(header, *data, [gate](size_t done, size_t total) { gate->report(done, total); }, limit);
  });
  // Comes before any return, since the caller's callback may refer to things that are gone once
  // the caller goes on.
  gate->close();
  if (!raw) {
    // The header looks like "[UFRM...", so four characters from index 1 give the command name for
    // the log.
    info("error", "[" + header.substr(1, 4) + "] " + raw.error().message());
    return core::fail(raw.error());
  }
  info("rx", *raw);
  return raw;
}

Result<> Session::Upload(std::string_view image, transport::Progress progress) {
  if (image.empty()) return core::fail("empty firmware image");
  auto raw = sendImage(fmt::format("[UFRM{}|{}]", image.size(), core::md5Hex(image)), image, std::move(progress),
                       kUploadReply);
  if (!raw) return core::fail(raw.error());
  if (auto v = nx7::ParseReply(*raw); !v) return core::fail(v.error());
  // Any reply that starts with "(OK" will do here, while StageRP insists on exactly "(OK)".
  if (!raw->starts_with("(OK")) return core::fail(fmt::format("unexpected reply {}", nx7::Quote(*raw)));
  return {};
}

Result<std::string> Session::StageRP(std::string_view image, transport::Progress progress) {
  if (image.empty()) return core::fail("empty firmware image");
  // The MD5 of the image serves as the token: it goes out in the header and is returned for the
  // caller to hand to CommitRP.
  const std::string token = core::md5Hex(image);
  auto raw = sendImage(fmt::format("[USTG{}|{}]", image.size(), token), image, std::move(progress), kStageReply);
  if (!raw) return core::fail(raw.error());
  if (auto v = nx7::ParseReply(*raw); !v) return core::fail(v.error());
  if (*raw != "(OK)") return core::fail(fmt::format("unexpected staging reply {}", nx7::Quote(*raw)));
  return token;
}

// Takes the token that StageRP returned for the staged image.
Result<> Session::CommitRP(const std::string& token) { return ok("UCMT" + token); }

// ---- mailbox ----

Result<std::string> Session::Mailbox(std::string_view request, std::chrono::nanoseconds limit) {
  {
    core::DeviceInfo d = Info();
    // Capabilities that are not known count as no mailbox, so the device information must be there
    // before the first request.
    if (!d.DevCaps || !d.DevCaps->Bridge) return core::fail("this panel firmware has no Wi-Fi module mailbox");
  }
  if (request.empty() || request.size() > kMailboxRequestMax) return core::fail("module request too large");

  // Held over the whole exchange, polling included, so a request on another session may wait here
  // for as long as this one takes.
  std::lock_guard mailbox(mailboxLock());
  uint32_t id = 0;
  {
    // mu covers only the choice of the id and is released before the sends and waits that follow.
    std::lock_guard lk(mu);
    id = newRequestId(lastMailbox);
    lastMailbox = id;
  }

  // Announces id and length. Failures up to the last piece are plain errors, because the module
  // has not yet been told to start.
  if (auto r = send(fmt::format("MBGN{}|{}", id, request.size()), true); !r) return core::fail(r.error());
  // Each piece carries its own byte offset. If a piece held 64 bytes, a request of 150 would go
  // out at offsets 0, 64 and 128, the last with 22 bytes. The text sent is twice as long because
  // of the hex form.
  for (size_t off = 0; off < request.size(); off += kMailboxPiece) {
    auto piece = request.substr(off, kMailboxPiece);
    if (auto r = send(fmt::format("MBWR{}|{}", off, core::hexEncode(piece, true)), true); !r)
      return core::fail(r.error());
  }
  // From here on the module may act on the request: failures can no longer say what happened.
  if (auto r = send(fmt::format("MBGO{}", id), true); !r) return core::fail(unknown(kMailboxUnknown, r.error().message()));

  // The time limit starts only now; sending the request does not use it up.
  const auto deadline = Clock::now() + limit;
  for (;;) {
    auto st = send("GMBS", true);
    if (!st) return core::fail(unknown(kMailboxUnknown, st.error().message()));
    auto f = split(*st, '|');
    if (f.size() != 4) return core::fail(unknown(kMailboxUnknown, fmt::format("status {}", nx7::Quote(*st))));
    auto gotId = u32(f[0]);
    if (!gotId) return core::fail(unknown(kMailboxUnknown, fmt::format("status {}", nx7::Quote(*st))));
    // The status must name our id; with another one, the answer on offer belongs to someone else's
    // request.
    if (*gotId != id) return core::fail(unknown(kMailboxUnknown, "another request replaced it"));
    const std::string_view state = f[1];
    if (state == "complete") {
      int64_t len = 0;
      auto [p, ec] = std::from_chars(f[3].data(), f[3].data() + f[3].size(), len);
      if (ec != std::errc() || p != f[3].data() + f[3].size())
        return core::fail(unknown(kMailboxUnknown, fmt::format("status {}", nx7::Quote(*st))));
      // Checked before reading, so a wrong length can neither start an endless read nor pass as an
      // empty answer.
      if (len < 1 || len > int64_t(kMailboxAnswerMax))
        return core::fail(unknown(kMailboxUnknown, fmt::format("response length {}", len)));
      std::string answer;
      // The bytes received so far are the next offset to ask for. An empty chunk is an error, so
      // each round makes progress and the loop ends.
      while (answer.size() < size_t(len)) {
        auto chunk = send(fmt::format("GMBO{}", answer.size()), true);
        if (!chunk) return core::fail(unknown(kMailboxUnknown, chunk.error().message()));
        auto bytes = core::hexDecode(*chunk);
        if (!bytes || bytes->empty()) return core::fail(unknownAs(kMailboxUnknown, "invalid mailbox response chunk"));
        answer += *bytes;
        if (answer.size() > size_t(len))
          return core::fail(unknownAs(kMailboxUnknown, "mailbox response longer than announced"));
      }
      return answer;
    }
    // In these states no answer is going to come, so waiting for the deadline would gain nothing.
    // Any other state means poll again.
    if (state == "outcome_unknown" || state == "idle") return core::fail(kMailboxUnknown);
    // Tested after the status, so an answer that is complete at the last poll is still fetched.
    if (Clock::now() >= deadline)
      return core::fail(unknown(kMailboxUnknown, "no answer within " + core::durationText(limit)));
    if (!sleep(kMailboxPoll)) return core::fail(unknown(kMailboxUnknown, "not connected"));
  }
}

// ---- bulk stream ----

void Session::SetBulkTiming(const BulkTiming& timing) {
  std::lock_guard lk(mu);
  // A new object replaces the old one, so a stream already running keeps the timing it started
  // with.
  bulkTiming = std::make_shared<const BulkTiming>(timing);
}

BulkReport Session::BulkStatus() {
  auto v = send("GBST", true);
  if (!v) return BulkReport{BulkState{}, core::fail(v.error())};
  return ParseBulkStatus(*v);
}

BulkReport Session::BulkSend(uint32_t id, std::string_view data, transport::Progress progress) {
  // Covers all blocks and the waits between them, not only single commands.
  PauseGuard paused(*this);
  return bulkStream(id, data, progress);
}

BulkReport Session::bulkStream(uint32_t id, std::string_view data, const transport::Progress& progress) {
  std::shared_ptr<const BulkTiming> timing;
  {
    std::lock_guard lk(mu);
    timing = bulkTiming;
  }
  const BulkTiming lim = timing ? *timing : BulkTiming{};
  // Offsets and totals travel as 32-bit numbers, so larger data could not be addressed.
  if (data.size() > UINT32_MAX) return BulkReport{BulkState{}, core::fail("bulk data too large")};
  const uint32_t total = static_cast<uint32_t>(data.size());

  // Bind: the panel must report the announced session, empty and ready.
  BulkReport last;
  const auto bindBy = Clock::now() + lim.bindLimit;
  for (;;) {
    last = BulkStatus();
    // A failed status query ends the binding at once; only a good reply with the wrong state is
    // polled again. Errors in this phase are plain ones, since no data has been sent.
    if (!last.Err) return last;
    const auto& s = last.State;
    if (s.Session == id && s.Accepted == 0 && s.Stored == 0 && s.Buffered == 0 && s.State == "ready") break;
    if (Clock::now() >= bindBy) {
      last.Err = core::fail("the panel did not bind the update session");
      return last;
    }
    if (!sleep(lim.bindPoll)) {
      last.Err = core::fail("not connected");
      return last;
    }
  }

  uint32_t offset = 0;
  uint32_t credits = last.State.Credits;
  uint32_t accepted = last.State.Accepted;
  // Limits a standstill and not the whole stream: each stored block sets it anew.
  auto progressBy = Clock::now() + lim.progressLimit;
  // With empty data the loop is skipped, and the drain below decides at once on 0 accepted and 0
  // buffered bytes.
  while (offset < total) {
    // One credit allows one block. The count runs down locally, and the panel is asked again only
    // when it reaches 0.
    while (credits == 0) {
      last = BulkStatus();
      if (!last.Err) {
        last.Err = core::fail(unknown(kTransferUnknown, last.Err.error().message()));
        return last;
      }
      const auto& s = last.State;
      // The panel must have stored exactly what was sent, and the module's count may neither fall
      // nor pass the offset. With offset 3072 and 1024 accepted before, 2048 is fine, but 512 or
      // 4096 ends the stream.
      if (s.Session != id || s.State != "ready" || s.Stored != offset || s.Accepted < accepted || s.Accepted > offset) {
        last.Err = core::fail(unknown(kTransferUnknown, "session/offset mismatch"));
        return last;
      }
      accepted = s.Accepted;
      credits = s.Credits;
      if (credits > 0) break;
      if (Clock::now() >= progressBy) {
        last.Err = core::fail(unknown(kTransferUnknown, "no receiver credit"));
        return last;
      }
      if (!sleep(lim.creditPoll)) {
        last.Err = core::fail(unknown(kTransferUnknown, "not connected"));
        return last;
      }
    }

    // substr shortens the last block to what is left: 2500 bytes in blocks of 1024 would end with
    // one of 452.
    const auto block = std::make_shared<const std::string>(data.substr(offset, kBulkBlock));
    const uint32_t len = static_cast<uint32_t>(block->size());
    const std::string cmd = fmt::format("UBWR{}|{}|{}|{}", id, offset, len, core::crc32(*block));
    // Both replies come back through the job; the worker owns what it touches.
    auto replies = std::make_shared<transport::BulkReplies>();
    // The job's own result is a single text, so it stays empty and the two replies travel in the
    // shared object. A failure of the job itself shows in r, one on the line in replies->Err.
    auto r = job([cmd, block, replies, wait = lim.blockReply](transport::Transport& t) -> Result<std::string> {
      auto got = t.Bulk(cmd, *block, wait);
      *replies = got;
      return std::string();
    });
    if (!r) {
      last.Err = core::fail(unknown(kTransferUnknown, r.error().message()));
      return last;
    }
    // The job has finished here, so the replies are complete and no longer touched.
    if (!replies->Err) {
      info("error", "[" + cmd + "] " + replies->Err.error().message());
      last.Err = core::fail(unknown(kTransferUnknown, replies->Err.error().message()));
      return last;
    }
    if (replies->First != "(READY)") {
      info("error", "[" + cmd + "] " + replies->First);
      last.Err = core::fail(unknownAs(kTransferUnknown, fmt::format("the panel refused the block: {}", replies->First)));
      return last;
    }
    const uint32_t next = offset + len;
    // The panel must confirm the end offset of this block: 1024 bytes sent at offset 1024 need
    // "(STORED|2048)". Any other number would put the next block in the wrong place.
    if (replies->Second != fmt::format("(STORED|{})", next)) {
      info("error", "[" + cmd + "] " + replies->Second);
      last.Err = core::fail(unknown(kTransferUnknown, replies->Second));
      return last;
    }
    offset = next;
    // Reported only after the panel has confirmed the block, so the progress shown never runs
    // ahead of what is stored.
    if (progress) progress(offset, total);
    --credits;
    progressBy = Clock::now() + lim.progressLimit;
  }

  // Drain: everything must have passed on to the module.
  const auto drainBy = Clock::now() + lim.drainLimit;
  for (;;) {
    last = BulkStatus();
    if (!last.Err || last.State.Session != id) {
      last.Err = core::fail(unknown(kTransferUnknown, "session lost"));
      return last;
    }
    // Stored blocks may still wait in the panel's buffer. Success needs every byte accepted and
    // the buffer empty; the parser's sum check then makes Stored equal to the total as well.
    if (last.State.Accepted == total && last.State.Buffered == 0) return last;
    if (Clock::now() >= drainBy) {
      last.Err = core::fail(unknown(kTransferUnknown, "the module did not accept every byte"));
      return last;
    }
    if (!sleep(lim.drainPoll)) {
      last.Err = core::fail(unknown(kTransferUnknown, "not connected"));
      return last;
    }
  }
}

// ---- module identity ----

void Session::SetModule(const std::string& id, const std::string& version, const std::string& bootId) {
  bool changed = false;
  {
    std::lock_guard lk(mu);
    // Compared before the fields are overwritten. Publishing follows after the lock is released,
    // and only for a real change, so repeated calls with the same identity stay silent.
    changed = dev.ModuleID != id || dev.ModuleVersion != version || dev.ModuleBootID != bootId;
    dev.ModuleID = id;
    dev.ModuleVersion = version;
    dev.ModuleBootID = bootId;
  }
  if (changed) publishDevice();
}

}  // namespace nx7::session
