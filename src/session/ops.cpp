// Cover, light and heater control, restart, calibration and diagnostics.
//
// A cover never moves while the light is on; a newer light or cover command
// supersedes one that is still preparing, and Stop cancels everything that has not
// started yet. startMu makes "check for cancellation, then send the start command"
// atomic with respect to Stop and the light-off commands.
#include <algorithm>

#include <fmt/format.h>

#include "nx7/nx7.h"
#include "session/session.h"
#include "nx7/status.h"

namespace nx7::session {

namespace {

constexpr auto kJustStopped = Ms(400);
constexpr auto kWaitStep = Ms(250);
constexpr auto kCloseLimit = std::chrono::seconds(30);
constexpr auto kStoreGrace = std::chrono::seconds(6);
constexpr auto kCalibrateLimit = std::chrono::seconds(120);
constexpr auto kDebugLimit = std::chrono::seconds(15);

constexpr std::string_view kNoMotor = "this product has no motorized cover";
constexpr std::string_view kNoLight = "this product has no flat light";

// Runs fn when the scope ends, however it ends.
template <class F>
struct Finally {
  // The destructor also runs on an early return, which is how LightOn clears its operation text on
  // each failure path.
  F fn;
  ~Finally() { fn(); }
};
template <class F>
Finally(F) -> Finally<F>;

}  // namespace

// ---- generations ----

bool Session::stale(const Watch& w) const { return opGen != w.op || (w.light && lightGen != *w.light); }

// For callers that do not hold mu; code that already holds it calls stale directly, as waitClosed
// does.
bool Session::cancelled(const Watch& w) {
  std::lock_guard lk(mu);
  return stale(w);
}

// Notes the current operation generation. Only Stop moves it on here, so a command that keeps this
// watch notices any Stop made after this point. Without a light generation the watch ignores newer
// light commands.
Session::Watch Session::watchOps() {
  std::lock_guard lk(mu);
  return Watch{opGen, std::nullopt};
}

// True for 400 ms after a Stop. Cover and light-on commands that arrive in that time are refused
// as cancelled, since a watch taken after the Stop would not notice it.
bool Session::justStopped() {
  std::lock_guard lk(mu);
  return stopAt && Clock::now() - *stopAt < kJustStopped;
}

// Cancels any light-on still preparing and returns the new generation, which LightOn keeps as its
// own. It takes startMu itself, so a caller must not hold it; code that does uses cancelLightOn.
uint64_t Session::supersedeLight(bool claimOperation) {
  uint64_t g = 0;
  {
    std::scoped_lock lk(startMu, mu);
    g = ++lightGen;
    // A newer light-on takes over the operation text at once, so the one it cancels
    // does not blank it while the cover is still closing.
    if (claimOperation) operationBy = g;
  }
  // Wakes a waitClosed that is now stale, so it need not sit out its wait step.
  genCv.notify_all();
  return g;
}

// The same cancellation without startMu, for the light-off commands that already hold it.
void Session::cancelLightOn() {
  {
    std::lock_guard lk(mu);
    ++lightGen;
  }
  genCv.notify_all();
}

// Copies the state under the lock and judges it afterwards. The checks run from the most basic to
// the most specific, so the user sees the first thing that has to be put right.
Result<> Session::usable() {
  core::Caps caps;
  core::GeneralStatus general;
  {
    std::lock_guard lk(mu);
    caps = dev.Caps;
    general = st.General;
  }
  if (!caps.Motor) return core::fail(std::string(kNoMotor));
  if (general.NotInitialized) return core::fail("the cover motor is not initialized");
  if (general.NotCalibrated) return core::fail("the cover is not calibrated — run the calibration in Settings first");
  return {};
}

// ---- cover ----

Result<> Session::OpenCover() { return cover(std::nullopt); }

// Full travel is the closed end. OpenCover passes no target, because the open position may first
// have to be read from the panel.
Result<> Session::CloseCover() { return cover(nx7::kFullTravel); }

Result<> Session::cover(std::optional<int64_t> target) {
  if (auto r = usable(); !r) return r;
  if (justStopped()) return core::fail(core::kCancelled);
  // Noted before anything that may wait (superseding waits for startMu), so a Stop
  // made while this command waits still cancels it.
  const Watch w = watchOps();
  supersedeLight();  // a cover command cancels a light-on that is still preparing
  return moveTo(target, w);
}

// Runs the whole start sequence under moveMu: light off and confirmed, target set and read back,
// then the start command. A failure at any step returns before SMOV, so the cover stays where it
// is. It returns once the move has started; waiting for the end is up to waitClosed.
Result<> Session::moveTo(std::optional<int64_t> wanted, const Watch& w) {
  std::lock_guard move(moveMu);
  // The command may have waited for moveMu behind another one, and a Stop or newer command may
  // have come in that time.
  if (cancelled(w)) return core::fail(core::kCancelled);

  int64_t target = 0;
  if (wanted) {
    target = *wanted;
  } else {
    auto cep = num("GCEP");
    if (cep) {
      // Only a value strictly between 0 and full travel is taken as the open position; otherwise
      // the target stays 0. Firmware that does not know GCEP also opens to 0, while any other read
      // error stops the command.
      if (*cep > 0 && *cep < nx7::kFullTravel) target = *cep;
    } else if (!nx7::IsUnknownCommand(cep.error())) {
      return core::fail(cep.error());
    }
  }

  if (Caps().Light) {
    auto on = num("GLON");
    // An unreadable light state counts as a reason not to move, since the light might be on.
    if (!on) return core::fail(core::Error::wrap("the light state could not be read, so the cover was not moved", on.error()));
    if (*on != 0) {
      if (auto off = ok("SLON0"); !off)
        return core::fail(
            core::Error::wrap("the light could not be turned off, so the cover was not moved", off.error()));
      // The acknowledged SLON0 is not enough; the panel must also report the light as off before
      // the cover may move.
      auto again = num("GLON");
      if (!again || *again != 0) return core::fail("the light did not confirm off, so the cover was not moved");
      std::lock_guard lk(mu);
      st.Light = false;
    }
  }

  if (auto r = ok(fmt::format("STRG{}", target)); !r) return r;
  auto back = num("GTRG");
  if (!back) return core::fail(core::Error::wrap("the target could not be read back, so the cover was not moved", back.error()));
  if (*back != target) return core::fail(fmt::format("the panel did not accept the target ({} instead of {})", *back, target));

  {
    // Stop takes startMu too. Either it came first and the check sees the new generation, or it
    // waits until SMOV has been answered and its STOP follows the start. Without the lock a STOP
    // could slip in between and the cover would start after it.
    std::lock_guard start(startMu);
    if (cancelled(w)) return core::fail(core::kCancelled);
    if (auto r = ok("SMOV"); !r) return r;
  }
  {
    std::lock_guard lk(mu);
    st.Moving = true;
    st.Target = target;
    // Shows the movement at once instead of after the next poll. From position 0 to full travel
    // gives direction 1 and the closing text; a smaller target gives -1 and the opening text.
    if (st.Position != target) {
      st.Direction = st.Position < target ? 1 : -1;
      st.Cover = std::string(st.Direction < 0 ? cover_text::kOpening : cover_text::kClosing);
    }
  }
  publish();
  return {};
}

Result<> Session::Stop() {
  std::lock_guard start(startMu);
  bool motor = false;
  {
    std::lock_guard lk(mu);
    // Moved on even for a product without a motor, so a light-on that is still preparing is
    // cancelled there as well.
    ++opGen;
    stopAt = Clock::now();
    motor = dev.Caps.Motor;
  }
  genCv.notify_all();
  if (!motor) return {};
  return ok("STOP");
}

// Polls until the cover is proven closed, the watch goes stale or the limit runs out. It does not
// hold moveMu, so the caller has to check the cover again before relying on it.
Result<> Session::waitClosed(const Watch& w, Ms limit) {
  const auto deadline = Clock::now() + limit;
  int confirmations = 0;
  while (Clock::now() < deadline) {
    {
      // Wakes early when a Stop or a newer command moves a generation on.
      std::unique_lock lk(mu);
      genCv.wait_for(lk, kWaitStep, [&] { return stale(w) || closed; });
      if (stale(w)) return core::fail(core::kCancelled);
      if (closed) return core::fail("not connected");
    }
    auto mov = pollNum("GMOV");
    auto pos = pollNum("GPOS");
    auto ops = pollNum("GOPS");
    std::vector<core::Error> errs;
    for (auto* r : {&mov, &pos, &ops}) {
      if (!*r) errs.push_back(r->error());
    }
    // All three values are read before any error is returned, so the message names every read that
    // failed.
    if (!errs.empty()) return core::fail(core::join(errs));
    if (*mov != 0) {
      confirmations = 0;
    } else if (*pos == nx7::kFullTravel && *ops == nx7::kOpsClosed) {
      // Two closed readings in a row are needed. The sequence closed, moving, closed, closed
      // succeeds only at the fourth reading, because the movement sets the count back to 0.
      if (++confirmations >= 2) return {};
    } else if (*ops == nx7::kOpsMoving) {
      // The motor is reported as still but the state still says moving: neither closed nor failed
      // yet, so polling goes on.
      confirmations = 0;
    } else {
      return core::fail("the cover stopped before it was closed");
    }
  }
  return core::fail("the cover did not close in time");
}

// Reads the three values that prove the cover is closed; any failure is returned joined.
Result<> Session::readClosed() {
  auto mov = num("GMOV");
  auto pos = num("GPOS");
  auto ops = num("GOPS");
  std::vector<core::Error> errs;
  for (auto* r : {&mov, &pos, &ops}) {
    if (!*r) errs.push_back(r->error());
  }
  if (!errs.empty()) return core::fail(core::join(errs));
  if (*mov != 0 || *pos != nx7::kFullTravel || *ops != nx7::kOpsClosed) return core::fail(core::kCoverOpen);
  return {};
}

// ---- light ----

Result<> Session::LightOn(int64_t brightness, bool closeFirst) {
  const core::Caps caps = Caps();
  if (!caps.Light) return core::fail(std::string(kNoLight));
  // Brightness 0 or less means off, and is handled before the just-stopped check so that turning
  // off is never refused by it.
  if (brightness <= 0) return lightOffBoth();
  if (justStopped()) return core::fail(core::kCancelled);
  Watch w = watchOps();
  // From here a newer light command, a cover command or a Stop makes this watch stale.
  w.light = supersedeLight(true);

  Finally clear{[&] {
    bool mine = false;
    {
      std::lock_guard lk(mu);
      // The text is cleared only if this light-on still owns it; a newer one may have claimed it
      // and set its own.
      mine = operationBy == *w.light && !st.Operation.empty();
      if (mine) st.Operation.clear();
    }
    if (mine) publish();
  }};
  if (caps.Motor) {
    const core::Status s = Status();
    if (s.Cover != cover_text::kClosed) {
      if (!closeFirst) return core::fail(core::kCoverOpen);
      if (auto r = usable(); !r) return r;
      setOperation("Closing the cover before turning the light on…");
      // A cover that already stands at full travel with that target is not sent there again; only
      // the confirmation below is awaited.
      if (s.Moving || s.Target != nx7::kFullTravel || s.Position != nx7::kFullTravel) {
        if (auto r = moveTo(nx7::kFullTravel, w); !r) return r;
      }
      if (auto r = waitClosed(w, kCloseLimit); !r) return r;
    }
  }

  // Taken only now because moveTo locks moveMu itself. Held to the end, it keeps any cover move
  // from starting between the closed check and the light-on.
  std::lock_guard move(moveMu);
  if (caps.Motor) {
    // Read from the panel again, since the status may be old and the cover may have been moved
    // before moveMu was taken.
    if (auto r = readClosed(); !r) return r;
  }
  const int64_t level = std::min(brightness, nx7::kBrightnessMax);
  if (auto r = ok(fmt::format("SLBR{}", level)); !r) return r;
  {
    std::lock_guard start(startMu);
    if (cancelled(w)) return core::fail(core::kCancelled);
    if (auto r = ok("SLON1"); !r) return r;
  }
  {
    std::lock_guard lk(mu);
    st.Light = true;
    st.Brightness = level;
  }
  pollSoon();
  return {};
}

// Brightness 0 and light off, both sent even when the first fails.
Result<> Session::lightOffBoth() {
  std::vector<core::Error> errs;
  {
    // A light-on holds startMu while it checks and sends SLON1. It is therefore either cancelled
    // here or already sent, in which case these commands follow it and the light ends up off.
    std::lock_guard start(startMu);
    cancelLightOn();
    if (auto r = ok("SLBR0"); !r) errs.push_back(r.error());
    if (auto r = ok("SLON0"); !r) errs.push_back(r.error());
  }
  pollSoon();
  if (!errs.empty()) return core::fail(core::join(errs));
  return {};
}

Result<> Session::LightOff() {
  if (!Caps().Light) return core::fail(std::string(kNoLight));
  {
    std::lock_guard start(startMu);
    cancelLightOn();
    if (auto r = ok("SLON0"); !r) return r;
  }
  {
    std::lock_guard lk(mu);
    st.Light = false;
  }
  pollSoon();
  return {};
}

Result<> Session::SetBrightness(int64_t brightness) {
  if (!Caps().Light) return core::fail(std::string(kNoLight));
  if (brightness > 0) {
    // Only the level changes, so a light-on that is still preparing stays valid.
    if (auto r = ok(fmt::format("SLBR{}", std::min(brightness, nx7::kBrightnessMax))); !r) return r;
  } else {
    std::lock_guard start(startMu);
    cancelLightOn();
    if (auto r = ok("SLBR0"); !r) return r;
  }
  // The level shown is the one the panel reports. If it cannot be read, the command still counts
  // as done and the old level stays in the status.
  if (auto b = num("GLBR"); b) {
    {
      std::lock_guard lk(mu);
      st.Brightness = *b;
    }
    publish();
  }
  return {};
}

// ---- heater ----

Result<> Session::SetHeater(int64_t mode) {
  if (!Caps().Heater) return core::fail("this product has no heater");
  if (mode != nx7::kHeaterOff && mode != nx7::kHeaterAuto)
    return core::fail("the heater can be enabled (automatic) or disabled");
  if (auto r = ok(fmt::format("SHTM{}", mode)); !r) return r;
  // The status changes only after the panel reads back the mode that was asked for.
  auto back = num("GHTM");
  if (!back) return core::fail(back.error());
  if (*back != mode) return core::fail(fmt::format("heater mode read back as {}", *back));
  {
    std::lock_guard lk(mu);
    st.Heater = mode;
  }
  publish();
  return {};
}

// ---- restart ----

Result<> Session::Reboot() {
  std::optional<Clock::time_point> written;
  {
    std::lock_guard lk(mu);
    written = lastWrite;
  }
  // If the last write was 2 s ago, this waits the remaining 4 s; after 6 s or more the restart is
  // sent at once.
  if (written) {
    const auto since = Clock::now() - *written;
    if (since < kStoreGrace) {
      const auto rest = std::chrono::duration_cast<Ms>(kStoreGrace - since);
      info("info", fmt::format("Waiting {:.0f} s for the panel to store recent changes before restarting…",
                               std::chrono::duration<double>(rest).count()));
      // The panel writes its flash after it answered; a restart too soon loses the change.
      if (!sleep(rest)) return core::fail("not connected");
    }
  }
  return sendNoReply("RBOT");
}

// ---- calibration and diagnostics ----

core::Partial<std::string> Session::Calibrate() {
  if (!Caps().Motor) return core::fail(std::string(kNoMotor));
  Pause();
  setOperation("Calibrating…");
  // CALD is preferred. CALI is used when CALD is known to be missing, or when the panel turns out
  // not to know it; a calibration that fails for another reason is not tried again.
  const std::string cmd = isMissing("CALD") ? "CALI" : "CALD";
  auto r = Long(cmd, kCalibrateLimit);
  if (!r && cmd == "CALD" && nx7::IsUnknownCommand(r.error())) r = Long("CALI", kCalibrateLimit);
  setOperation("");
  Resume();
  // After resuming, so the fresh poll is not skipped as paused.
  pollSoon();
  return r;
}

Result<> Session::CalibrateManual(int64_t open, int64_t closed) {
  if (!Caps().ManualCal) return core::fail("manual calibration is only available for the NX7 with a hobby servo");
  if (open < 300 || open > 700 || closed < 2300 || closed > 2700)
    return core::fail("open position must be 300–700 and closed position 2300–2700");
  if (auto r = ok(fmt::format("CALM{}|{}", open, closed)); !r) return r;
  {
    std::lock_guard lk(mu);
    // Brings the settings already held in memory into line with the new pulses, by replacing them
    // with a changed copy.
    if (settings) {
      core::Settings copy = *settings;
      copy.OpenedPulse = open;
      copy.ClosedPulse = closed;
      settings = std::move(copy);
    }
  }
  pollSoon();
  return {};
}

Result<std::string> Session::Debug() {
  auto d = Long("DEBG", kDebugLimit);
  if (!d) return d;
  // The servo registers are an extra: if MDBG fails, the main report is still returned without
  // them.
  if (Caps().STS && !isMissing("MDBG")) {
    if (auto m = Long("MDBG", kDebugLimit); m) return *d + "\n---- STS REGISTERS (MDBG) ----\n" + *m;
  }
  return d;
}

Result<std::string> Session::MotorDebug() {
  if (!Caps().STS) return core::fail("this product has no serial-bus servo");
  return Long("MDBG", kDebugLimit);
}

}  // namespace nx7::session
