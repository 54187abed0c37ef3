// The framing over a scripted stream: what goes out, when a reply is over, and that
// a stream's errors reach the caller with their identity.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "transport/serial.h"

namespace nx7::transport {
namespace {

using namespace std::chrono_literals;

// Serves as a marker error that no other code path here produces, so finding it in a result proves
// that the stream's own error came through.
constexpr core::Sentinel kUnplugged{"unplugged"};

// Plays back scripted reads (bytes, or an error) and records every call. With the
// script used up, a read waits for its until; one asked to wait more than a second
// fails instead, so a reply that should end at a short quiet wait cannot hang.
class ScriptedStream final : public Stream {
 public:
  // One entry answers one Read, which fixes exactly where a reply is split.
  std::deque<Result<std::string>> reads;
  // Counts from zero across every write, so the default of -1 matches none.
  int failWrite = -1;      // index of the write that fails
  size_t failAfter = 0;    // bytes it still puts out
  std::vector<std::string> calls;

  const std::string& Name() const override { return name_; }
  void Drain() override { calls.push_back("drain"); }
  // The call is logged before the failure is decided, so a failing write shows up in calls too.
  Result<> Write(std::string_view bytes, size_t& written) override {
    calls.push_back("write " + std::string(bytes));
    written = bytes.size();
    if (writes_++ != failWrite) return {};
    written = failAfter;
    return core::fail(kUnplugged);
  }
  Result<size_t> Read(std::string& into, Clock::time_point until) override {
    calls.push_back("read");
    // An empty script means silence: the read uses up its wait and reports 0 bytes, not an error.
    if (reads.empty()) {
      if (until - Clock::now() > 1s) return core::fail("asked to wait for the whole time-out");
      std::this_thread::sleep_until(until);
      return 0;
    }
    auto next = std::move(reads.front());
    reads.pop_front();
    if (!next) return core::fail(std::move(next.error()));
    into += *next;
    return next->size();
  }
  void Interrupt() override {}
  Result<> Close() override { return {}; }

 private:
  std::string name_ = "scripted";
  int writes_ = 0;
};

// Serial owns the stream; the raw pointer beside it lets a test script the reads and look at the
// calls, and is valid only as long as serial holds the stream.
struct Framed {
  ScriptedStream* stream;
  Serial serial;
  Framed() : Framed(std::make_unique<ScriptedStream>()) {}

 private:
  // Members are initialised in declaration order, so stream takes the address before s is moved
  // into serial. Swapping the two declarations would leave stream null.
  explicit Framed(std::unique_ptr<ScriptedStream> s) : stream(s.get()), serial(std::move(s)) {}
};

TEST(SerialFraming, WritesWhatTheProtocolSays) {
  {
    Framed f;
    f.stream->reads = {std::string("(270)")};
    EXPECT_EQ(f.serial.Exchange({.Cmd = "GPOS", .Timeout = 120s}).value(), "(270)");
    EXPECT_EQ(f.stream->calls, (std::vector<std::string>{"drain", "write [GPOS]", "read"}));
  }
  {
    Framed f;
    // Without a scripted read, any attempt to wait for a reply would show as an extra "read" in
    // the log.
    EXPECT_EQ(f.serial.Exchange({.Cmd = "RBOT", .Timeout = 120s, .NoReply = true}).value(), "");
    EXPECT_EQ(f.stream->calls, (std::vector<std::string>{"drain", "write [RBOT]"}));
  }
  {
    Framed f;
    f.stream->reads = {std::string("(OK)")};
    // The 516 bytes split as 256 + 256 + 4, so the last piece is a short one.
    const std::string data = std::string(256, 'a') + std::string(256, 'b') + "tail";
    // Upload takes its header with the brackets on and sends it as given, while Exchange and Bulk
    // add them to a bare command.
    EXPECT_EQ(f.serial.Upload("[UFRM516|x]", data, nullptr, 120s).value(), "(OK)");
    EXPECT_EQ(f.stream->calls, (std::vector<std::string>{"drain", "write [UFRM516|x]", "write " + std::string(256, 'a'),
                                                         "write " + std::string(256, 'b'), "write tail", "read"}));
  }
  {
    Framed f;
    f.stream->reads = {std::string("(READY)"), std::string("(STORED|600)")};
    const std::string block(600, 'z');
    // The block goes out as one write, not in pieces of 256, and only after the first reply has
    // been read.
    auto r = f.serial.Bulk("UBWR1|0|600|7", block, 120s);
    ASSERT_TRUE(r.Err) << r.Err.error().message();
    EXPECT_EQ(r.First, "(READY)");
    EXPECT_EQ(r.Second, "(STORED|600)");
    EXPECT_EQ(f.stream->calls,
              (std::vector<std::string>{"drain", "write [UBWR1|0|600|7]", "read", "write " + block, "read"}));
  }
}

TEST(SerialFraming, AReplyEndsAtItsBracketOrAfterAQuietWait) {
  struct Case {
    std::vector<std::string> chunks;
    bool isLong;
    std::string want;
    size_t reads;  // the last one of a reply that needs silence finds none
  };
  // "(270)" is complete at its bracket and costs one read. "(1|1|800|Flat (L))" could still go on
  // after a bracket, so a further read has to find silence: one chunk makes 2 reads, two chunks
  // make 3. In the long reply the ")" of "line (1)" ends nothing, but "(OK)" does, without a quiet
  // read.
  const std::vector<Case> cases = {
      {{"(270)"}, false, "(270)", 1},
      {{"noise(1|1|800|Flat (L))"}, false, "(1|1|800|Flat (L))", 2},
      {{"(1|1|800|Fl", "at (L))"}, false, "(1|1|800|Flat (L))", 3},
      {{"(Motor stalled!)"}, false, "(Motor stalled!)", 2},
      {{"line (1)\r\n", "(OK)"}, true, "line (1)\r\n(OK)", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Framed f;
    for (const auto& chunk : c.chunks) f.stream->reads.emplace_back(chunk);
    auto r = f.serial.Exchange({.Cmd = "GNPR1", .Timeout = 120s, .Long = c.isLong});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.want);
    EXPECT_EQ(std::count(f.stream->calls.begin(), f.stream->calls.end(), "read"), static_cast<long>(c.reads));
  }
}

TEST(SerialFraming, StreamErrorsKeepTheirIdentity) {
  struct Case {
    std::string name;
    int failWrite;
    size_t failAfter;
    std::vector<Result<std::string>> reads;
    // Only the bulk runner fills first; the others leave it empty, which is what their wantFirst
    // expects.
    std::function<core::Error(Serial&, std::string& first)> run;
    std::string want;
    std::string wantFirst;
  };
  const auto exchange = [](Serial& s, std::string&) { return s.Exchange({.Cmd = "GPOS", .Timeout = 120s}).error(); };
  const auto upload = [](Serial& s, std::string&) {
    return s.Upload("[UFRM600|x]", std::string(600, 'u'), nullptr, 120s).error();
  };
  const auto bulk = [](Serial& s, std::string& first) {
    auto r = s.Bulk("UBWR1|0|300|7", std::string(300, 'b'), 120s);
    first = r.First;
    return r.Err.error();
  };
  // Write 0 is the command or header. For the upload, write 2 is the piece starting at 256, and
  // the message names that start, not the 100 bytes that still got out. For bulk, write 1 is the
  // whole block, so the 100 bytes are the position itself.
  const std::vector<Case> cases = {
      {"command write", 0, 0, {}, exchange, "unplugged", ""},
      {"reply read", -1, 0, {core::fail(kUnplugged)}, exchange, "unplugged", ""},
      {"upload piece", 2, 100, {}, upload, "write failed at byte 256: unplugged", ""},
      {"bulk handshake", -1, 0, {core::fail(kUnplugged)}, bulk, "unplugged", ""},
      {"bulk data", 1, 100, {std::string("(READY)")}, bulk, "bulk write failed at byte 100: unplugged", "(READY)"},
      {"bulk second reply", -1, 0, {std::string("(READY)"), core::fail(kUnplugged)}, bulk, "unplugged", "(READY)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Framed f;
    f.stream->failWrite = c.failWrite;
    f.stream->failAfter = c.failAfter;
    f.stream->reads.assign(c.reads.begin(), c.reads.end());
    std::string first;
    const core::Error err = c.run(f.serial, first);
    EXPECT_EQ(err.message(), c.want);
    // The text may gain a prefix on the way up, but the sentinel must still be found beneath it.
    EXPECT_TRUE(core::is(err, kUnplugged));
    EXPECT_EQ(first, c.wantFirst);
  }
}

}  // namespace
}  // namespace nx7::transport
