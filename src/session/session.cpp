#include "session/session.h"
#include "core/text.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "core/timefmt.h"
#include "nx7/nx7.h"
#include "nx7/status.h"

namespace nx7::session {

namespace {

// Both poll intervals are pauses between polls, so the real period is the pause plus the time the
// queries take.
constexpr auto kFastPoll = Ms(250);
constexpr auto kIdlePoll = Ms(1000);
// Checked only when a poll runs, so slow readings come at the first suitable poll after five
// seconds, not exactly on time.
constexpr auto kSlowEvery = std::chrono::seconds(5);
constexpr auto kEndpointEvery = std::chrono::seconds(30);
constexpr auto kConsoleLong = std::chrono::seconds(90);
constexpr size_t kLongShown = 400;

// The command as it appears in the log: the mailbox payload is never shown (the
// transport's messages follow the same rule).
std::string shownCommand(const std::string& cmd) { return transport::ShownCommand(cmd); }

// A reply the log and errors must not quote: the module's answer, unless the panel
// answered with an error of its own.
bool hiddenReply(const std::string& cmd, const Result<std::string>& val) {
  // A reply that failed to decode is hidden too, because the parser's error could quote it. Only a
  // device error or a refusal may be shown.
  return transport::HidesReply(cmd) && (val || !(nx7::AsDeviceError(val.error()) || nx7::AsRefused(val.error())));
}

// A command that makes the panel store something (moves and the light are not stored).
bool storesSomething(const std::string& cmd) {
  // Any other S command counts as a store: "STRG270" has the head "STRG" and returns true, while
  // "STOP" returns false.
  if (cmd.size() < 4 || cmd[0] != 'S') return false;
  auto head = std::string_view(cmd).substr(0, 4);
  return head != "SLON" && head != "STOP" && head != "SMOV";
}

// Depends on the wording of the transport's messages. If that text changes, runExchange takes a
// single timeout for a dead link and closes the session at once.
bool isTimeout(const std::string& msg) {
  return msg.find("no reply") != std::string::npos || msg.find("incomplete reply") != std::string::npos;
}

constexpr std::string_view kNeedsV2 = "needs panel firmware with protocol v2 (newer than 1.0.14.2)";

// An empty dc means legacy firmware. Each feature that is switched off here gets an entry in
// Reasons explaining why.
core::Features featuresOf(const std::string& kind, const std::optional<core::DeviceCaps>& dc, const core::Caps& caps) {
  core::Features f;
  f.Control = f.Settings = f.Asiair = f.Firmware = f.Console = true;
  f.Calibration = caps.Motor;
  if (!f.Calibration) f.Reasons["calibration"] = caps.Name + " has no motor";
  f.Recovery = kind == "usb";
  if (!f.Recovery) f.Reasons["recovery"] = "recovery needs a USB connection";
  if (dc) {
    f.ModuleBridge = dc->Bridge && kind == "usb";
    f.NamedPresets = dc->Presets;
    f.Staging = dc->Staging;
    if (!f.NamedPresets) f.Reasons["namedPresets"] = "the panel's named-preset record is unavailable (presets=0)";
    if (!f.Staging) f.Reasons["staging"] = "this firmware does not stage updates";
    // The bridge needs both firmware support and USB. Missing firmware support is reported first,
    // so the USB reason appears only when the firmware does have a mailbox.
    if (!f.ModuleBridge)
      f.Reasons["moduleBridge"] =
          dc->Bridge ? "the module mailbox is used over USB only" : "this firmware has no module mailbox";
  } else {
    f.Reasons["namedPresets"] = std::string(kNeedsV2);
    f.Reasons["staging"] = std::string(kNeedsV2);
    f.Reasons["moduleBridge"] = std::string(kNeedsV2);
  }
  return f;
}

}  // namespace

// ---- life cycle ----

Session::Session(std::unique_ptr<transport::Transport> tr, std::string id, std::string address, std::string serial,
                 std::shared_ptr<core::Emitter> em)
    : t(std::move(tr)), emit(em), address_(std::move(address)) {
  // Zero point for SampleMs, which poll stores as milliseconds since opening.
  t0 = Clock::now();
  dev.ID = std::move(id);
  dev.Conn = t->Kind();
  dev.Address = address_;
  dev.Serial = std::move(serial);
  st = core::initialStatus();
}

Result<std::shared_ptr<Session>> Session::Open(std::unique_ptr<transport::Transport> t, std::string id,
                                               std::string address, std::string serial, core::Emitter* emit) {
  // Aliasing a null owner: a plain pointer in shared form, owned by the caller.
  return Open(std::move(t), std::move(id), std::move(address), std::move(serial),
              std::shared_ptr<core::Emitter>(std::shared_ptr<core::Emitter>(), emit));
}

Result<std::shared_ptr<Session>> Session::Open(std::unique_ptr<transport::Transport> t, std::string id,
                                               std::string address, std::string serial,
                                               std::shared_ptr<core::Emitter> emit) {
  if (!t) return core::fail("not connected");
  std::shared_ptr<Session> s(new Session(std::move(t), std::move(id), std::move(address), std::move(serial), emit));
  Session* p = s.get();
  p->worker = std::jthread([p] {
    core::nameThread("nx7-usb-worker");
    p->workLoop();
  });
  if (auto r = p->identify(); !r) {
    p->Close();
    return core::fail(r.error());
  }
  {
    std::lock_guard lk(p->mu);
    p->opened = true;
  }
  p->poll(true);
  {
    // Under closeMu so a Lost during the first poll cannot race the start.
    std::lock_guard lk(p->closeMu);
    if (!p->closeDone) {
      p->poller = std::jthread([p] {
        core::nameThread("nx7-usb-poll");
        p->pollLoop();
      });
    }
  }
  {
    std::lock_guard lk(p->mu);
    if (p->closed) return core::fail(p->lostReason.empty() ? std::string("not connected") : p->lostReason);
  }
  return s;
}

Session::~Session() {
  Close();
  // The last owner may drop the session from inside one of its own tasks: the
  // group hands that thread to the reaper instead of joining itself.
  tasks.join();
}

void Session::Close() {
  {
    std::lock_guard lk(mu);
    // Set before the shutdown starts, so a lost that arrives later returns early and sends no
    // event for a deliberate close.
    closed = true;
  }
  genCv.notify_all();
  finishClose();
}

void Session::finishClose() {
  std::lock_guard lk(closeMu);
  if (closeDone) return;
  {
    std::lock_guard q(qmu);
    // Changed under qmu so that a thread about to wait on qcv cannot miss the notification that
    // follows.
    stopping = true;
  }
  qcv.notify_all();
  // Wakes the poller from its pause; without this, joining it could take up to a second longer.
  quit.cancel();
  // An exchange in progress (a calibration waits up to two minutes) ends now, so the
  // worker is joined at once.
  t->Interrupt();
  // Comes before the transport is closed, because the worker may still be using it.
  for (auto* th : {&worker, &poller}) core::JoinOrHandOff(*th);
  (void)t->Close();
  closeDone = true;
}

void Session::lost(const std::string& reason) {
  {
    std::lock_guard lk(mu);
    // The first of Close and lost to set closed wins, so the Lost event goes out at most once and
    // not at all during identification.
    if (closed || !opened) return;
    closed = true;
    lostReason = reason;
  }
  genCv.notify_all();
  // Runs before the event, so a listener hears of the loss only after the shutdown steps are done.
  finishClose();
  if (emit) emit->Lost(reason);
}

// ---- accessors ----

core::DeviceInfo Session::Info() {
  std::lock_guard lk(mu);
  core::DeviceInfo d = dev;
  d.Missing.assign(missing.begin(), missing.end());
  return d;
}

core::Status Session::Status() {
  std::lock_guard lk(mu);
  return st;
}

core::Caps Session::Caps() {
  std::lock_guard lk(mu);
  return dev.Caps;
}

// Blocks the caller until the queries are answered, and does nothing while polling is paused.
void Session::Refresh() { poll(false); }

void Session::Pause() {
  std::lock_guard lk(mu);
  // A counter, so overlapping pauses each need their own Resume. A poll already past its check
  // still finishes; Pause does not wait for it.
  ++pauseCount;
}

void Session::Resume() {
  std::lock_guard lk(mu);
  // A surplus Resume is ignored, since a negative count would cancel out the next Pause.
  if (pauseCount > 0) --pauseCount;
}

bool Session::isMissing(const std::string& cmd) {
  std::lock_guard lk(mu);
  // Parameters are cut off before the lookup, so "STRG270" is found as "STRG".
  return missing.contains(cmd.substr(0, 4));
}

bool Session::sleep(Ms d) { return quit.sleepFor(d); }

bool Session::closing() { return quit.done(); }

bool Session::Closed() { return closing(); }

// ---- events ----

void Session::info(const std::string& kind, const std::string& text, bool poll) {
  if (!emit) return;
  emit->Log(core::LogLine{core::clockStamp(), kind, text, poll});
}

void Session::publish() {
  // Copied under the lock and emitted after it: a listener that calls Status() would otherwise
  // block forever on mu, which is not recursive.
  core::Status copy;
  {
    std::lock_guard lk(mu);
    copy = st;
  }
  if (emit) emit->Status(copy);
}

void Session::publishDevice() {
  auto d = Info();
  if (emit) emit->Device(d);
}

void Session::setOperation(const std::string& text) {
  {
    std::lock_guard lk(mu);
    st.Operation = text;
  }
  publish();
}

// ---- short tasks ----

void Session::spawn(std::function<void()> fn) { tasks.spawn(std::move(fn)); }

void Session::pollSoon() {
  if (closing()) return;
  // A poll waits for several replies, so it gets its own task and the caller can return at once.
  spawn([this] { poll(false); });
}

// ---- the worker ----

Result<std::string> Session::submit(Job j) {
  // Shared with the worker, so it can still deposit a result safely after this requester has given
  // up. Calling submit from inside a job would block until the session stops, because the only
  // thread that takes jobs would be waiting here.
  auto slot = std::make_shared<Slot>();
  j.reply = slot;
  std::unique_lock lk(qmu);
  if (stopping) return core::fail("not connected");
  jobs.push_back(std::move(j));
  // Worker and requesters wait on the same condition variable, so notify_one could wake the wrong
  // one and stall the queue.
  qcv.notify_all();
  qcv.wait(lk, [&] { return slot->taken || stopping; });
  if (!slot->taken) {
    // The worker never took this job, so it is removed from the queue and its command is not sent.
    std::erase_if(jobs, [&](const Job& q) { return q.reply == slot; });
    return core::fail("not connected");
  }
  qcv.wait(lk, [&] { return slot->val.has_value() || stopping; });
  // A result deposited before the stop is still delivered, even if this thread wakes after
  // stopping was set.
  if (slot->val) return std::move(*slot->val);
  return core::fail("not connected");
}

void Session::workLoop() {
  for (;;) {
    Job j;
    {
      std::unique_lock lk(qmu);
      qcv.wait(lk, [&] { return stopping || !jobs.empty(); });
      // Checked before the queue, so jobs still waiting at shutdown are not run; their requesters
      // remove them in submit.
      if (stopping) return;
      j = std::move(jobs.front());
      jobs.pop_front();
      // Set in the same locked step as the pop, so submit finds the job either in the queue or
      // taken, never in between.
      j.reply->taken = true;
    }
    qcv.notify_all();
    std::string lose;
    Result<std::string> r = core::fail("not connected");
    try {
      r = j.fn ? j.fn(*t) : runExchange(j, lose);
    } catch (const std::exception& e) {
      // The requester gets an answer and the worker keeps serving.
      r = core::fail(std::string("internal error: ") + e.what());
    }
    {
      // A close that came first answers the requester "not connected": the result of
      // an exchange it interrupted is only the interruption.
      std::lock_guard lk(qmu);
      if (!stopping) j.reply->val = std::move(r);
    }
    qcv.notify_all();
    // After the result is out, so the requester sees the real error. Lost closes the
    // session and waits for this worker, so it runs elsewhere.
    if (!lose.empty()) spawn([this, lose] { lost(lose); });
  }
}

Result<std::string> Session::runExchange(const Job& j, std::string& lose) {
  const std::string& cmd = j.req.Cmd;
  const std::string shown = shownCommand(cmd);
  if (!j.poll) info("tx", "[" + shown + "]");
  if (storesSomething(cmd)) {
    std::lock_guard lk(mu);
    // Recorded before sending, because the panel may store the value even when its reply is lost.
    lastWrite = Clock::now();
  }
  auto raw = t->Exchange(j.req);
  if (!raw) {
    const std::string msg = raw.error().message();
    info("error", "[" + shown + "] " + msg, j.poll);
    bool gone = false;
    {
      std::lock_guard lk(mu);
      // Timeouts add up, while any other transport error counts as three at once. Two timeouts
      // followed by a reply reset the count to 0; a third in a row makes it 3, which is above 2,
      // and the link is given up.
      if (isTimeout(msg)) {
        ++timeouts;
      } else {
        timeouts = 3;
      }
      gone = timeouts > 2 && opened && !closed;
    }
    if (gone) lose = msg;
    return core::fail(raw.error());
  }
  {
    std::lock_guard lk(mu);
    // Any completed exchange proves the link works, even if the panel answered with an error or
    // the text cannot be decoded.
    timeouts = 0;
  }
  if (j.req.NoReply) return std::string();
  // Panel texts end up in records, logs and JSON: bytes that are not UTF-8 (a
  // corrupted byte on the line) are replaced here, where they enter.
  if (!core::ValidUTF8(*raw)) *raw = core::ValidText(*raw);
  auto val = nx7::ParseReply(*raw);
  const bool hidden = hiddenReply(cmd, val);
  // Replaces the parser's error before it reaches the caller or the log, leaving only the size.
  if (hidden && !val) val = core::fail(fmt::format("malformed reply ({} bytes)", raw->size()));
  // Successful polls stay out of the log, but a reply that fails to decode is logged even for a
  // poll.
  if (!(j.poll && val)) {
    std::string text = *raw;
    if (hidden) {
      text = val ? "(…)" : fmt::format("… ({} bytes)", raw->size());
    } else if (j.req.Long && !cmd.starts_with("DEBG") && !cmd.starts_with("MDBG") && raw->size() > kLongShown) {
      // Shortens the log line only; the caller gets the full value. A 1000-byte long reply is
      // logged as its beginning, limited to 400, plus "… (1000 bytes)".
      text = core::Utf8Prefix(*raw, kLongShown) + fmt::format("… ({} bytes)", raw->size());
    }
    info(val ? "rx" : "error", text, j.poll);
  }
  if (!val && cmd.size() >= 4 && nx7::IsUnknownCommand(val.error())) {
    std::lock_guard lk(mu);
    // Remembered for the life of the session, so the poller can skip optional queries this panel
    // does not know.
    missing.insert(cmd.substr(0, 4));
  }
  return val;
}

// ---- requests ----

Result<std::string> Session::exchange(const std::string& cmd, Ms timeout, bool isLong, bool poll) {
  Job j;
  j.req.Cmd = cmd;
  j.req.Timeout = timeout;
  j.req.Long = isLong;
  j.poll = poll;
  return submit(std::move(j));
}

Result<std::string> Session::job(JobFn fn) {
  Job j;
  j.fn = std::move(fn);
  return submit(std::move(j));
}

Result<> Session::sendNoReply(const std::string& cmd) {
  Job j;
  j.req.Cmd = cmd;
  j.req.Timeout = Ms(0);
  j.req.NoReply = true;
  auto r = submit(std::move(j));
  if (!r) return core::fail(r.error());
  return {};
}

Result<std::string> Session::send(const std::string& cmd, bool poll) {
  return exchange(cmd, kReplyTimeout, false, poll);
}

Result<int64_t> Session::num(const std::string& cmd) {
  auto v = send(cmd);
  if (!v) return core::fail(v.error());
  auto n = nx7::Num(*v);
  if (!n) return core::fail(fmt::format("[{}] returned {}", cmd, nx7::Quote(*v)));
  return *n;
}

Result<int64_t> Session::pollNum(const std::string& cmd) {
  auto v = send(cmd, true);
  if (!v) return core::fail(v.error());
  // Returns the number reader's own error, unlike num, which names the command and quotes the
  // reply.
  return nx7::Num(*v);
}

Result<> Session::ok(const std::string& cmd) {
  auto v = send(cmd);
  if (!v) return core::fail(v.error());
  return {};
}

Result<std::string> Session::Cmd(const std::string& command) { return send(command); }

Result<std::string> Session::Quiet(const std::string& command) { return send(command, true); }

Result<std::string> Session::Long(const std::string& command, Ms timeout) {
  return exchange(command, timeout, true, false);
}

Result<std::string> Session::Raw(const std::string& line) {
  std::string cmd(nx7::TrimSpace(line));
  // Either bracket may be absent, and the second trim handles spaces inside them: "[ gpos ]"
  // becomes "gpos" and is sent as "GPOS".
  if (cmd.starts_with('[')) cmd.erase(0, 1);
  if (cmd.ends_with(']')) cmd.pop_back();
  cmd = std::string(nx7::TrimSpace(cmd));
  // The line goes out framed as one command: a bracket or a line break inside it would
  // carry a second command ("GPOS][RBOT") past the checks below.
  if (std::any_of(cmd.begin(), cmd.end(), [](unsigned char c) { return c == '[' || c == ']' || c < 0x20 || c == 0x7f; }))
    return core::fail("one command per line: [ ], line breaks and control characters are not allowed");
  if (cmd.size() < 4) return core::fail("commands have 4 letters, e.g. GPOS or STRG270");
  // Only the four letters are raised to upper case; parameters keep their case. This comes before
  // the comparisons below, so "rbot" is refused just like "RBOT".
  const std::string head = core::ToUpper(cmd.substr(0, 4));
  cmd = head + cmd.substr(4);
  if (head == "DEBG" || head == "GCBF" || head == "CALD" || head == "CALI" || head == "MDBG")
    return exchange(cmd, kConsoleLong, true, false);
  if (head == "UFRM" || head == "RBOT" || head == "TMOT" || head == "PAUS")
    return core::fail(fmt::format("[{}] is not available in the console (use the Device tab)", head));
  return send(cmd);
}

// ---- identification ----

Result<> Session::identify() {
  const std::string kind = t->Kind();
  auto frm = send("GFRM");
  if (!frm) return core::fail(core::Error::wrap(fmt::format("no NX7 answers on {}", address_), frm.error()));
  auto id = nx7::ParseIdentity(*frm);
  if (!id.Ok) return core::fail(fmt::format("the device on {} is not a Velmora NX7 ({})", address_, nx7::Quote(*frm)));

  int64_t product = 1;
  if (auto p = num("GPRD"); p) {
    product = *p;
  } else if (!nx7::IsUnknownCommand(p.error())) {
    return core::fail(p.error());
  }

  std::optional<core::DeviceCaps> devCaps;
  if (auto c = send("GCAP"); c) {
    auto parsed = nx7::ParseCaps(*c);
    if (parsed && parsed->V > 1) {
      devCaps = std::move(parsed);
    } else {
      info("warn", fmt::format("[GCAP] returned {} — treating the panel as legacy firmware", nx7::Quote(*c)));
    }
  } else if (!nx7::IsUnknownCommand(c.error())) {
    return core::fail(c.error());
  }

  std::string portSerial;
  {
    std::lock_guard lk(mu);
    portSerial = dev.Serial;
  }
  std::string panelSerial, bootID;
  int64_t ownership = -1;
  if (devCaps) {
    auto sid = send("GSID");
    std::string s = sid ? std::string(nx7::TrimSpace(*sid)) : std::string();
    if (!sid || s.empty()) {
      const std::string why = sid ? std::string("empty serial number") : sid.error().message();
      auto msg = fmt::format("the panel on {} did not report its serial ([GSID]): {}", address_, why);
      if (!sid) return core::fail(core::Error::withMessage(msg, sid.error()));
      return core::fail(msg);
    }
    panelSerial = s;
    if (auto b = send("GBID"); b) bootID = std::string(nx7::TrimSpace(*b));
    if (auto o = num("GOWN"); o) ownership = *o;
    if (!portSerial.empty() && !core::SameSerial(portSerial, panelSerial))
      info("warn", fmt::format("USB serial {} differs from the panel serial {}; using the panel serial", portSerial,
                               panelSerial));
  } else if (kind == "usb") {
    panelSerial = portSerial;
  }

  std::string accessory;
  if (auto a = send("GACC"); a) accessory = nx7::Field(*a, "mode");

  const core::Caps caps = nx7::CapsOf(product);
  {
    std::lock_guard lk(mu);
    dev.Board = id.Board;
    dev.Firmware = id.Version;
    dev.Product = product;
    dev.Caps = caps;
    dev.Label = caps.Name;
    dev.Accessory = accessory;
    dev.Protocol = devCaps ? "v2" : "legacy";
    dev.PanelSerial = panelSerial;
    dev.BootID = bootID;
    dev.DevCaps = devCaps;
    dev.Features = featuresOf(kind, devCaps, caps);
    st.WiFiActive = accessory == nx7::kAccessoryWiFi;
    st.Ownership = ownership;
  }
  publishDevice();
  return {};
}

// ---- the poller ----

void Session::pollLoop() {
  for (;;) {
    bool moving = false;
    {
      std::lock_guard lk(mu);
      moving = st.Moving;
    }
    // The pause follows the last known status, so a move begun during an idle pause may go
    // unnoticed for up to a second unless another poll runs. False means the session is closing.
    if (!quit.sleepFor(moving ? kFastPoll : kIdlePoll)) return;
    try {
      // An exception leaving the thread function would terminate the whole process, so it is
      // logged and the next round goes on.
      poll(false);
    } catch (const std::exception& e) {
      info("error", std::string("poll failed: ") + e.what(), true);
    }
  }
}

void Session::unhealthy() {
  bool was = false;
  {
    std::lock_guard lk(mu);
    was = st.Healthy;
    st.Healthy = false;
  }
  // Published only when the state changes, so a panel that stays silent does not repeat the same
  // event. The other status fields keep their last values.
  if (was) publish();
}

void Session::poll(bool forced) {
  core::Caps caps;
  bool wasMoving = false, v2 = false, slowDue = false, endpointDue = false;
  {
    std::lock_guard lk(mu);
    // A forced poll skips the intervals below but still respects a pause.
    if (pauseCount > 0 || closed) return;
    const auto now = Clock::now();
    caps = dev.Caps;
    wasMoving = st.Moving;
    v2 = dev.Protocol == "v2";
    slowDue = forced || now - lastSlow >= kSlowEvery;
    // While no endpoint is known (negative), each poll may try again instead of waiting thirty
    // seconds.
    endpointDue = caps.Motor && (forced || st.Endpoint < 0 || now - lastEndpoint >= kEndpointEvery);
  }

  PollSample sample;
  sample.Motor = caps.Motor;
  sample.Heater = caps.Heater;
  if (caps.Motor) {
    auto a = pollNum("GMOV");
    // A failed required query drops the whole sample, so st never mixes new and missing readings
    // from one round.
    if (!a) return unhealthy();
    auto b = pollNum("GPOS");
    if (!b) return unhealthy();
    auto c = pollNum("GOPS");
    if (!c) return unhealthy();
    auto d = pollNum("GTRG");
    if (!d) return unhealthy();
    sample.Gmov = *a, sample.Position = *b, sample.Ops = *c, sample.Target = *d;
  }
  const bool moving = CoverMoving(sample.Gmov, sample.Ops);

  // Skipped only when the cover was moving before and still is, which keeps polls short during a
  // move. The poll that sees it start and the one that sees it stop both read everything.
  if (!(wasMoving && moving) || forced) {
    auto sta = send("GSTA", true);
    if (sta) {
      sample.StatusLine = *sta;
    } else if (!nx7::IsUnknownCommand(sta.error())) {
      return unhealthy();
    }
    if (caps.Light) {
      auto a = pollNum("GLON");
      if (!a) return unhealthy();
      auto b = pollNum("GLBR");
      if (!b) return unhealthy();
      sample.Light = *a, sample.Brightness = *b;
      if (v2) {
        auto c = pollNum("GLBS");
        if (!c) return unhealthy();
        sample.Selected = *c;
      }
    }
    if (v2) {
      auto o = pollNum("GOWN");
      if (!o) return unhealthy();
      sample.Ownership = *o;
    }
  }

  // Put off during a move without touching lastSlow, so an overdue reading happens in the first
  // poll after the cover stops.
  if (slowDue && !moving) {
    if (caps.Heater) {
      if (auto h = pollNum("GHTM"); h) sample.HeaterMode = *h;
      if (auto tt = send("GHTT", true); tt) sample.TempC = nx7::ParseTemp(*tt);
    }
    if (!isMissing("GACC")) {
      if (auto a = send("GACC", true); a) sample.Accessory = nx7::Field(*a, "mode");
    }
    // Set even if these optional reads failed, so a failure waits for the next five-second turn
    // instead of being retried at once.
    sample.Slow = true;
  }

  if (endpointDue && !moving && !isMissing("GCEP")) {
    if (auto e = pollNum("GCEP"); e) sample.Endpoint = *e;
  }

  bool devChanged = false;
  {
    std::lock_guard lk(mu);
    // The session may have closed while the queries were running; a late sample must not change or
    // publish its status.
    if (closed) return;
    const auto now = Clock::now();
    sample.SampleMs = std::chrono::duration_cast<Ms>(now - t0).count();
    // Derived from the current st, not from a copy taken at the start, so changes made during the
    // queries, such as a new Operation text, are taken into account.
    st = DeriveStatus(st, sample);
    // Moves on only after a successful read, so a failed one is tried again at the next poll that
    // is not moving.
    if (sample.Endpoint) lastEndpoint = now;
    if (sample.Slow) {
      lastSlow = now;
      // An empty result means the accessory did not change, and no device event is sent.
      if (auto d = WithAccessory(dev, sample.Accessory)) {
        dev = std::move(*d);
        devChanged = true;
      }
    }
  }
  if (devChanged) publishDevice();
  publish();
}

}  // namespace nx7::session
