// The simulated panel: wire handling, timing, restarts, faults and the module link.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "sim/panel_impl.h"
#include "sim/threads.h"

namespace nx7::sim {

using namespace std::chrono_literals;

// Plays a flat panel whose state is worked out from the clock when someone asks: public calls
// first run tick, which brings restarts, cover motion, the light timeout and broken-off data up to
// now. Bytes enter through Feed, complete frames go to execute, and their replies are queued with
// a due time until Read or TakeDue collects them. A link thread hands mailbox requests and bulk
// blocks to the module at its own pace. One mutex guards the shared state, and the hooks, module
// handler and bulk sink run with it released so that they may call the panel again. A connection
// holds the linkGen it was opened with, and a restart or unplugging raises that number to kill old
// handles.
Traits traitsOf(int product) {
  Traits t;
  switch (product) {
    case 1:
      t.heater = true;
      t.manualCal = true;
      t.motorFields = {"openingOffset", "closingOffset", "settleMs", "customOpen", "customOpenCurrent", "obstacle"};
      break;
    case 2:
      t.motor = false;
      break;
    case 3:
      t.sts = true;
      t.heater = true;
      t.motorFields = {"settleMs"};
      break;
    case 4:
      t.sts = true;
      t.heater = true;
      t.motorFields = {"settleMs", "customOpen", "obstacle"};
      break;
    case 5:
      t.sts = true;
      t.light = false;
      t.motorFields = {"settleMs", "customOpen", "obstacle"};
      break;
    default:
      t.motorFields = {"settleMs"};
      break;
  }
  return t;
}

Panel::Impl::Impl(PanelOptions o) : opt(std::move(o)), traits(traitsOf(opt.product)), rng(std::random_device{}()) {
  board = opt.board;
  // A version given in the options wins; otherwise the legacy flag picks between the two defaults.
  version = !opt.version.empty() ? opt.version : (opt.legacy ? "1.0.14.2" : "1.1.4.0");
  serial = opt.serial;
  replyDelay = opt.replyDelay;
  calibrated = opt.calibrated;
  initialized = opt.motorInitialized;
  pos = std::clamp(opt.position, 0, 270);
  target = static_cast<int>(pos);
  moveTo = target;
  moveFrom = pos;
  bootAt = SimClock::now();
  lastDue = bootAt;
  bootId = newBootId();
  loadDefaults();
  // The thread starts last because linkLoop reads the members set above as soon as it runs.
  link = std::jthread([this](std::stop_token st) {
    nameThread("sim-panel");
    linkLoop(st);
  });
}

// Destroying the jthread requests a stop and joins. The waits in linkLoop take its stop token, but
// a module handler or sink that is still running has to return first.
Panel::Impl::~Impl() = default;

std::string Panel::Impl::newBootId() {
  // The range starts at 1, so an id is never "00000000", and the loop draws again until the id
  // differs from the current one. A client can therefore tell a restart by comparing ids.
  std::uniform_int_distribution<uint32_t> d(1, 0xFFFFFFFFu);
  std::string id;
  do id = fmt::format("{:08X}", d(rng));
  while (id == bootId);
  return id;
}

// Another board of the same kind: the serial with its last hex digit moved on.
std::string Panel::Impl::otherSerial(const std::string& serial) {
  std::string s = serial.empty() ? std::string("E6614C311B7A0000") : serial;
  char& c = s.back();
  // Steps one hex digit and wraps within the last place: ...0000 becomes ...0001, 9 becomes A and
  // F becomes 0, with no carry.
  c = c == 'F' || c == 'f' ? '0' : c == '9' ? 'A' : static_cast<char>(c + 1);
  return s;
}

bool Panel::Impl::present(SimClock::time_point now) const {
  // Compares offlineUntil with now itself, so the answer holds even before tick has cleared an
  // expired time. The mute fault is not part of it: a mute panel is present but ignores what Feed
  // brings.
  return !vanished && !bootMode && !hung && !(offlineUntil && now < *offlineUntil);
}

// ---- cover ----

double Panel::Impl::posAt(SimClock::time_point now) const {
  if (!moving) return pos;
  // Speed is in position units per second. From 0 to 270 at speed 90 the cover is at 90 after one
  // second, and from three seconds on the result stays at 270.
  double travelled = std::chrono::duration<double>(now - moveStart).count() * opt.speed;
  double span = std::abs(moveTo - moveFrom);
  if (travelled >= span) return moveTo;
  return moveFrom + (moveTo > moveFrom ? travelled : -travelled);
}

int Panel::Impl::position(SimClock::time_point now) const {
  return static_cast<int>(std::lround(posAt(now)));
}

void Panel::Impl::settleMotion(SimClock::time_point now) {
  // Loops because one late call may have to pass both calibration legs. At speed 90, a calibration
  // going from 270 to 0 arrives after 3 s and is back at 270 after 6 s; a call at 7 s walks
  // through both and leaves the panel calibrated.
  while (moving) {
    auto arrival = [&](double to) {
      return moveStart + std::chrono::duration_cast<SimClock::duration>(
                             std::chrono::duration<double>(std::abs(to - moveFrom) / opt.speed));
    };
    // A closing cover that meets the obstacle stops there.
    // Detection is off only where the panel has the threshold setting and it is 0.
    bool detects = !values.contains("GOBT") || values.at("GOBT") > 0;
    // Only a closing move outside calibration can be stopped, and only by an obstacle strictly
    // ahead of its start. With one at 100, closing from 0 stops at 100, but a second close from
    // 100 runs on to 270.
    if (calPhase == 0 && detects && obstacleAt && moveTo > moveFrom && *obstacleAt > moveFrom && *obstacleAt <= moveTo) {
      auto at = arrival(*obstacleAt);
      if (now >= at) {
        moving = false;
        pos = *obstacleAt;
        obstacle = true;
        return;
      }
    }
    auto at = arrival(moveTo);
    if (now < at) return;
    moving = false;
    pos = moveTo;
    if (calPhase == 1) {
      // The open end is found; the calibration drives back to the closed end.
      calPhase = 2;
      moveFrom = pos;
      moveTo = 270;
      // The second leg starts when the first one arrived, not now, so the timing does not depend
      // on how often the panel is asked.
      moveStart = at;
      moving = true;
    } else if (calPhase == 2) {
      calPhase = 0;
      calibrated = true;
    }
  }
}

void Panel::Impl::startMove(int to, SimClock::time_point now) {
  settleMotion(now);
  // Must be read while moving is still set, since posAt returns the old resting pos once it is
  // cleared.
  double from = posAt(now);
  moving = false;
  pos = from;
  obstacle = false;
  if (light) {
    // The firmware never runs the motor with the light on.
    light = false;
    lightKilled = true;
  }
  // Compares whole positions: a cover at 269.6 asked to go to 270 is put there exactly and no
  // motion starts.
  if (std::lround(from) == to) {
    pos = to;
    return;
  }
  moveFrom = from;
  moveTo = to;
  moveStart = now;
  moving = true;
}

void Panel::Impl::stopMove(SimClock::time_point now) {
  // Settling first lets a move that has already arrived end normally, including a finished
  // calibration. Only a cover still under way is stopped here.
  settleMotion(now);
  if (!moving) return;
  pos = std::round(posAt(now));
  moving = false;
  // A calibration cut short is abandoned; the calibrated flag keeps the value it had.
  calPhase = 0;
}

// Gives 2 while moving, 0 when closed at 270, 1 when open and 3 anywhere between. Open means 0 or
// the custom open position: with GCEP at 90, resting at 90 gives 1. A GCEP of 0 or 270 does not
// count as custom.
int Panel::Impl::operationState(SimClock::time_point now) const {
  if (moving) return 2;
  int p = position(now);
  if (p == 270) return 0;
  int custom = values.contains("GCEP") ? values.at("GCEP") : 0;
  if (p == 0 || (custom > 0 && custom < 270 && p == custom)) return 1;
  return 3;
}

std::string Panel::Impl::statusLine(SimClock::time_point now) const {
  // The first match wins: the override, then motor trouble, then why the light went off, then the
  // normal line. An uncalibrated panel therefore reports that even with its light on, while a
  // running calibration suppresses the warning.
  if (statusOverride) return *statusOverride;
  if (traits.motor) {
    if (!initialized) return "Error: motor not initialized";
    if (!calibrated && calPhase == 0) return "Warning: cover not calibrated";
    if (obstacle) return fmt::format("Obstacle detected, cover stopped at {}", position(now));
  }
  if (lightTimedOut) return "Light off: timeout expired";
  if (lightKilled) {
    if (moving) return "Light off: motor moving";
    if (position(now) != 270) return "Light off: panel opened";
  }
  if (light) {
    // Minutes are cut to whole ones before subtracting: 10 min 30 s after switching on shows 170.
    // The lower limit of 1 avoids showing 0 just before tick turns the light off.
    auto left = 180 - std::chrono::duration_cast<std::chrono::minutes>(now - lightOnAt).count();
    return fmt::format("OK, remote control mode, light off in: {} min", std::max<int64_t>(left, 1));
  }
  return "OK, remote control mode";
}

// ---- time ----

void Panel::Impl::tick(SimClock::time_point now) {
  if (offlineUntil && now >= *offlineUntil) {
    offlineUntil.reset();
    touch();
  }
  if (restartAt && now >= *restartAt) {
    auto v = std::move(restartVersion);
    restartVersion.reset();
    restartAt.reset();
    // The restart counts from the tick that notices it, not from restartAt, so the offline time
    // begins now. nextWake reports restartAt so that a waiting Read ticks in time.
    restartNow(now, std::move(v));
  }
  settleMotion(now);
  if (light && now - lightOnAt >= 180min) {
    light = false;
    lightTimedOut = true;
  }
  if (data.kind != DataKind::None && now - data.last >= opt.dataIdle) {
    // The sender stopped part-way: give up on the data and say so.
    DataKind kind = data.kind;
    // Cleared before the error is queued, so the next bytes are read as frames again and the
    // timeout does not fire twice.
    data = Data{};
    Reply r;
    if (kind == DataKind::Bulk) {
      bReceiving = false;
      r.push_back({{}, "!(block incomplete)"});
    } else {
      r.push_back({{}, "!201)"});
    }
    schedule(r, now, true);
  }
}

// The front of out is enough because schedule keeps due times in order. The end of a motion and
// the light timeout are not listed, as they send nothing and are worked out by the next tick.
std::optional<SimClock::time_point> Panel::Impl::nextWake() const {
  std::optional<SimClock::time_point> w;
  auto take = [&](SimClock::time_point t) {
    if (!w || t < *w) w = t;
  };
  if (!out.empty()) take(out.front().due);
  if (offlineUntil) take(*offlineUntil);
  if (restartAt) take(*restartAt);
  if (data.kind != DataKind::None) take(data.last + opt.dataIdle);
  return w;
}

void Panel::Impl::schedule(const Reply& r, SimClock::time_point now, bool faults) {
  if (r.empty()) return;
  Reply parts = r;
  if (faults && garbage) {
    // Garbage replaces the whole reply and wins over the half fault. Noise is put in front of
    // whichever text is left, so it combines with both.
    parts = {{r.front().after, "\x1b~#?garbled%&"}};
  } else if (faults && half) {
    std::string all;
    for (auto& p : r) all += p.text;
    // Joins the parts before cutting, so a reply in several parts loses its later half as a whole.
    // Eight bytes become four, and a single byte is kept.
    parts = {{r.front().after, all.substr(0, std::max<size_t>(1, all.size() / 2))}};
  }
  if (faults && noise) parts.front().text.insert(0, "#~\r\n");
  for (auto& p : parts) {
    // A part is never due before the one queued earlier. With a 100 ms reply delay, a first part
    // 50 ms later is due at 150 ms, and a second one with no extra wait moves from 100 to 150 ms.
    auto due = std::max(now + replyDelay + p.after, lastDue);
    lastDue = due;
    out.push_back({due, p.text});
  }
  touch();
}

std::string Panel::Impl::takeDue(SimClock::time_point now) {
  std::string s;
  while (!out.empty() && out.front().due <= now) {
    s += out.front().bytes;
    out.pop_front();
  }
  return s;
}

void Panel::Impl::armRestart(SimClock::time_point now) {
  if (!pendingRestart) return;
  pendingRestart = false;
  // Counts from the last queued reply, so the answer to the command can still be read before the
  // restart empties the queue. Call it after schedule: with a reply due at 100 ms and a restart
  // delay of 200 ms, the restart comes at 300 ms.
  restartAt = std::max(now, lastDue) + opt.restartDelay;
  touch();
}

void Panel::Impl::resetMailbox() {
  mbId = 0;
  mbLen = 0;
  mbReq.clear();
  mbAnswer.clear();
  mbState = "idle";
  mbJob = false;
  // A request may be with the module right now. The new number makes linkLoop drop its answer
  // instead of storing it in the emptied mailbox.
  ++mbSeq;
}

void Panel::Impl::resetBulk(uint32_t session) {
  bSession = session;
  bAccepted = bStored = bRecords = bRepeated = bEmpty = bCrc = 0;
  bBuf.clear();
  bBuffered = 0;
  bReceiving = false;
  // Tells linkLoop that the block it is offering to the sink belongs to an old session, so it
  // neither counts it nor removes anything from the new buffer.
  ++bEpoch;
  if (data.kind == DataKind::Bulk) data = Data{};
  linkCv.notify_all();
}

// Drops what belongs to the running session: connection, queued replies, partial input, light,
// overrides, mailbox and bulk stream. The settings, presets, calibration and cover position are
// not reset; stopMove freezes a moving cover where it is.
void Panel::Impl::restartNow(SimClock::time_point now, std::optional<std::string> newVersion) {
  stopMove(now);
  restartAt.reset();
  restartVersion.reset();
  pendingRestart = false;
  ++boots;
  ++linkGen;  // the USB connection drops with the restart
  if (!keepsBoot) bootId = newBootId();
  bootAt = now;
  if (newVersion && !newVersion->empty() && !oldVersion) version = *newVersion;
  // Starts from the serial in the options, so repeated restarts with this fault give the same
  // other board and do not step on each time.
  if (otherPanel) serial = otherSerial(opt.serial);
  // With this fault the panel stays absent after offlineUntil has passed, until SetFault switches
  // NeverBack off.
  hung = neverBack;
  out.clear();
  // The old value may lie in the future because of replies just dropped; new replies would
  // otherwise wait behind them.
  lastDue = now;
  inFrame = false;
  frame.clear();
  data = Data{};
  light = lightKilled = lightTimedOut = false;
  brightness = 0;
  obstacle = false;
  overrides.clear();
  resetMailbox();
  resetBulk(0);
  if (module) accSession = std::uniform_int_distribution<uint32_t>(1, 0x7FFFFFFF)(rng);
  offlineUntil = now + opt.restartTime;
  touch();
}

// ---- module link: mailbox requests and the bulk stream run at the module's pace ----

void Panel::Impl::linkLoop(std::stop_token st) {
  std::unique_lock lk(mu);
  while (!st.stop_requested()) {
    auto now = SimClock::now();
    if (mbJob) {
      mbJob = false;
      // The lock is released during the handler, so the mailbox may be reset meanwhile. The answer
      // is stored only if the number is unchanged and the request is still busy. No handler, or no
      // answer from it, ends as outcome_unknown.
      uint64_t seq = mbSeq;
      std::string req = mbReq;
      ModuleHandler h = module;
      lk.unlock();
      std::optional<std::string> answer;
      if (h) answer = h(req);
      lk.lock();
      if (seq == mbSeq && mbState == "busy") {
        if (answer) {
          mbAnswer = std::move(*answer);
          mbState = "complete";
        } else {
          mbState = "outcome_unknown";
        }
      }
      continue;
    }
    if (!bBuf.empty() && now >= bNextDrain) {
      uint64_t epoch = bEpoch;
      uint32_t session = bSession;
      // Works on a copy because resetBulk can empty the buffer while the sink runs without the
      // lock. The block leaves the buffer only once it was taken.
      std::string block = bBuf.front();
      BulkSink s = sink;
      lk.unlock();
      bool taken = s ? s(session, block) : true;
      lk.lock();
      if (epoch != bEpoch) continue;
      now = SimClock::now();
      if (!taken) {
        // A refused block stays at the front and is offered again after 50 ms, so the order of the
        // stream is kept. With no sink set, blocks count as taken.
        bNextDrain = now + 50ms;
        continue;
      }
      bBuf.pop_front();
      bAccepted += static_cast<uint32_t>(block.size());
      bBuffered -= static_cast<uint32_t>(block.size());
      ++bRecords;
      if (!bBuf.empty()) {
        // The wait follows the size of the next block: 4096 bytes at 40960 bytes per second come
        // 100 ms later. A rate of 0 means no wait.
        auto d = opt.bulkRate > 0 ? std::chrono::duration<double>(bBuf.front().size() / opt.bulkRate)
                                  : std::chrono::duration<double>(0);
        bNextDrain = now + std::chrono::duration_cast<SimClock::duration>(d);
      }
      continue;
    }
    if (bBuf.empty())
      linkCv.wait(lk, st, [&] { return mbJob || !bBuf.empty(); });
    else
      linkCv.wait_until(lk, st, bNextDrain, [&] { return mbJob; });
  }
}

// Wakes readers and runs the wake hooks once the lock is given up.
void Panel::Impl::callHooks(std::unique_lock<std::mutex>& lk) {
  bool woke = wake;
  wake = false;
  // Copied under the lock so that a hook may add or remove hooks. One removed just after the copy
  // can still run once more. The lock is released on return, and a caller that goes on must take
  // it again.
  std::vector<std::function<void()>> hooks;
  if (woke)
    for (auto& [id, h] : wakeHooks) hooks.push_back(h);
  lk.unlock();
  if (woke) cv.notify_all();
  for (auto& h : hooks) h();
}

// ---- public ----

namespace {

// Runs f under the lock, then wakes readers and calls the wake hook without it.
template <class F>
auto locked(Panel::Impl& i, F&& f) {
  std::unique_lock lk(i.mu);
  // Brings the state up to now before f sees it. The mutex is not recursive, so f must work on
  // Impl and not call public Panel methods.
  i.tick(SimClock::now());
  auto finish = [&] { i.callHooks(lk); };
  if constexpr (std::is_void_v<decltype(f())>) {
    f();
    finish();
  } else {
    // The result is held by value before the lock goes, so the caller gets a consistent copy.
    auto r = f();
    finish();
    return r;
  }
}

}  // namespace

Panel::Panel(PanelOptions opt) : impl_(std::make_unique<Impl>(std::move(opt))) {}
Panel::~Panel() = default;

void Panel::Feed(std::string_view bytes) {
  auto& i = *impl_;
  std::unique_lock lk(i.mu);
  auto now = SimClock::now();
  i.tick(now);
  if (!i.present(now) || i.mute) {
    i.callHooks(lk);
    return;
  }
  size_t at = 0;
  while (at < bytes.size()) {
    // While a command waits for raw data, brackets have no meaning and bytes are only counted.
    // Bytes beyond the expected length go back to frame reading in the same call.
    if (i.data.kind != Impl::DataKind::None) {
      size_t n = std::min(bytes.size() - at, i.data.len - i.data.buf.size());
      i.data.buf.append(bytes.substr(at, n));
      i.data.last = now;
      at += n;
      if (i.data.buf.size() == i.data.len) {
        i.schedule(i.finishData(now), now, true);
        i.armRestart(now);
      }
      continue;
    }
    char c = bytes[at++];
    // An opening bracket always starts afresh, even inside a frame: "[AB[CD]" runs only "CD".
    if (c == '[') {
      i.inFrame = true;
      i.frame.clear();
      continue;
    }
    if (!i.inFrame) continue;  // noise between frames
    if (c != ']') {
      i.frame += c;
      if (i.frame.size() > 600) {  // no closing bracket in sight: drop it
        i.inFrame = false;
        i.frame.clear();
      }
      continue;
    }
    i.inFrame = false;
    std::string cmd = std::move(i.frame);
    i.frame.clear();
    if (i.commandHook) {
      // The hook runs without the lock and may restart the panel or replace itself, hence the
      // copy, the new time and the second presence check. If the panel is gone by then, this
      // command and the remaining bytes are dropped.
      auto ch = i.commandHook;
      i.callHooks(lk);
      ch(cmd);
      lk.lock();
      now = SimClock::now();
      i.tick(now);
      if (!i.present(now) || i.mute) break;
    }
    // The oldest override whose prefix matches is used, once. With execute set the command still
    // takes effect, but its own reply is discarded; an empty override reply means silence.
    auto ov = std::find_if(i.overrides.begin(), i.overrides.end(),
                           [&](const Impl::Override& o) { return cmd.starts_with(o.prefix); });
    if (ov != i.overrides.end()) {
      Impl::Override o = *ov;
      i.overrides.erase(ov);
      if (o.execute) i.execute(cmd, now);
      if (!o.reply.empty()) i.schedule({{{}, o.reply}}, now, true);
    } else {
      i.schedule(i.execute(cmd, now), now, true);
    }
    i.armRestart(now);
  }
  i.callHooks(lk);
}

std::string Panel::TakeDue() {
  return locked(*impl_, [&] { return impl_->takeDue(SimClock::now()); });
}

std::optional<SimClock::time_point> Panel::NextWake() {
  return locked(*impl_, [&] { return impl_->nextWake(); });
}

Panel::ReadResult Panel::Read(uint64_t gen, SimClock::time_point deadline, std::stop_token stop) {
  auto& i = *impl_;
  std::unique_lock lk(i.mu);
  while (true) {
    auto now = SimClock::now();
    i.tick(now);
    // Checked after tick, because tick itself may carry out a restart that ends this connection.
    // The second member of the result tells the reader that its handle is dead.
    if (i.linkGen != gen || i.usbGone()) return {{}, true};
    std::string s = i.takeDue(now);
    if (!s.empty() || now >= deadline || stop.stop_requested()) return {std::move(s), false};
    auto wake = deadline;
    if (auto w = i.nextWake(); w && *w < wake) wake = *w;
    // Taken under the lock, so a change made before the wait begins is not missed. The wait also
    // ends at the next due time, the deadline or a stop request, and the loop then looks again.
    uint64_t seen = i.changes;
    i.cv.wait_until(lk, stop, wake, [&] { return i.changes != seen; });
  }
}

// True means that the connection was open, not that the panel listened: Feed still discards the
// bytes when the panel is mute. The lock is given up first because Feed takes it itself.
bool Panel::Write(uint64_t gen, std::string_view bytes) {
  {
    std::lock_guard lk(impl_->mu);
    impl_->tick(SimClock::now());
    if (impl_->linkGen != gen || impl_->usbGone()) return false;
  }
  Feed(bytes);
  return true;
}

bool Panel::Drain(uint64_t gen) {
  return locked(*impl_, [&] {
    if (impl_->linkGen != gen || impl_->usbGone()) return false;
    // Discards only what is due by now. A reply that is still delayed stays queued and reaches a
    // later Read.
    impl_->takeDue(SimClock::now());
    return true;
  });
}

uint64_t Panel::LinkGen() {
  return locked(*impl_, [&] { return impl_->linkGen; });
}

bool Panel::Present() {
  return locked(*impl_, [&] { return impl_->present(SimClock::now()); });
}

uint64_t Panel::AddWakeHook(std::function<void()> hook) {
  return locked(*impl_, [&] {
    uint64_t id = impl_->nextHook++;
    impl_->wakeHooks[id] = std::move(hook);
    return id;
  });
}

void Panel::RemoveWakeHook(uint64_t id) {
  locked(*impl_, [&] { impl_->wakeHooks.erase(id); });
}

// Runs a command directly and returns the joined reply at once, without delay, reply faults,
// overrides or the command hook. An absent panel gives an empty string. The three names refused
// here need raw bytes after the frame, which only Feed can take.
std::string Panel::Command(std::string_view command) {
  return locked(*impl_, [&] {
    auto& i = *impl_;
    auto now = SimClock::now();
    if (!i.present(now)) return std::string();
    auto name = command.substr(0, 4);
    if ((name == "UFRM" || name == "USTG" || name == "UBWR") && !i.lacks(name))
      return std::string("!(needs the data link)");
    Reply r = i.execute(command, now);
    i.armRestart(now);
    std::string s;
    for (auto& p : r) s += p.text;
    i.touch();
    return s;
  });
}

PanelState Panel::State() {
  return locked(*impl_, [&] {
    auto& i = *impl_;
    auto now = SimClock::now();
    PanelState s;
    s.product = i.opt.product;
    s.legacy = i.opt.legacy;
    s.board = i.board;
    s.version = i.version;
    s.serial = i.serial;
    s.bootId = i.bootId;
    s.boots = i.boots;
    s.present = i.present(now);
    s.bootMode = i.bootMode;
    s.position = i.position(now);
    s.target = i.target;
    s.moving = i.moving;
    s.operationState = i.operationState(now);
    s.calibrated = i.calibrated;
    s.motorInitialized = i.initialized;
    s.obstacle = i.obstacle;
    s.calibrating = i.calPhase != 0;
    s.light = i.light;
    s.brightness = i.brightness;
    s.selected = i.selected;
    s.heater = i.heater;
    s.temperature = i.temperature;
    s.ownership = i.ownership;
    s.presetCursor = i.presetCursor;
    s.statusLine = i.statusLine(now);
    s.settings = i.values;
    s.asiairPresets.assign(i.asiair.begin(), i.asiair.end());
    s.presetRevision = i.revision;
    s.presets.assign(i.presets.begin(), i.presets.end());
    s.accessoryMode = i.module ? "WIFI" : "NONE";
    s.accessorySession = i.accSession;
    if (i.staged) s.stagedToken = i.staged->token;
    s.bulkSession = i.bSession;
    s.bulkAccepted = i.bAccepted;
    s.bulkBuffered = i.bBuffered;
    s.bulkStored = i.bStored;
    s.bulkCrcErrors = i.bCrc;
    return s;
  });
}

void Panel::SetStatusLine(std::optional<std::string> line) {
  locked(*impl_, [&] { impl_->statusOverride = std::move(line); });
}

void Panel::SetIdentity(std::string board, std::string version) {
  locked(*impl_, [&] {
    impl_->board = std::move(board);
    impl_->version = std::move(version);
  });
}

void Panel::SetSerial(std::string serial) {
  locked(*impl_, [&] { impl_->serial = std::move(serial); });
}

void Panel::SetTemperature(double celsius) {
  locked(*impl_, [&] { impl_->temperature = celsius; });
}

void Panel::SetCalibrated(bool on) {
  locked(*impl_, [&] { impl_->calibrated = on; });
}

void Panel::SetEndPositions(int open, int closed) {
  locked(*impl_, [&] {
    // A panel without a motor must not gain these keys, since State hands out the settings map as
    // it is.
    if (!impl_->traits.motor) return;
    impl_->values["GOPU"] = open;
    impl_->values["GCPU"] = closed;
  });
}

void Panel::SetMotorInitialized(bool on) {
  locked(*impl_, [&] { impl_->initialized = on; });
}

void Panel::SetObstacleAt(std::optional<int> position) {
  locked(*impl_, [&] {
    impl_->obstacleAt = position;
    // Taking the obstacle away clears the report, but the cover stays where it stopped until it is
    // moved again.
    if (!position) impl_->obstacle = false;
  });
}

void Panel::SetPosition(int position) {
  locked(*impl_, [&] {
    auto& i = *impl_;
    // Ends a move or calibration first; otherwise the next settleMotion would overwrite the
    // position set here.
    i.stopMove(SimClock::now());
    i.pos = std::clamp(position, 0, 270);
    i.target = static_cast<int>(i.pos);
    i.obstacle = false;
  });
}

void Panel::ExternalPresetEdit(int slot, bool active, int value, std::string name) {
  locked(*impl_, [&] {
    auto& i = *impl_;
    if (slot < 0 || slot > 6) return;
    i.presets[slot] = {active, std::clamp(value, 0, 4096), std::move(name)};
    // Revision 0 is skipped when the counter wraps round, so an edit never leaves it at 0.
    if (++i.revision == 0) i.revision = 1;
  });
}

void Panel::SetPresetCursor(int slot) {
  locked(*impl_, [&] { impl_->presetCursor = std::clamp(slot, 0, 6); });
}

void Panel::BumpOwnership() {
  locked(*impl_, [&] { ++impl_->ownership; });
}

void Panel::SetCommandHook(std::function<void(std::string_view)> hook) {
  locked(*impl_, [&] { impl_->commandHook = std::move(hook); });
}

void Panel::OverrideNext(std::string prefix, std::string reply, bool execute) {
  locked(*impl_, [&] { impl_->overrides.push_back({std::move(prefix), std::move(reply), execute}); });
}

void Panel::SetModuleHandler(ModuleHandler handler) {
  locked(*impl_, [&] {
    auto& i = *impl_;
    bool had = static_cast<bool>(i.module);
    i.module = std::move(handler);
    if (!i.module) {
      i.accSession = 0;
    } else if (!had) {
      // A session number is drawn only when a handler appears where none was. Replacing a handler
      // keeps the session, and 0 stands for no module.
      i.accSession = std::uniform_int_distribution<uint32_t>(1, 0x7FFFFFFF)(i.rng);
    }
  });
}

void Panel::ModuleReconnected() {
  locked(*impl_, [&] {
    auto& i = *impl_;
    if (!i.module) return;
    uint32_t old = i.accSession;
    do i.accSession = std::uniform_int_distribution<uint32_t>(1, 0x7FFFFFFF)(i.rng);
    while (i.accSession == old);
    // A request that was with the module when it went away has no known outcome.
    if (i.mbState == "busy") {
      i.mbState = "outcome_unknown";
      // The late answer to that request is then ignored by linkLoop.
      ++i.mbSeq;
    }
  });
}

void Panel::BindBulk(uint32_t session) {
  locked(*impl_, [&] { impl_->resetBulk(session); });
}

void Panel::UnbindBulk() {
  locked(*impl_, [&] { impl_->resetBulk(0); });
}

void Panel::SetBulkSink(BulkSink sink) {
  locked(*impl_, [&] { impl_->sink = std::move(sink); });
}

void Panel::SetImageVersionReader(std::function<std::string(std::string_view)> reader) {
  locked(*impl_, [&] { impl_->imageVersion = std::move(reader); });
}

void Panel::Restart() {
  locked(*impl_, [&] { impl_->restartNow(SimClock::now(), std::nullopt); });
}

void Panel::EnterBootMode() {
  locked(*impl_, [&] {
    auto& i = *impl_;
    i.restartNow(SimClock::now(), std::nullopt);
    // restartNow sets an offline time, which is cleared here because bootMode alone keeps the
    // panel absent until ExitBootMode.
    i.offlineUntil.reset();
    i.bootMode = true;
  });
}

void Panel::ExitBootMode(std::optional<std::string> newVersion) {
  locked(*impl_, [&] {
    auto& i = *impl_;
    if (!i.bootMode) return;
    i.bootMode = false;
    // Leaving restarts again, so a round trip through boot mode raises boots by two. A new version
    // is ignored while the OldVersion fault is on.
    i.restartNow(SimClock::now(), std::move(newVersion));
  });
}

void Panel::SetFault(Fault f, bool on) {
  locked(*impl_, [&] {
    auto& i = *impl_;
    switch (f) {
      case Fault::Mute:
        i.mute = on;
        if (on) i.out.clear();
        break;
      case Fault::Garbage:
        i.garbage = on;
        break;
      case Fault::HalfReply:
        i.half = on;
        break;
      case Fault::Noise:
        i.noise = on;
        break;
      case Fault::Vanished:
        // Only the change from off to on ends the connection; setting the fault twice does not
        // raise linkGen again.
        if (on && !i.vanished) {
          ++i.linkGen;  // whoever had the port open keeps a dead handle
          i.out.clear();
          i.inFrame = false;
          i.frame.clear();
          i.data = Impl::Data{};
        }
        i.vanished = on;
        break;
      case Fault::Unplugged:
        if (on && !i.unplugged) ++i.linkGen;  // the open USB handle dies
        i.unplugged = on;
        break;
      case Fault::PresetWrites:
        i.presetFault = on;
        break;
      case Fault::SettingsReads: i.settingsFault = on; break;
      case Fault::UpdateRefused: i.updateRefused = on; break;
      case Fault::AckLost: i.ackLost = on; break;
      case Fault::NeverBack:
        // Switching it on changes nothing until the next restart, which copies it into hung.
        i.neverBack = on;
        if (!on) i.hung = false;  // plugged in again
        break;
      case Fault::OldVersion: i.oldVersion = on; break;
      case Fault::KeepsBootId: i.keepsBoot = on; break;
      case Fault::OtherPanel:
        // The other serial appears at the next restart, while switching the fault off restores the
        // original at once.
        i.otherPanel = on;
        if (!on) i.serial = i.opt.serial;
        break;
    }
    i.touch();
  });
}

// Reports the switch, not its effect: NeverBack reads true even before a restart has made the
// panel hang.
bool Panel::FaultOn(Fault f) {
  return locked(*impl_, [&] {
    auto& i = *impl_;
    switch (f) {
      case Fault::Mute: return i.mute;
      case Fault::Garbage: return i.garbage;
      case Fault::HalfReply: return i.half;
      case Fault::Noise: return i.noise;
      case Fault::Vanished: return i.vanished;
      case Fault::Unplugged: return i.unplugged;
      case Fault::PresetWrites: return i.presetFault;
      case Fault::SettingsReads: return i.settingsFault;
      case Fault::UpdateRefused: return i.updateRefused;
      case Fault::AckLost: return i.ackLost;
      case Fault::NeverBack: return i.neverBack;
      case Fault::OldVersion: return i.oldVersion;
      case Fault::KeepsBootId: return i.keepsBoot;
      case Fault::OtherPanel: return i.otherPanel;
    }
    return false;
  });
}

void Panel::SetReplyDelay(std::chrono::milliseconds d) {
  locked(*impl_, [&] { impl_->replyDelay = d; });
}

void Panel::InjectStale(std::string bytes) {
  locked(*impl_, [&] {
    auto& i = *impl_;
    auto now = SimClock::now();
    // Queues the bytes behind replies already waiting, or due at once if there are none. They
    // bypass schedule, so neither the reply delay nor the reply faults touch them.
    i.lastDue = std::max(i.lastDue, now);
    i.out.push_back({i.lastDue, std::move(bytes)});
    i.touch();
  });
}

}  // namespace nx7::sim
