// The in-process transport completes replies like the serial link and fails like it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sim/panel_transport.h"
#include "sim_helpers.h"

namespace nx7::sim {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// Drives a simulated Panel through PanelTransport and checks what Exchange hands back: the reply
// text with its brackets, or an error whose message is often compared word for word. The transport
// carries the commands, while direct calls on the same Panel set faults, delays and one-time
// answers or read its state. Requests come from req, which allows 300ms unless a test gives
// another timeout. Order matters within a test: a fault holds until it is switched off, and a link
// once broken stays dead, so the tests go on with a new transport from Open.
transport::Request req(std::string cmd, std::chrono::milliseconds timeout = 300ms, bool isLong = false) {
  transport::Request r;
  r.Cmd = std::move(cmd);
  r.Timeout = timeout;
  r.Long = isLong;
  return r;
}

TEST(PanelTransport, ExchangesCommands) {
  auto panel = std::make_shared<Panel>();
  PanelTransport t(panel, "SIM1");
  EXPECT_EQ(t.Kind(), "usb");
  EXPECT_EQ(t.Exchange(req("GPOS")).value(), "(270)");
  // A refusal is still a complete reply, so it comes back as a value and not as an error.
  EXPECT_EQ(t.Exchange(req("NOPE")).value(), "!100)");
  auto debug = t.Exchange(req("DEBG", 2s, true));
  ASSERT_TRUE(debug);
  EXPECT_TRUE(debug->ends_with("(OK)"));
  EXPECT_TRUE(debug->starts_with("NX7 diagnostics"));
  // With NoReply set, Exchange succeeds with an empty string. The GLBR that follows proves that
  // the command was carried out and left nothing behind to be mistaken for the next answer.
  auto sent = t.Exchange([] {
    auto r = req("SLBR20");
    r.NoReply = true;
    return r;
  }());
  EXPECT_EQ(sent.value(), "");
  EXPECT_EQ(t.Exchange(req("GLBR")).value(), "(20)");
}

TEST(PanelTransport, FaultsLookLikeASerialLink) {
  auto panel = std::make_shared<Panel>();
  PanelTransport t(panel, "SIM1");

  panel->SetFault(Fault::Mute, true);
  EXPECT_EQ(t.Exchange(req("GPOS", 200ms)).error().message(), "no reply to [GPOS] within 200ms");
  panel->SetFault(Fault::Mute, false);

  panel->SetFault(Fault::HalfReply, true);
  // Only the first two bytes of "(270)" arrive, and the message quotes them.
  EXPECT_EQ(t.Exchange(req("GPOS", 200ms)).error().message(), "incomplete reply to [GPOS]: \"(2\"");
  panel->SetFault(Fault::HalfReply, false);

  panel->SetFault(Fault::Garbage, true);
  auto garbled = t.Exchange(req("GPOS", 200ms));
  ASSERT_FALSE(garbled);
  EXPECT_TRUE(garbled.error().message().starts_with("incomplete reply to [GPOS]")) << garbled.error().message();
  panel->SetFault(Fault::Garbage, false);

  panel->SetFault(Fault::Noise, true);
  // Unlike the three faults above, noise does not fail the exchange, and none of it shows in the
  // value.
  EXPECT_EQ(t.Exchange(req("GPOS")).value(), "(270)");
  panel->SetFault(Fault::Noise, false);

  // Stale bytes waiting in the port are drained, never taken for the reply.
  panel->InjectStale("(0)");
  // The stale "(0)" is a well-formed reply, so only draining before the command keeps it from
  // being returned here.
  EXPECT_EQ(t.Exchange(req("GPOS")).value(), "(270)");

  // The first exchange gives up after 100ms, about 300ms before its answer is due. The second
  // one's drain therefore runs too early to remove it.
  panel->SetReplyDelay(400ms);
  EXPECT_FALSE(t.Exchange(req("GPOS", 100ms)));
  // As on a serial line, the late answer lands in the next exchange.
  EXPECT_EQ(t.Exchange(req("GLON", 2s)).value(), "(270)");
  panel->SetReplyDelay(0ms);
  // GLON's own answer is still on its way: once it has landed, the next drain drops it.
  ASSERT_TRUE(eventually([&] {
    // No wake time, or one already past, means nothing is still due. Without this wait GLON's
    // answer could arrive during the GPOS below and be taken for its reply.
    auto w = panel->NextWake();
    return !w || *w <= SimClock::now();
  }));

  panel->OverrideNext("GPOS", "!(busy)");
  EXPECT_EQ(t.Exchange(req("GPOS")).value(), "!(busy)");
  // An override serves one command only, so the second GPOS gets the real position again.
  EXPECT_EQ(t.Exchange(req("GPOS")).value(), "(270)");
}

TEST(PanelTransport, AnUnpluggedCableBreaksTheUsbLinkWhileTheAccessoryPortWorksOn) {
  auto panel = std::make_shared<Panel>();
  PanelTransport t(panel, "SIM1");
  panel->SetFault(Fault::Unplugged, true);
  EXPECT_EQ(t.Exchange(req("GPOS")).error().message(), "write SIM1: input/output error");
  EXPECT_EQ(PanelTransport::Open(panel, "SIM1").error().message(), "cannot open SIM1: no such file or directory");
  // Command reaches the panel without the USB link, so it still answers while the cable is out.
  EXPECT_EQ(panel->Command("GPOS"), "(270)");
  panel->SetFault(Fault::Unplugged, false);
  EXPECT_FALSE(t.Exchange(req("GPOS")));  // the old handle stays dead
  auto fresh = PanelTransport::Open(panel, "SIM1");
  ASSERT_TRUE(fresh);
  EXPECT_EQ((*fresh)->Exchange(req("GPOS")).value(), "(270)");
}

TEST(PanelTransport, VanishedOrRestartedPanelBreaksTheConnection) {
  auto panel = std::make_shared<Panel>(PanelOptions{.restartTime = 100ms});
  PanelTransport t(panel, "SIM1");
  panel->SetFault(Fault::Vanished, true);
  EXPECT_EQ(t.Exchange(req("GPOS")).error().message(), "write SIM1: input/output error");
  EXPECT_EQ(PanelTransport::Open(panel, "SIM1").error().message(), "cannot open SIM1: no such file or directory");
  panel->SetFault(Fault::Vanished, false);
  EXPECT_FALSE(t.Exchange(req("GPOS")));  // the old handle stays dead

  auto fresh = PanelTransport::Open(panel, "SIM1");
  ASSERT_TRUE(fresh);
  // Read before the restart, to be compared with the id that the restarted panel reports.
  auto boot = panel->State().bootId;
  auto r = req("RBOT");
  r.NoReply = true;
  ASSERT_TRUE((*fresh)->Exchange(r));
  // RBOT returns without waiting for an answer, so the old handle is tried only after the boot
  // count shows that the restart has happened.
  ASSERT_TRUE(eventually([&] { return panel->State().boots == 1; }));
  EXPECT_FALSE((*fresh)->Exchange(req("GPOS")));
  // Open fails while the panel is off the bus, so its return has to be awaited first.
  ASSERT_TRUE(eventually([&] { return panel->Present(); }));
  auto again = PanelTransport::Open(panel, "SIM1");
  ASSERT_TRUE(again);
  auto id = (*again)->Exchange(req("GBID"));
  ASSERT_TRUE(id);
  EXPECT_NE(*id, "(" + boot + ")");
  EXPECT_TRUE((*again)->Close());
  EXPECT_FALSE((*again)->Exchange(req("GPOS")));
}

TEST(PanelTransport, BootModeTakesThePanelOffTheBus) {
  auto panel = std::make_shared<Panel>(PanelOptions{.restartTime = 50ms});
  panel->EnterBootMode();
  EXPECT_FALSE(panel->Present());
  EXPECT_TRUE(panel->State().bootMode);
  EXPECT_FALSE(PanelTransport::Open(panel, "SIM1"));
  panel->ExitBootMode("2.0.0.0");
  ASSERT_TRUE(eventually([&] { return panel->Present(); }));
  auto t = PanelTransport::Open(panel, "SIM1");
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)->Exchange(req("GFRM")).value(), "(Board=Velmora.NX7, Version=2.0.0.0)");
  // Entering and leaving boot mode add two boots together, where RBOT in the test above added one.
  EXPECT_EQ(panel->State().boots, 2u);
}

TEST(PanelTransport, TimeoutWaitsForTheAnswerThatComesLate) {
  auto panel = std::make_shared<Panel>(PanelOptions{.replyDelay = 150ms});
  PanelTransport t(panel, "SIM1");
  EXPECT_EQ(t.Exchange(req("GPRD", 2s)).value(), "(1)");
}

TEST(PanelTransport, RepliesWhoseValueHoldsBracketsOrBang) {
  auto panel = std::make_shared<Panel>();
  PanelTransport t(panel, "SIM1");
  panel->SetStatusLine("Motor stalled! (check the cable)");
  // Ending the reply at its first closing bracket would lose the last one and return "(Motor
  // stalled! (check the cable)".
  EXPECT_EQ(t.Exchange(req("GSTA")).value(), "(Motor stalled! (check the cable))");
  // Counting brackets would not find the end either: "a)b" closes one too many and "(x" leaves one
  // open.
  for (const std::string name : {"Flat (L)", "Wow!", "a)b", "(x"}) {
    SCOPED_TRACE(name);
    panel->ExternalPresetEdit(2, true, 800, name);
    // Taken after the edit, because the reply begins with the revision then in force.
    const auto rev = panel->State().presetRevision;
    EXPECT_EQ(t.Exchange(req("GNPR2")).value(), "(" + std::to_string(rev) + "|1|800|" + name + ")");
  }
}

TEST(PanelTransport, MailboxPayloadIsNeverQuoted) {
  auto panel = std::make_shared<Panel>();
  PanelTransport t(panel, "SIM1");
  const std::string payload = "70617373776F72643D68756E7465723232";
  // An empty override makes the panel stay silent, which leads to the timeout message.
  panel->OverrideNext("MBWR", "");
  EXPECT_EQ(t.Exchange(req("MBWR0|" + payload, 100ms)).error().message(), "no reply to [MBWR0|…] within 100ms");
  panel->OverrideNext("GMBO", "(" + payload);
  // The 35 bytes are the opening bracket and the 34 characters of the payload. A partial GPOS
  // reply is quoted, but here only its length is given.
  EXPECT_EQ(t.Exchange(req("GMBO0", 100ms)).error().message(), "incomplete reply to [GMBO0]: … (35 bytes)");
}

TEST(PanelTransport, InterruptEndsTheWait) {
  auto panel = std::make_shared<Panel>();
  std::atomic<bool> heard{false};
  panel->SetCommandHook([&](std::string_view c) { heard = heard || c == "CALD"; });
  panel->OverrideNext("CALD", "");  // the calibration never answers
  PanelTransport t(panel, "SIM1");
  // Declared before the thread that writes it, so it outlives that thread, and read only after the
  // join.
  core::Result<std::string> r;
  std::jthread exchange([&] { r = t.Exchange(req("CALD", 120s, true)); });
  // Once the panel has heard CALD the command has been written, so the interrupt meets the
  // exchange in its wait and the error says "read", not "write".
  ASSERT_TRUE(eventually([&] { return heard.load(); }));
  t.Interrupt();
  exchange.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::is(r.error(), transport::kLinkClosed)) << r.error().message();
  EXPECT_EQ(r.error().message(), "read SIM1: the link was closed");
  // Later calls fail at once; the panel hears nothing more.
  heard = false;
  EXPECT_EQ(t.Exchange(req("CALD", 120s, true)).error().message(), "write SIM1: the link was closed");
  EXPECT_TRUE(core::is(t.Upload("[UFRM1|x]", "a", nullptr, 120s).error(), transport::kLinkClosed));
  EXPECT_TRUE(core::is(t.Bulk("MBLK1", "a", 120s).Err.error(), transport::kLinkClosed));
  EXPECT_FALSE(heard);
  EXPECT_TRUE(t.Close());
}

// A write that fails part-way keeps its cause's identity under the offset.
TEST(PanelTransport, UploadCutShortKeepsTheCause) {
  auto panel = std::make_shared<Panel>();
  PanelTransport t(panel, "SIM1");
  const std::string image(1000, 'a');
  // The callback interrupts the link after the first 256 of the 1000 bytes, so the next write
  // fails and the message gives that offset.
  auto r = t.Upload("[UFRM1000|x]", image, [&](size_t, size_t) { t.Interrupt(); }, 2s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "write failed at byte 256: write SIM1: the link was closed");
  EXPECT_TRUE(core::is(r.error(), transport::kLinkClosed));
}

}  // namespace
}  // namespace nx7::sim
