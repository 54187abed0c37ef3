/*
 * Runs the serial transport against one end of a pseudo-terminal while the other end plays the
 * panel. In the usual flow a script starts on the peer's thread, the test makes a blocking call on
 * the port, and the peer is joined before the captured variables are read; that join is what makes
 * plain strings shared between the two threads readable. Where no script runs, the test thread
 * works on the master end itself or leaves it idle. Transport failures come back as error values
 * and their texts are compared, while a refusal sent by the panel counts as a successful reply.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "nx7/nx7.h"
#include "transport/pty_peer.h"
#include "transport/serial.h"

namespace nx7::transport {
namespace {

using namespace std::chrono_literals;
using testing::PeerIO;
using testing::PtyPeer;

class SerialTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the bodies use port without checking
  // it for null.
  void SetUp() override {
    auto s = OpenSerial(peer.SlaveName());
    ASSERT_TRUE(s.has_value()) << s.error().message();
    port = std::move(*s);
  }
  // Declared before port, so it is destroyed after it: the port closes while the master end still
  // exists.
  PtyPeer peer;
  std::unique_ptr<Serial> port;
};

TEST_F(SerialTest, ExchangeFramesCommandAndReturnsReply) {
  std::string seen;
  peer.Run([&](PeerIO& io) {
    // ReadCommand strips the brackets only when "[" is the first byte. "[GPOS]" gives "GPOS",
    // whereas a stray byte in front, as in "x[GPOS]", would give "x[GPOS" and fail the comparison
    // below.
    seen = io.ReadCommand();
    io.Write("(1234)");
  });
  auto r = port->Exchange({.Cmd = "GPOS", .Timeout = 2s});
  // Finish joins without asking the script to stop. Join requests a stop first, which could cut
  // off a read or write that is still under way.
  peer.Finish();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, "(1234)");
  EXPECT_EQ(seen, "GPOS");
  EXPECT_EQ(port->Kind(), "usb");
  EXPECT_EQ(port->Name(), peer.SlaveName());
}

TEST_F(SerialTest, StaleBytesAreDiscarded) {
  // Bytes already waiting in the port belong to an earlier exchange.
  ASSERT_TRUE(peer.Direct().Write("(999)"));
  peer.Run([](PeerIO& io) {
    if (io.ReadCommand() == "GBRI") io.Write("(100)");
  });
  // "(999)" was written before this call, so getting "(100)" back shows that old input is dropped
  // before the new reply is collected.
  auto r = port->Exchange({.Cmd = "GBRI", .Timeout = 2s});
  peer.Finish();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, "(100)");
}

TEST_F(SerialTest, ReplyInPiecesWithLeadingNoise) {
  peer.Run([](PeerIO& io) {
    io.ReadCommand();
    // The reply begins at "(", so the text before it is skipped, and "(12" has to be kept until
    // "34)" completes it.
    io.Write("boot noise\r\n(12");
    io.Write("34)");
  });
  auto r = port->Exchange({.Cmd = "GPOS", .Timeout = 2s});
  peer.Finish();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, "(1234)");
}

TEST_F(SerialTest, FailureTexts) {
  struct Case {
    std::string name;
    std::string answer;  // what the peer sends after the command
    Request req;
    std::string want;
  };
  // An empty answer writes nothing, which gives the pure time-out; 1500ms is printed as 1.5s and
  // 150ms stays in milliseconds. Bytes without a complete reply are quoted with CR, LF and quotes
  // escaped, even when no "(" was among them. A long request that received lines but no end is
  // reported as having no reply.
  const std::vector<Case> cases = {
      {"silence", "", {.Cmd = "GPOS", .Timeout = 1500ms}, "no reply to [GPOS] within 1.5s"},
      {"half reply", "(12", {.Cmd = "GPOS", .Timeout = 150ms}, "incomplete reply to [GPOS]: \"(12\""},
      {"escaped", "x\r\n\"", {.Cmd = "GSTA", .Timeout = 150ms}, "incomplete reply to [GSTA]: \"x\\r\\n\\\"\""},
      {"long without end", "line 1\r\nline 2\r\n", {.Cmd = "GCFG", .Timeout = 150ms, .Long = true},
       "no reply to [GCFG] within 150ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.Run([&](PeerIO& io) {
      io.ReadCommand();
      io.Write(c.answer);
    });
    auto r = port->Exchange(c.req);
    // Joining inside the loop ends the script before the next case starts, and leaves the panel
    // silent for the rest of its life if the answer was partial.
    peer.Finish();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
  }
  // The port stays usable after a failure.
  peer.Run([](PeerIO& io) {
    io.ReadCommand();
    io.Write("(OK)");
  });
  auto r = port->Exchange({.Cmd = "PING", .Timeout = 2s});
  peer.Finish();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, "(OK)");
}

TEST_F(SerialTest, LongReplies) {
  struct Case {
    std::string name;
    std::string answer;
    std::string want;
  };
  std::string many;
  // Each line, such as "key0=(0)", holds a closed bracket pair, so the whole text is full of
  // places where an ordinary reply could end. The 400 lines come to 5380 bytes; with "(OK)" added
  // they go out as eight writes of at most 700 bytes.
  for (int i = 0; i < 400; ++i) many += "key" + std::to_string(i) + "=(" + std::to_string(i) + ")\r\n";
  // A successful long reply keeps everything received, but one that ends in an error is reduced to
  // the error: "partial\r\n!100)" becomes "!100)".
  const std::vector<Case> cases = {
      {"ends at OK", many + "(OK)", many + "(OK)"},
      {"trailing error code", "partial\r\n!100)", "!100)"},
      {"trailing refusal", "partial\r\n!(busy)", "!(busy)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.Run([&](PeerIO& io) {
      io.ReadCommand();
      // A normal reply would already end at the first value.
      for (size_t off = 0; off < c.answer.size(); off += 700) io.Write(c.answer.substr(off, 700));
    });
    auto r = port->Exchange({.Cmd = "GCFG", .Timeout = 3s, .Long = true});
    peer.Finish();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
}

TEST_F(SerialTest, RunawayReplyIsCapped) {
  peer.Run([](PeerIO& io) {
    io.ReadCommand();
    // There is no bracket or "!" in this text, so nothing but its length can end the reply before
    // the 10s time-out.
    io.Write(std::string(kMaxReply + 4096, 'x'));
  });
  auto r = port->Exchange({.Cmd = "GLOG", .Timeout = 10s, .Long = true});
  // Join instead of Finish: the port may give up with bytes still unsent, and the peer's Write
  // would then wait for room until a stop is requested.
  peer.Join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "reply to [GLOG] too long");
}

TEST_F(SerialTest, NoReplyReturnsAfterWriting) {
  // No script is running, so the command simply waits in the terminal until the test reads it
  // below. A call that waited for an answer would end in a time-out error instead of an empty
  // result.
  auto r = port->Exchange({.Cmd = "RBOT", .Timeout = 10s, .NoReply = true});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, "");
  // The command went out whole.
  EXPECT_EQ(peer.Direct().ReadCommand(2s), "RBOT");
}

TEST_F(SerialTest, ReadErrorWhenPeerHangsUp) {
  // Closing the master hangs up the terminal. It also resets the descriptor to -1, so the peer's
  // destructor does not close it a second time.
  peer.CloseMaster();
  auto r = port->Exchange({.Cmd = "GPOS", .Timeout = 2s});
  ASSERT_FALSE(r.has_value());
  // Not a time-out: the session must not count it as one.
  EXPECT_EQ(r.error().message().find("no reply"), std::string::npos) << r.error().message();
  EXPECT_EQ(r.error().message().find("incomplete reply"), std::string::npos) << r.error().message();
}

TEST_F(SerialTest, UploadInPiecesWithProgress) {
  std::string data(40000, '\0');
  // The factor 7 is odd, so the pattern takes all 256 byte values before it repeats. It starts
  // with 3 and 10, which are Ctrl-C and line feed: a terminal that still interpreted or translated
  // control characters would alter the data.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
  const std::string header = "[UFRM40000|0123456789abcdef0123456789abcdef]";
  std::string gotHeader, gotData;
  peer.Run([&](PeerIO& io) {
    // Header and data are split by length, because the data itself contains bracket characters.
    gotHeader = io.ReadExactly(header.size());
    gotData = io.ReadExactly(data.size());
    io.Write("(OK)");
  });
  std::vector<std::pair<size_t, size_t>> calls;
  auto r = port->Upload(header, data, [&](size_t done, size_t total) { calls.emplace_back(done, total); }, 3s);
  peer.Finish();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, "(OK)");
  EXPECT_EQ(gotHeader, header);
  EXPECT_TRUE(gotData == data);
  // After the pieces starting at 0, 16384 and 32768, and after the last one.
  const std::vector<std::pair<size_t, size_t>> want = {{256, 40000}, {16640, 40000}, {33024, 40000}, {40000, 40000}};
  // Each count includes the piece just sent, and a piece is 256 bytes: 16384 + 256 = 16640 and
  // 32768 + 256 = 33024. The last piece holds the 64 bytes left after 156 full ones and is
  // reported although it is off the 16384 grid.
  EXPECT_EQ(calls, want);
}

TEST_F(SerialTest, UploadMessagesNameUFRM) {
  const std::string data(300, 'a');
  peer.Run([&](PeerIO& io) {
    // The 6 is the length of "[UFRM]".
    io.ReadExactly(6 + data.size());
    io.Write("!200)");
  });
  std::vector<size_t> calls;
  auto r = port->Upload("[UFRM]", data, [&](size_t done, size_t) { calls.push_back(done); }, 2s);
  peer.Finish();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, "!200)");
  // 300 bytes make a piece of 256 and one of 44; the first and the last piece are both reported.
  EXPECT_EQ(calls, (std::vector<size_t>{256, 300}));

  peer.Run([&](PeerIO& io) { io.ReadExactly(6); });
  // With empty data the header goes out alone, and a null progress callback must be accepted.
  auto t = port->Upload("[UFRM]", "", nullptr, 100ms);
  peer.Finish();
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message(), "no reply to [UFRM] within 100ms");
}

TEST_F(SerialTest, BulkHandshakeAndBlock) {
  std::string block(1 << 20, '\0');
  // Mixing in the higher bits makes neighbouring 256-byte stretches differ: byte 0 is 0 but byte
  // 256 is 1. A lost, repeated or swapped stretch of that size would go unnoticed if the pattern
  // were just the low byte of i.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i ^ (i >> 8));
  std::string seenCmd, seenBlock;
  peer.Run([&](PeerIO& io) {
    seenCmd = io.ReadCommand();
    io.Write("(READY)");
    // The script has to keep reading while Bulk writes, since a terminal buffers far less than 1
    // MiB.
    seenBlock = io.ReadExactly(block.size());
    io.Write("(DONE 1048576)");
  });
  auto r = port->Bulk("MBLK1048576", block, 5s);
  peer.Finish();
  ASSERT_TRUE(r.Err.has_value()) << r.Err.error().message();
  EXPECT_EQ(r.First, "(READY)");
  EXPECT_EQ(r.Second, "(DONE 1048576)");
  EXPECT_EQ(seenCmd, "MBLK1048576");
  EXPECT_TRUE(seenBlock == block);
}

TEST_F(SerialTest, BulkNotReadySendsNoData) {
  peer.Run([](PeerIO& io) {
    io.ReadCommand();
    io.Write("!(module busy)");
  });
  auto r = port->Bulk("MBLK16", std::string(16, 'd'), 2s);
  peer.Finish();
  EXPECT_TRUE(r.Err.has_value());  // the panel answered: no transport error
  EXPECT_EQ(r.First, "!(module busy)");
  EXPECT_EQ(r.Second, "");
  // The next thing on the wire is the next command, not the block.
  std::string next;
  peer.Run([&](PeerIO& io) {
    // Had the block been sent despite the refusal, its 16 bytes would precede this command and
    // ReadCommand would return "dddddddddddddddd[GPOS".
    next = io.ReadCommand();
    io.Write("(1)");
  });
  ASSERT_TRUE(port->Exchange({.Cmd = "GPOS", .Timeout = 2s}).has_value());
  peer.Finish();
  EXPECT_EQ(next, "GPOS");
}

TEST_F(SerialTest, BulkTimeouts) {
  peer.Run([](PeerIO& io) { io.ReadCommand(); });
  auto r = port->Bulk("MBLK16", std::string(16, 'd'), 100ms);
  peer.Finish();
  ASSERT_FALSE(r.Err.has_value());
  // The error names the command without its length: MBLK16 is shown as [MBLK].
  EXPECT_EQ(r.Err.error().message(), "no reply to [MBLK] within 100ms");
  EXPECT_EQ(r.First, "");

  peer.Run([](PeerIO& io) {
    io.ReadCommand();
    io.Write("(READY)");
    io.ReadExactly(16);
    io.Write("(DO");
  });
  // This time the handshake succeeds and the wait after the block runs out, so First keeps
  // "(READY)" while the unfinished "(DO" appears in the error and not in Second.
  r = port->Bulk("MBLK16", std::string(16, 'd'), 150ms);
  peer.Finish();
  ASSERT_FALSE(r.Err.has_value());
  EXPECT_EQ(r.Err.error().message(), "incomplete reply to [MBLK]: \"(DO\"");
  EXPECT_EQ(r.First, "(READY)");
  EXPECT_EQ(r.Second, "");
}

TEST_F(SerialTest, SecondOpenIsPortBusy) {
  auto again = OpenSerial(peer.SlaveName());
  ASSERT_FALSE(again.has_value());
  // The error is matched by kind as well as by text, because the message wraps the kind's own text
  // with the port name.
  EXPECT_TRUE(core::is(again.error(), kPortBusy));
  EXPECT_EQ(again.error().message(), "cannot open " + peer.SlaveName() + ": " + std::string(kPortBusy.text));

  // The touch must respect the open port too, or it would change the speed under a running
  // session.
  auto touch = Touch1200(peer.SlaveName());
  ASSERT_FALSE(touch.has_value());
  EXPECT_TRUE(core::is(touch.error(), kPortBusy));

  // Free again once closed.
  ASSERT_TRUE(port->Close().has_value());
  EXPECT_TRUE(port->Close().has_value());  // closing twice is harmless
  auto reopened = OpenSerial(peer.SlaveName());
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
}

TEST_F(SerialTest, ClosedPortRefusesWork) {
  ASSERT_TRUE(port->Close().has_value());
  auto r = port->Exchange({.Cmd = "GPOS", .Timeout = 100ms});
  ASSERT_FALSE(r.has_value());
  // The failure is reported by the write step, so no script is needed to answer.
  EXPECT_EQ(r.error().message(), "write " + peer.SlaveName() + ": the port is closed");
}

TEST_F(SerialTest, RepliesWhoseValueHoldsBracketsOrBang) {
  struct Case {
    std::string answer;  // what the peer sends after the command, in one write
    std::string want;
  };
  // Neither the first ")" nor a bracket count can mark the end. Stopping at the first would cut
  // "(3|1|800|a)b)" to "(3|1|800|a)", and counting would wait for a second ")" in "(4|1|800|(x)".
  // A "!" inside a value or in leading noise must not be taken for the start of a refusal.
  const std::vector<Case> cases = {
      {"(1|1|800|Flat (L))", "(1|1|800|Flat (L))"},
      {"(2|1|800|Wow!)", "(2|1|800|Wow!)"},
      {"(3|1|800|a)b)", "(3|1|800|a)b)"},
      {"(4|1|800|(x)", "(4|1|800|(x)"},
      {"(Motor stalled! Check the cable)", "(Motor stalled! Check the cable)"},
      {"!(busy (retry later))", "!(busy (retry later))"},
      {"boot\r\n(5|0|0|x!)", "(5|0|0|x!)"},
      {"NX7 ready!\r\n(270)", "(270)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    peer.Run([&](PeerIO& io) {
      io.ReadCommand();
      io.Write(c.answer);
    });
    auto r = port->Exchange({.Cmd = "GNPR1", .Timeout = 2s});
    peer.Finish();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
  // A value that arrives in pieces is collected whole.
  peer.Run([](PeerIO& io) {
    io.ReadCommand();
    // This piece holds no ")", so the reply cannot be taken as complete before the rest arrives.
    io.Write("(1|1|800|Fl");
    io.Write("at (L))");
  });
  auto r = port->Exchange({.Cmd = "GNPR1", .Timeout = 2s});
  peer.Finish();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, "(1|1|800|Flat (L))");
}

TEST_F(SerialTest, InterruptEndsAReadWait) {
  // Atomic because the test thread polls it while the script is still running; r, in contrast, is
  // read only after the exchange thread has been joined.
  std::atomic<bool> heard{false};
  peer.Run([&](PeerIO& io) {
    io.ReadCommand();
    heard = true;  // and never answers
  });
  Result<std::string> r;
  // The 120s limit is far longer than the test should take, so a prompt return can be credited to
  // Interrupt.
  std::jthread exchange([&] { r = port->Exchange({.Cmd = "CALD", .Timeout = 120s, .Long = true}); });
  while (!heard) std::this_thread::sleep_for(1ms);
  // By now the peer has read the whole command, which is why the expected error names the read and
  // not the write.
  port->Interrupt();
  exchange.join();
  peer.Finish();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(core::is(r.error(), kLinkClosed)) << r.error().message();
  EXPECT_EQ(r.error().message(), "read " + peer.SlaveName() + ": the link was closed");
  // Every later call fails at once without touching the port; Close still closes.
  auto again = port->Exchange({.Cmd = "GPOS", .Timeout = 120s});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "write " + peer.SlaveName() + ": the link was closed");
  auto bulk = port->Bulk("MBLK16", std::string(16, 'd'), 120s);
  ASSERT_FALSE(bulk.Err.has_value());
  EXPECT_TRUE(core::is(bulk.Err.error(), kLinkClosed));
  EXPECT_TRUE(port->Close().has_value());
  // With the port closed the master's reads fail with EIO, which the peer retries until the 100ms
  // are over. An empty result shows that neither GPOS nor MBLK16 reached the wire.
  EXPECT_EQ(peer.Direct().ReadCommand(100ms), "");
}

TEST_F(SerialTest, InterruptEndsAWriteWait) {
  // Nobody reads the other end, so the upload stalls once the terminal's buffer is full.
  const std::string image(4 << 20, 'f');
  std::atomic<size_t> progress{0};
  Result<std::string> r;
  std::jthread upload([&] {
    r = port->Upload("[UFRM4194304|0123456789abcdef0123456789abcdef]", image,
                     [&](size_t done, size_t) { progress = done; }, 120s);
  });
  while (progress == 0) std::this_thread::sleep_for(1ms);
  // Progress above zero means at least one piece was written, so the interrupt hits an upload
  // already under way and the error can name a byte.
  port->Interrupt();
  upload.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(core::is(r.error(), kLinkClosed)) << r.error().message();
  // Only the start of the text is fixed, since the byte reached depends on how much the terminal
  // buffers.
  EXPECT_TRUE(r.error().message().starts_with("write failed at byte ")) << r.error().message();
  EXPECT_LT(progress.load(), image.size());
}

TEST_F(SerialTest, MailboxPayloadIsNeverQuoted) {
  const std::string payload = "70617373776F72643D68756E7465723232";  // "password=hunter22"
  struct Case {
    std::string cmd, answer, want;
  };
  // For MBWR the payload is in the command, so everything after "|" is replaced while the harmless
  // "(OK" is still quoted. For GMBO0 it is in the reply, so just the size is given: "(" plus 34
  // hex digits makes 35 bytes.
  const std::vector<Case> cases = {
      {"MBWR28|" + payload, "", "no reply to [MBWR28|…] within 100ms"},
      {"MBWR28|" + payload, "(OK", "incomplete reply to [MBWR28|…]: \"(OK\""},
      {"GMBO0", "(" + payload, "incomplete reply to [GMBO0]: … (35 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    peer.Run([&](PeerIO& io) {
      io.ReadCommand();
      io.Write(c.answer);
    });
    auto r = port->Exchange({.Cmd = c.cmd, .Timeout = 100ms});
    peer.Finish();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(OpenSerial, MissingPort) {
  auto r = OpenSerial("/dev/nx7-no-such-port");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "cannot open /dev/nx7-no-such-port: no such file or directory");
  // A missing device must stay distinguishable from one that is in use.
  EXPECT_FALSE(core::is(r.error(), kPortBusy));

  auto t = Touch1200("/dev/nx7-no-such-port");
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message(), "cannot open /dev/nx7-no-such-port: no such file or directory");
}

TEST(OpenSerial, NotATerminal) {
  // A writable array, because mkstemp replaces the X characters in place.
  char path[] = "/tmp/nx7-serial-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // A regular file can be opened, but terminal calls on it fail with ENOTTY, and that is the
  // reason the message has to give.
  auto r = OpenSerial(path);
  ::unlink(path);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), std::string("cannot open ") + path + ": inappropriate ioctl for device");
}

TEST(Touch1200, OnPseudoTerminal) {
  PtyPeer peer;
  ASSERT_TRUE(Touch1200(peer.SlaveName()).has_value());
  // The port is free afterwards.
  auto s = OpenSerial(peer.SlaveName());
  EXPECT_TRUE(s.has_value()) << s.error().message();
}

TEST(Touch1200, SetsTwelveHundredBaudAndOnlyWarnsAboutRefusedModemLines) {
  PtyPeer peer;
  // A second look at the same terminal: its settings are the port's.
  const int look = ::open(peer.SlaveName().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(look, 0);
  termios before{};
  ASSERT_EQ(::tcgetattr(look, &before), 0);
  // If the terminal already ran at 1200 baud, the check after the touch would prove nothing.
  ASSERT_NE(::cfgetospeed(&before), speed_t(B1200));
  // The second descriptor is still open here, so a plain open elsewhere must not make the port
  // count as busy.
  auto touch = Touch1200(peer.SlaveName());
  ASSERT_TRUE(touch.has_value()) << touch.error().message();
  termios after{};
  ASSERT_EQ(::tcgetattr(look, &after), 0);
  ::close(look);
  EXPECT_EQ(::cfgetospeed(&after), speed_t(B1200));
  // A pseudo-terminal has no modem lines: both calls are refused, the touch goes on.
  const std::string refused = ": inappropriate ioctl for device";
  // The refusals come back as warnings in the successful result, in the order the steps were
  // tried: assert both lines, then drop DTR.
  EXPECT_EQ(*touch, (std::vector<std::string>{"cannot assert DTR and RTS on " + peer.SlaveName() + refused,
                                              "cannot drop DTR on " + peer.SlaveName() + refused}));
}

}  // namespace
}  // namespace nx7::transport
