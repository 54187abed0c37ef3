/*
 * Simulates a Wi-Fi module that answers an HTTP API and a panel's mailbox, and turns requests into
 * text commands for that panel. Impl holds the state under one mutex, mu, with one condition
 * variable for its waits. A poll thread samples the panel into view and carries out timed
 * restarts, a runner thread works through one job at a time, and HTTP threads answer from view or
 * ask the panel directly. Commands go through ask(), which takes mu itself, so mu must be free
 * when it is called. Stop() wakes the waiters before it joins the threads.
 */
#include "sim/module.h"

#include <httplib.h>

#include "sim/checksum.h"
#include "sim/http_pool.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <random>

#include <fmt/format.h>

namespace nx7::sim {

using namespace std::chrono_literals;

// Connections a simulated module serves at once.
constexpr size_t kHttpThreads = 6;

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Position of the closed cover: the target that "close" sends, and the highest position sample()
// accepts before it reports "Unknown".
constexpr int kFullTravel = 270;
// A restart after an answer waits this long, so the answer is out first.
constexpr auto kAnswerLeaves = 100ms;

// The module's settings keys for the panel's write commands.
struct PanelSetting {
  // Matched against the "key" argument of settings.set.
  const char* key;  // module key
  // Command that reads the value; schema() publishes it with the key.
  const char* get;
  // Command prefix that writes the value. The number follows without a separator, so
  // closing_offset 12 becomes SMJC12.
  const char* set;
  // Inclusive limits that schema() publishes as min and max.
  int lo, hi;
};
// One row serves both settings.set and the published schema, so a setting added here appears in
// both.
constexpr PanelSetting kPanelSettings[] = {
    {"opening_offset", "GMJO", "SMJO", 0, 800},   {"closing_offset", "GMJC", "SMJC", 0, 800},
    {"settle_ms", "GMSD", "SMSD", 0, 2000},       {"custom_open", "GCEP", "SCEP", 0, 180},
    {"custom_open_current", "GCET", "SCET", 20, 400}, {"obstacle", "GOBT", "SOBT", 0, 4000},
    {"asiair_off", "GAOP", "SAOP", 0, 4097},      {"circuit_led", "GCLO", "SCLO", 0, 1},
};
// Everything the value map of a settings read holds, besides the 18 ASIAIR presets.
constexpr const char* kValueReads[] = {"GCLO", "GMJO", "GMJC", "GMSD", "GCEP", "GCET",
                                       "GOBT", "GAOP", "GAMI", "GAMA", "GOPU", "GCPU"};
// Section names that state.read accepts, and its full answer when the caller lists none. Each name
// needs a branch in stateSection(), which returns null for a name it does not handle.
constexpr const char* kStateSections[] = {"settings", "network", "panel", "presets", "service", "asiair",
                                          "update", "diagnostics", "debug", "status_led", "accessory_diagnostics"};

// Strict decimal parser: an optional minus and digits, nothing else. "-42" gives -42 and "007"
// gives 7, while "", "-", "+5", " 5" and "1.5" give no value.
std::optional<int64_t> number(std::string_view s) {
  // Eighteen characters keep the result below 10^18, which fits int64_t, so the loop needs no
  // overflow check.
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  size_t i = 0;
  bool neg = s[0] == '-';
  if (neg) i = 1;
  // A lone minus sign has no digits.
  if (i == s.size()) return std::nullopt;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return neg ? -v : v;
}

// Finds the value of a key in "key=value,key=value" text. The first match wins. A missing key and
// an empty value both give "", so callers cannot tell them apart; schema() relies on number("")
// having no value and falls back to a default.
std::string field(std::string_view text, std::string_view key) {
  size_t at = 0;
  // The bound is inclusive because a trailing comma leaves at equal to the size. substr() accepts
  // that position and yields an empty part, which has no '=' and ends the search.
  while (at <= text.size()) {
    auto end = text.find(',', at);
    auto part = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    auto eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == key) return std::string(part.substr(eq + 1));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return {};
}

// Replies carry CR LF line ends; the module's output uses LF.
std::string lf(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '\r') out += c;
  return out;
}

// Pads with zeros to at least the given width and does not shorten longer values: hex(0xab, 4) is
// "00ab".
std::string hex(uint64_t v, int digits) { return fmt::format("{:0{}x}", v, digits); }

// Lenient reader for call arguments: 3, 3.0 and "3" all give 3, and true gives 1. A missing
// member, 3.5, "3.5", null, a list or an object gives no value, which callers treat as a missing
// argument.
std::optional<int64_t> intArg(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) {
    double d = it->get<double>();
    // The bound keeps the cast inside int64_t and in the range where a double holds whole numbers
    // exactly. It also turns down infinity, which passes the floor comparison.
    if (std::floor(d) == d && std::abs(d) < 1e15) return static_cast<int64_t>(d);
    return std::nullopt;
  }
  if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
  if (it->is_string()) return number(it->get<std::string>());
  return std::nullopt;
}

// A JSON number without a fractional part; nothing else.
std::optional<int64_t> wholeNumber(const json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  // 8.0 counts as 8 because a client may write its integers as floating-point numbers. Unlike
  // intArg(), true and "8" are turned down.
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::floor(d) == d && std::abs(d) < 1e15) return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

// Compares byte by byte after the sizes match; the size test must come first because std::equal
// reads b for the whole length of a.
bool sameIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower() is undefined for negative values, and a plain char above 127 may be
           // negative, hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Only a JSON true confirms; 1, "true" or a missing member does not. This is deliberately stricter
// than intArg(), since it guards resets, calibration, restarts and commits.
bool confirmed(const json& args) {
  auto it = args.find("confirm");
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

struct JobResult {
  // The default is success, so returning {} means that an operation went well and has nothing to
  // show.
  std::string state = "Succeeded", error, output;
  // Filled by readValues(), with the read command as the key; other operations answer through
  // output.
  std::map<std::string, std::string> values;
};

JobResult failed(std::string error, std::string output = {}) { return {"Failed", std::move(error), std::move(output), {}}; }

// The simulated ASIAIR link: a search on the network and the connection to the chosen one.
struct AirState {
  // Goes from "Disconnected" to "Connecting" on select or connect, and from there to "Connected"
  // in advanceAir().
  std::string connection = "Disconnected";
  // connectAt and scanAt are start times. No timer runs: advanceAir() works out the progress from
  // them when somebody asks.
  Clock::time_point connectAt{}, activityAt = Clock::now(), scanAt{};
  // finished is also set by a cancelled scan and by a single address check, so it means that a
  // result can be read, not that a search ran to its end.
  bool scanning = false, finished = false, deep = false;
  int done = 0, total = 0;
  // Number of the latest scan. A select must quote it, which ties the choice to the list the
  // caller saw.
  uint32_t scanId = 0;
  std::string phase = "Idle";
  json devices = json::array();
  // The last ten messages, oldest first; airEvent() keeps the limit.
  std::vector<std::string> events;
};

}  // namespace

// The one operation slot of the module. The record stays after the job ends so its result can be
// polled, until the next job or a restart replaces it.
struct Job {
  // An id of 0 means that no job was accepted since the last restart. boot is the boot the job was
  // accepted in; runLoop() uses both to recognise a job that no longer counts.
  uint32_t id = 0, boot = 0;
  // state reads "Running" from the moment of acceptance, even while the job still waits for the
  // runner.
  std::string requestId, state = "Idle", operation, error, output;
  std::map<std::string, std::string> values;
  bool cancellable = false;
  // The whole request body, with operation and request_id next to the real arguments. toJson()
  // leaves it out.
  json args;

  json toJson() const {
    json v = json::object();
    for (auto& [k, x] : values) v[k] = x;
    return {{"id", id},       {"boot_id", boot},         {"request_id", requestId}, {"state", state},
            {"operation", operation}, {"error", error}, {"output", output},         {"values", v},
            {"cancellable", cancellable}};
  }
};

namespace {

// What an envelope carries, once its layout, manifest and image hashes are checked.
struct Envelope {
  std::string error;  // "" when it holds
  // Bit 1 stands for a panel image and bit 2 for a module image, so 3 is both. A failed check
  // returns a fresh Envelope, in which flags is 0.
  unsigned flags = 0;
  // Each is set only when its image is in the envelope, and stays empty otherwise.
  std::string panelVersion, moduleVersion;
};

// Reads four bytes, lowest first: 34 12 00 00 gives 0x1234. The caller must make sure that at + 4
// lies within the data. The uint8_t casts stop bytes above 0x7F from being sign-extended into the
// higher bits.
uint32_t le32(std::string_view b, size_t at) {
  return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
         uint32_t(uint8_t(b[at + 3])) << 24;
}

// "key=value" lines; the module reads only the keys it needs.
std::map<std::string, std::string> manifestKeys(std::string_view text) {
  std::map<std::string, std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    auto nl = text.find('\n', at);
    auto line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    // A line without '=' is skipped and the split is at the first '=', so a value may contain more
    // of them. emplace() leaves an existing key alone, so the first of two equal keys counts.
    if (auto eq = line.find('='); eq != std::string_view::npos)
      out.emplace(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return out;
}

// Walks the envelope from front to back: a 16-byte header, the manifest, the signature in
// components-v2, then the panel image and the module image, each if its flag is set. The first
// mismatch ends the walk with an error. The signature counts by its length only; a verification
// failure is simulated in envelopeError().
Envelope checkEnvelope(std::string_view b, const std::string& format) {
  Envelope e;
  const bool v2 = format == "components-v2";
  // The size test must stay first: the fixed header reads below, up to byte 15, depend on it.
  if (b.size() < 16 || b.substr(0, 4) != (v2 ? "N7C2" : "N7C1")) return {.error = "not a " + format + " envelope"};
  const uint32_t mlen = le32(b, 4);
  e.flags = uint8_t(b[8]);
  if (e.flags < 1 || e.flags > 3) return {.error = "no components in the envelope"};
  const uint32_t slen = v2 ? le32(b, 12) : 0;
  if (v2 && (slen == 0 || slen > 256)) return {.error = "envelope signature missing"};
  // The manifest limit is tested before the sum, and 16ull makes the sum 64 bits wide. With a
  // manifest of 200 bytes and a signature of 64, the images start at byte 280.
  if (mlen == 0 || mlen > 8192 || 16ull + mlen + slen > b.size()) return {.error = "envelope manifest invalid"};
  auto keys = manifestKeys(b.substr(16, mlen));
  auto size = [&](const char* key) -> std::optional<uint64_t> {
    // operator[] creates an empty entry for a missing key. number("") has no value, so a size left
    // out of the manifest ends as a size mismatch.
    auto n = number(keys[key]);
    if (!n || *n <= 0) return std::nullopt;
    return uint64_t(*n);
  };
  size_t at = 16 + mlen + slen;
  if (e.flags & 1) {
    auto n = size("nx7.app.size");
    // substr() would silently shorten a range that runs past the end, so the length is compared
    // first and a truncated image is reported as a size error, not as a wrong checksum.
    if (!n || at + *n > b.size()) return {.error = "panel image size mismatch"};
    if (md5Hex(b.substr(at, *n)) != keys["nx7.app.md5"]) return {.error = "panel image checksum mismatch"};
    at += *n;
    e.panelVersion = keys["nx7.version"];
  }
  if (e.flags & 2) {
    auto n = size("esp.size");
    if (!n || at + *n > b.size()) return {.error = "module image size mismatch"};
    if (sha256Hex(b.substr(at, *n)) != keys["esp.sha256"]) return {.error = "module image checksum mismatch"};
    at += *n;
    e.moduleVersion = keys["esp.version"];
  }
  // The images must fill the envelope exactly. With images starting at 280, a panel image of 1000
  // bytes and a module image of 500, the size has to be 1780.
  if (at != b.size()) return {.error = "envelope size mismatch"};
  return e;
}

// One update in progress over the mailbox and bulk stream.
struct UpdateRun {
  // 0 means no session. A session runs through the phases Receiving, Validating and then
  // "Validated; awaiting commit", "Already current" or "Failed". The phase strings are compared
  // literally in updateCall() and bulkBytes(), so a changed wording has to change there too.
  uint32_t session = 0;
  // The size announced by update.begin. data may grow up to it and must reach it exactly before
  // update.finish is accepted.
  size_t size = 0;
  std::string format, data, phase = "idle", error, espResult;
  // updatesNoted records that the envelope's flags were copied into the last entry of updates.
  bool active = false, reinstall = false, updatesNoted = false;
  // Earliest moment at which update.status gives the verdict.
  Clock::time_point validAt{};
  Envelope env;
};

}  // namespace

// Held by a shared_ptr so that the mailbox handlers can keep weak references to it. The worker
// threads use a plain reference instead, which holds because Stop() joins them before Impl is
// released.
struct Module::Impl {
  ModuleOptions opt;
  // 0 until serve() has bound a port. listen() passes it back to serve(), so the module returns on
  // the same port after a restart.
  int port = 0;

  std::mutex mu;  // guards everything below; never held while the link or the network runs
  // Shared by waits with different conditions, so it is signalled with notify_all(); notify_one()
  // could wake a thread whose condition does not hold and leave the right one asleep.
  std::condition_variable cv;
  // Set once by Stop() and not cleared again. It is part of the condition of each wait on cv, so
  // that no thread sleeps through the shutdown.
  bool stopping = false;
  std::mt19937_64 rng{std::random_device{}()};
  uint32_t boot = 0;
  // Renewed by newBoot(), so a client that kept the token from before a restart gets a 403 and has
  // to read the state again.
  std::string token;
  Clock::time_point bootAt = Clock::now();

  Silence silence = Silence::None;
  std::chrono::milliseconds delay{0};
  // refuse403, unknownNext and restartAfterValidate are used up by the next event they apply to.
  // The other switches hold until they are set again.
  bool refuse403 = false, nan = false, oldFirmware = false, unknownNext = false, neverEnd = false,
       maintenance = false, restartAfterValidate = false, looseForms = false;
  // A restart that takes the module off the network: when it begins, when it is back,
  // and whether it is still away (until the way back is complete).
  std::optional<Clock::time_point> restartDue, downUntil;
  // Outlasts downUntil: it is cleared only after the server listens again and the panel has been
  // told of the new session.
  bool offline = false;
  // While set, jobs, panel actions, HTTP updates and module calls other than update.status fail
  // with this text.
  std::optional<std::string> refusal;
  // The next state answer is taken when its request arrives but sent only on release.
  bool holdNextState = false, stateHeld = false;
  uint64_t stateReads = 0;             // state requests received
  std::chrono::milliseconds scanTime{0};  // how long a Wi-Fi scan takes

  json settings;  // the module's own settings
  // Shared so that a running exchange keeps its link alive while AttachPanel() or a restart puts
  // another one in place.
  std::shared_ptr<PanelLink> link;
  json view = json::object();  // the panel as last sampled
  json presetView;             // its presets as last sampled (null: unavailable)
  Clock::time_point sampledAt = Clock::now();
  // Ends the poll thread's sleep early so that the effect of a command shows without waiting for
  // the next interval.
  bool pollNow = false;
  uint64_t commandId = 0;
  // lastError belongs to the actions of /api/panel alone; a successful action clears it.
  std::string lastCommand, lastResult, action, lastError;
  std::vector<json> events;     // recorded for the debug export while recording
  std::vector<json> summaries;  // sample summaries, likewise
  uint64_t overwritten = 0;     // oldest events dropped for room
  bool recording = true;
  // Counts passes of the poll loop while recording; each twentieth one leaves a summary.
  int sampleTick = 0;
  // exportOpen is the id of the export being read, or 0. Beginning a new export replaces the open
  // one.
  uint32_t exportId = 0, exportOpen = 0;
  int exportsEnded = 0;
  ExportFault exportFault = ExportFault::None;
  Malformed malformed = Malformed::None;
  json networks = json::array();  // the last Wi-Fi scan
  AirState air;
  uint32_t scanSeq = 0;

  Job job;
  // Not reset by a restart, so a job accepted afterwards cannot be mistaken for an earlier one by
  // its id.
  uint32_t nextJob = 1;
  // True between acceptance and the moment the runner takes the job.
  bool jobQueued = false;

  std::weak_ptr<Panel> mailboxPanel;  // the panel whose mailbox reaches this module

  // Firmware updates.
  UpdateFaults updateFaults;
  // The session over the mailbox; an upload through /api/update does not touch it.
  UpdateRun upd;
  // Log of updates from both routes, refused envelopes included.
  std::vector<UpdateSeen> updates;
  std::string slot = "ota_0";
  std::string bootResult = "Installed version running";
  // What the next restart brings: the version it runs (a committed update).
  std::optional<std::string> pendingVersion;
  bool bootHidden = false;              // the state reports no boot id
  int blankSerialLeft = 0;              // samples still reporting the panel without its serial

  std::mutex serveMu;  // serialises starting and stopping the server (taken without mu)
  std::unique_ptr<httplib::Server> server;
  // Declared after the server that serverThread uses, so they would be destroyed before it. Stop()
  // has normally joined them by then.
  std::jthread serverThread, poller, runner;

  // ---- helpers ----
  void newBoot() {
    // The remainder is at most 0xFFFFFFFD, so the result lies in 1..0xFFFFFFFE and a boot id is
    // never 0. Once the threads run, mu must be held here.
    boot = static_cast<uint32_t>(rng() % 0xFFFFFFFEu) + 1;
    token = hex(rng(), 16);
    // Restarts the clock for uptime, sample and event times. Events kept from the previous boot
    // retain their old times, so t_ms can drop in the middle of the list.
    bootAt = Clock::now();
  }

  void note(std::string kind, std::string text) {  // mu held
    if (!recording) return;
    // Room for 200 events: the 201st removes the oldest and raises overwritten to 1, from which a
    // reader sees that the log has a gap at its start.
    if (events.size() >= 200) {
      events.erase(events.begin());
      ++overwritten;
    }
    events.push_back({{"t_ms", std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - bootAt).count()},
                      {"kind", std::move(kind)},
                      {"text", std::move(text)}});
  }

  // Takes mu, so it must not be called with mu held.
  std::shared_ptr<PanelLink> currentLink() {
    std::lock_guard lk(mu);
    return link;
  }

  // One command to the panel; recorded unless it is part of the regular sampling.
  LinkReply ask(std::string_view cmd, std::chrono::milliseconds wait = 1500ms, bool record = true) {
    // The local copy keeps the link alive while Ask() runs without mu. mu is not recursive and
    // ask() locks it twice in turn, so a caller that holds it would block itself.
    auto l = currentLink();
    LinkReply r;
    if (l) r = l->Ask(cmd, wait);
    std::lock_guard lk(mu);
    // Counts sampling commands too, whether or not they are recorded.
    ++commandId;
    if (record) {
      lastCommand = std::string(cmd);
      // Puts back the parentheses around the reply text: a reply of 270 is kept as "(270)".
      lastResult = r.ok() ? "(" + r.text + ")" : r.error();
    }
    return r;
  }

  // ---- sampling ----
  void sample() {
    json p = json::object();
    auto status = ask("GSTA", 1500ms, false);
    bool healthy = status.ok();
    // No value for an unhealthy panel, a failed command or a reply that is not a plain decimal.
    // The defaults for these cases are chosen where p is filled.
    auto num = [&](const char* cmd) -> std::optional<int64_t> {
      if (!healthy) return std::nullopt;
      auto r = ask(cmd, 1500ms, false);
      return r.ok() ? number(r.text) : std::nullopt;
    };
    auto text = [&](const char* cmd) -> std::optional<std::string> {
      if (!healthy) return std::nullopt;
      auto r = ask(cmd, 1500ms, false);
      if (r.ok()) return r.text;
      return std::nullopt;
    };
    auto serial = text("GSID");
    auto identity = text("GFRM");
    // The panel writes its boot id in hexadecimal; the module reports the number.
    std::optional<int64_t> bootId;
    // The digit and length tests come before stoull(), which would throw on other text. Eight
    // hexadecimal digits are at most 32 bits; "0000001f" becomes 31.
    if (auto t = text("GBID"); t && !t->empty() && t->size() <= 8 &&
                               t->find_first_not_of("0123456789abcdefABCDEF") == std::string::npos)
      bootId = static_cast<int64_t>(std::stoull(*t, nullptr, 16));
    auto product = num("GPRD");
    auto ownership = num("GOWN");
    auto pos = num("GPOS");
    auto mov = num("GMOV");
    auto ops = num("GOPS");
    auto target = num("GTRG");
    auto endpoint = num("GCEP");
    auto lon = num("GLON");
    auto lbr = num("GLBR");
    auto lbs = num("GLBS");
    auto htm = num("GHTM");
    auto htt = text("GHTT");
    // Seven more commands, asked here because presets() needs mu to be free.
    json pre = healthy ? presets() : json(nullptr);

    p["healthy"] = healthy;
    p["motor_available"] = pos.has_value();
    p["light_available"] = lon.has_value();
    p["heater_available"] = htm.has_value();
    p["serial"] = serial.value_or("");
    p["identity"] = identity ? "(" + *identity + ")" : "";
    p["status"] = healthy ? "(" + status.text + ")" : "";
    p["boot_id"] = bootId && *bootId >= 0 ? json(*bootId) : json(nullptr);
    p["product"] = product.value_or(0);
    p["ownership_epoch"] = ownership ? json(*ownership) : json(nullptr);
    // Either sign is enough: the motor flag or an operation state of 2.
    bool moving = (mov && *mov == 1) || (ops && *ops == 2);
    int64_t position = pos.value_or(-1);
    int64_t direction = 0;
    // Smaller positions are more open. At position 100, target 0 gives -1 (opening) and target 270
    // gives 1 (closing). Without a target or position the direction stays 0 and a moving cover is
    // just "Moving".
    if (moving && target && pos) direction = *target < *pos ? -1 : (*target > *pos ? 1 : 0);
    std::string cover = "Unknown";
    // A position outside 0..270 leaves the state "Unknown".
    if (pos && position >= 0 && position <= kFullTravel) {
      // For a cover at rest, position and operation state must agree: 270 with 0 is "Closed", and
      // 0 or the custom endpoint with 1 is "Open". Position 120 with 1 and no endpoint is
      // "Stopped".
      if (moving)
        cover = direction < 0 ? "Opening" : direction > 0 ? "Closing" : "Moving";
      else if (position == kFullTravel && ops == 0)
        cover = "Closed";
      else if (ops == 1 && (position == 0 || (endpoint && *endpoint >= 1 && position == *endpoint)))
        cover = "Open";
      else
        cover = "Stopped";
    }
    // Without a position the state is empty rather than "Unknown", and position reads -1.
    p["cover_state"] = pos ? cover : "";
    p["motion_direction"] = direction;
    p["moving"] = moving ? 1 : 0;
    p["position"] = position;
    p["endpoint"] = endpoint.value_or(0);
    p["cover"] = target.value_or(-1);
    p["light"] = lon.value_or(0);
    p["brightness"] = lbr.value_or(0);
    p["selected_brightness"] = lbs.value_or(0);
    p["heater"] = htm.value_or(0);
    std::optional<double> temp;
    if (htt) {
      // stod() throws when the text does not start with a number or is out of range. The
      // temperature then stays unset and is reported as null.
      try {
        temp = std::stod(*htt);
      } catch (...) {
      }
    }
    // Locked only from here on, since each command above took mu for itself.
    std::lock_guard lk(mu);
    auto now = Clock::now();
    // Only healthy samples use up the count, so a panel that is still silent after the restart
    // does not shorten the period without a serial.
    if (healthy && blankSerialLeft > 0) {
      p["serial"] = "";
      --blankSerialLeft;
    }
    // Maintenance withdraws ready and controllable, while healthy keeps describing the panel
    // itself.
    p["ready"] = healthy && !maintenance;
    p["controllable"] = healthy && pos.has_value() && !maintenance;
    p["temperature"] = temp ? json(*temp) : json(nullptr);
    p["sample_ms"] = static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(now - bootAt).count());
    p["age_ms"] = 0;
    // The test fails only while view is still empty, at the start or after a change of panel. Then
    // the defaults in p are stored, so the old panel's values cannot return.
    if (!healthy && view.contains("serial")) {
      // Keep what was last known about an unresponsive panel.
      json keep = view;
      keep["healthy"] = false;
      keep["ready"] = false;
      keep["controllable"] = false;
      p = keep;
    }
    view = std::move(p);
    // healthy must be tested first, because pre is null for a silent panel. In that case the
    // presets last read are kept; null is stored only when a healthy panel could not deliver them.
    if (healthy) presetView = pre["available"].get<bool>() ? pre : json(nullptr);
    // Also set after a failed sample, so age_ms tells how long ago the panel was last asked, not
    // how old the kept values are.
    sampledAt = now;
  }

  // The only thread that samples after Start() and the only one that calls restartStep(), so
  // neither can overlap with itself.
  void pollLoop(std::stop_token st) {
    while (!st.stop_requested()) {
      // No sampling while the module is off the network. On the pass that brings it back
      // restartStep() returns false, so a fresh sample follows at once.
      if (!restartStep()) sample();
      std::unique_lock lk(mu);
      // One summary for every 20 passes, with the newest 200 kept.
      if (recording && ++sampleTick % 20 == 0) {
        if (summaries.size() >= 200) summaries.erase(summaries.begin());
        summaries.push_back(
            {{"t_ms", std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - bootAt).count()},
             {"healthy", view.value("healthy", false)},
             {"position", view.value("position", 0)}});
      }
      // Sleeps for the poll interval, but no longer than to the next restart event: with an
      // interval of 1 s and a restart due in 100 ms it wakes after 100 ms. commitModule() also
      // sets pollNow, because a loop already asleep has fixed its wake time.
      auto wake = Clock::now() + opt.poll;
      if (restartDue) wake = std::min(wake, *restartDue);
      if (downUntil) wake = std::min(wake, *downUntil);
      cv.wait_until(lk, wake, [&] { return stopping || pollNow; });
      // Cleared under the lock before the next sample starts, so a request made during that sample
      // is kept for the pass after it.
      pollNow = false;
      if (stopping) return;
    }
  }

  // Runs a restart that takes the module off the network; true while it is off.
  bool restartStep() {
    // Works in two halves. The state changes under mu; the link, the server and the panel are
    // handled afterwards without it, because HTTP threads need mu to finish before the server can
    // stop.
    bool began = false, back = false, down = false;
    std::shared_ptr<Panel> moveTo;
    {
      std::lock_guard lk(mu);
      auto now = Clock::now();
      if (restartDue && now >= *restartDue) {
        restartDue.reset();
        const uint32_t kept = boot;
        newBoot();
        // Fault case: the boot id stays although a new version runs. The token is still a new one.
        if (pendingVersion && updateFaults.keepBootId) boot = kept;
        // Only a committed update changes version, slot and identity. A restart armed for
        // settings.validate has no pending version and leaves them as they are.
        if (pendingVersion) {
          const auto& f = updateFaults;
          // otherVersion simulates a module that comes back with something else than was
          // committed. Unless a result text is given, that is reported as a rollback.
          opt.version = f.otherVersion.empty() ? *pendingVersion : f.otherVersion;
          bootResult = !f.bootResult.empty()     ? f.bootResult
                       : f.otherVersion.empty() ? "Installed version running"
                                                : "Rolled back to the previous version";
          // The update runs from the other slot, so ota_0 and ota_1 alternate with each committed
          // update.
          if (!f.keepSlot) slot = slot == "ota_0" ? "ota_1" : "ota_0";
          if (!f.identityAfter.empty()) opt.identity = f.identityAfter;
          bootHidden = f.hideBootId;
          blankSerialLeft = f.blankSerialSamples;
          moveTo = f.panelAfter;
          // Used up here, so a later restart does not apply the update again.
          pendingVersion.reset();
        }
        // A job that is still running loses its place. runLoop() sees the changed id when the
        // operation returns and drops the result.
        job = Job{};
        jobQueued = false;
        note("module", "restarted");
        // A year stands in for "does not come back"; wait_until() still gets an ordinary time
        // point.
        downUntil = now + (updateFaults.neverReconnect ? std::chrono::hours(24 * 365) : opt.restartTime);
        offline = true;
        began = true;
      } else if (downUntil && now >= *downUntil) {
        downUntil.reset();
        back = true;
      }
      down = offline;
    }
    // No transition in this pass, so the server needs no change; the result only says whether the
    // module is away.
    if (!began && !back) return down;
    cv.notify_all();
    if (began && moveTo) {
      // It comes back in front of another panel.
      auto l = std::make_shared<PanelLink>(std::move(moveTo), opt.wire);
      std::lock_guard lk(mu);
      link = std::move(l);
      // Emptied together with the link, so that sample() has no values of the previous panel to
      // hold on to.
      view = json::object();
      presetView = nullptr;
    }
    // At the beginning downUntil is set, so this stops the server. At the end it is cleared and
    // the server starts again on the same port.
    listen();
    if (back) {
      // Back from a restart, the module opens a new session with its panel.
      if (auto l = currentLink(); l && l->panel()) l->panel()->ModuleReconnected();
      std::lock_guard lk(mu);
      // Comes last, so that offNetwork() stays true until the server listens and the panel knows
      // about the new session. Mailbox requests get no answer until then.
      offline = false;
    }
    return began;
  }

  bool offNetwork() {
    std::lock_guard lk(mu);
    return offline;
  }

  // Listens exactly while the module is meant to be on the network.
  void listen() {
    // Compares what should be with what is, and starts or stops the server to match. The poll
    // thread and SetSilence() may call it together; serveMu keeps them from starting the server
    // twice.
    std::lock_guard g(serveMu);
    bool want;
    {
      std::lock_guard lk(mu);
      // mu is released before serve() or unserve() runs. unserve() waits for handlers that need
      // mu, so holding it here would block both sides.
      want = !stopping && silence != Silence::Down && !downUntil;
    }
    if (want && !server)
      (void)serve(port);
    else if (!want && server)
      unserve();
  }

  // The panel part of the state, with the members the module adds itself.
  json panelJson() {  // mu held
    // Works on a copy, so the members added here do not end up in the sampled view.
    json p = view;
    bool running = job.id != 0 && job.state == "Running";
    p["pending"] = running;
    p["operation"] = running ? job.operation : "Idle";
    p["command_id"] = commandId;
    p["last_command"] = lastCommand;
    p["last_result"] = lastResult;
    p["action"] = action;
    p["last_error"] = lastError;
    // Replaces the 0 written by sample() with the age at the time of the answer.
    p["age_ms"] =
        static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sampledAt).count());
    return p;
  }

  // ---- presets and settings through the link ----
  json presets() {
    // Reads the seven slots one after another. A single failed or malformed reply makes the whole
    // list unavailable, so callers do not get a partial one. mu must be free, since each slot is a
    // command.
    json entries = json::array();
    uint32_t revision = 0;
    for (int slot = 0; slot < 7; ++slot) {
      auto r = ask(fmt::format("GNPR{}", slot), 1500ms, false);
      if (!r.ok()) return {{"available", false}, {"revision", 0}, {"entries", json::array()}};
      // revision|active|value|name (the name may hold anything but the separator)
      std::string_view t = r.text;
      // "5|1|1200|Dark" gives revision 5, active, value 1200 and the name "Dark". If a separator
      // is missing, a later search may start over from 0, which does no harm because the next test
      // rejects the reply before anything is cut out.
      auto a = t.find('|'), b = t.find('|', a + 1), c = t.find('|', b + 1);
      if (a == t.npos || b == t.npos || c == t.npos)
        return {{"available", false}, {"revision", 0}, {"entries", json::array()}};
      // Each reply repeats the revision; the one from the last slot is reported.
      revision = static_cast<uint32_t>(number(t.substr(0, a)).value_or(0));
      entries.push_back({{"slot", slot},
                         {"active", t.substr(a + 1, b - a - 1) == "1"},
                         {"name", std::string(t.substr(c + 1))},
                         {"value", number(t.substr(b + 1, c - b - 1)).value_or(0)}});
    }
    return {{"available", true}, {"revision", revision}, {"entries", entries}};
  }

  // The panel's value map: read command → reply as the panel sends it.
  JobResult readValues() {
    // Collects up to 30 entries: the 12 commands of kValueReads and the 18 ASIAIR presets.
    JobResult r;
    auto one = [&](const std::string& cmd) -> bool {
      auto a = ask(cmd);
      if (a.ok()) {
        r.values[cmd] = "(" + a.text + ")";
        return true;
      }
      // A panel without this command simply has no entry for it. Any other error ends the job.
      if (a.unknownCommand()) return true;
      // Replaces the whole result, so the values read so far are dropped and a failed read shows
      // none.
      r = failed(cmd + ": " + a.error());
      return false;
    };
    for (auto* c : kValueReads)
      if (!one(c)) return r;
    for (int i = 0; i < 18; ++i)
      if (!one(fmt::format("GASP{}", i))) return r;
    return r;
  }

  // Runs one command as a whole job. On success the output is the command in brackets and then the
  // reply lines, for example "[SCBF]" on its own line; on failure the lines are kept without that
  // heading.
  JobResult simple(const std::string& cmd, std::chrono::milliseconds wait = 1500ms) {
    auto a = ask(cmd, wait);
    if (!a.ok()) return failed(a.error(), lf(a.lines));
    JobResult r;
    r.output = "[" + cmd + "]\n" + lf(a.lines);
    return r;
  }

  // Asks about every 50 ms until the motor no longer reports 1. A failed command, the time limit
  // and the shutdown end the wait as well, so returning does not prove that the cover stands
  // still.
  void waitStill(std::chrono::milliseconds limit) {
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      auto m = ask("GMOV", 1500ms, false);
      if (!m.ok() || m.text != "1") return;
      std::unique_lock lk(mu);
      if (cv.wait_for(lk, 50ms, [&] { return stopping; })) return;
    }
  }

  // Runs on the runner thread without mu. Argument errors are returned before the first command is
  // sent, so they leave the panel untouched.
  JobResult runOperation(const std::string& op, const json& args) {
    if (op == "settings.read") return readValues();
    if (op == "settings.set") {
      auto key = args.value("key", std::string());
      auto value = intArg(args, "value");
      for (auto& s : kPanelSettings)
        if (key == s.key) {
          if (!value) return failed("settings.set: value missing");
          return simple(fmt::format("{}{}", s.set, *value));
        }
      return failed("unknown setting " + key);
    }
    if (op == "asiair.pulse") {
      auto lo = intArg(args, "min"), hi = intArg(args, "max");
      if (!lo || !hi) return failed("asiair.pulse: min and max needed");
      auto curMax = ask("GAMA");
      // Picks the order that keeps the minimum below the maximum in between. With a present
      // maximum of 100, a change to 50..200 sends the minimum first; a change to 150..200 sends
      // the maximum first, as 150 would lie above the old one. If the maximum cannot be read, the
      // new maximum goes first.
      bool minFirst = curMax.ok() && *lo < number(curMax.text).value_or(0);
      auto first = minFirst ? fmt::format("SAMI{}", *lo) : fmt::format("SAMA{}", *hi);
      auto second = minFirst ? fmt::format("SAMA{}", *hi) : fmt::format("SAMI{}", *lo);
      auto r = simple(first);
      // If the first half fails, the second is not sent.
      if (r.state != "Succeeded") return r;
      return simple(second);
    }
    if (op == "asiair.preset") {
      auto slot = intArg(args, "slot"), value = intArg(args, "value");
      if (!slot || !value) return failed("asiair.preset: slot and value needed");
      return simple(fmt::format("SASP|{}|{}", *slot, *value));
    }
    if (op == "panel.reset") return confirmed(args) ? simple("RSET") : failed("confirmation required");
    if (op == "calibration.auto") {
      if (!confirmed(args)) return failed("confirmation required");
      // The reply may take up to 130 s. After it the job stays open for up to 60 s more while the
      // motor moves, so a new job is not accepted in the middle. The result is that of CALI alone.
      auto r = simple("CALI", 130s);
      waitStill(60s);
      return r;
    }
    if (op == "calibration.manual") {
      if (!confirmed(args)) return failed("confirmation required");
      auto o = intArg(args, "open"), c = intArg(args, "closed");
      if (!o || !c) return failed("calibration.manual: open and closed needed");
      return simple(fmt::format("CALM{}|{}", *o, *c));
    }
    if (op == "panel.restart") {
      if (!confirmed(args)) return failed("confirmation required");
      // The short wait and the ignored result are intended: a missing reply is the normal case
      // here, so the job succeeds either way.
      ask("RBOT", 200ms);  // the panel restarts without a reply
      return {};
    }
    if (op == "diagnostics.read") return simple("DEBG", 5s);
    if (op == "motor.diagnostics") return simple("MDBG", 5s);
    if (op == "backup.save") return simple("SCBF");
    if (op == "backup.read") return simple("GCBF", 5s);
    if (op == "presets.set") {
      auto rev = intArg(args, "revision"), slot = intArg(args, "slot"), value = intArg(args, "value");
      // Has to be a real boolean, unlike the numbers beside it, for which intArg() also takes
      // text.
      auto active = args.find("active");
      auto name = args.value("name", std::string());
      if (!rev || !slot || !value || active == args.end() || !active->is_boolean())
        return failed("presets.set: revision, slot, active and value needed");
      // Revision 5, slot 2, active, value 800 and name Dark become "SNPR5|2|1|800|Dark". The free
      // text goes last, as in the reply that presets() reads.
      return simple(fmt::format("SNPR{}|{}|{}|{}|{}", *rev, *slot, active->get<bool>() ? 1 : 0, *value, name));
    }
    return failed("unknown operation " + op);
  }

  // Holds mu except while an operation runs, so that state requests are answered during long jobs.
  void runLoop(std::stop_token st) {
    std::unique_lock lk(mu);
    while (!st.stop_requested()) {
      // With neverEnd set, an accepted job stays queued and keeps reporting "Running";
      // SetJobsNeverEnd(false) lets it go on.
      cv.wait(lk, [&] { return stopping || (jobQueued && !neverEnd); });
      if (stopping) return;
      jobQueued = false;
      // A copy, because a restart may replace job while the operation runs without the lock.
      Job j = job;
      std::optional<std::string> refuse = refusal;
      lk.unlock();
      JobResult r = refuse ? failed(*refuse) : runOperation(j.operation, j.args);
      lk.lock();
      // After a restart job has id 0 or belongs to a newer request. The id test still catches this
      // when the boot id was kept on purpose.
      if (job.id != j.id || job.boot != j.boot || boot != j.boot) continue;  // lost with a restart
      // Applies after the operation has really run, so the panel may have changed although the
      // result is unknown. Error, state and values are replaced and the output is kept. A job lost
      // in a restart does not use it up.
      if (unknownNext) {
        unknownNext = false;
        r.state = "OutcomeUnknown";
        r.error = "the panel did not confirm the operation";
        r.values.clear();
      }
      job.state = r.state;
      job.error = r.error;
      job.output = r.output;
      job.values = r.values;
      note("job", fmt::format("{} {}: {}", j.operation, j.id, r.state));
      pollNow = true;
      cv.notify_all();
    }
  }

  // ---- panel actions ----
  std::optional<std::string> panelAction(const json& body) {
    auto act = body.value("action", std::string());
    auto check = [&](const LinkReply& r) -> std::optional<std::string> {
      if (r.ok()) return std::nullopt;
      return r.error();
    };
    // Sets the target first and starts the motor second. If the target is refused, no movement
    // starts.
    auto move = [&](int to) -> std::optional<std::string> {
      if (auto e = check(ask(fmt::format("STRG{}", to)))) return e;
      return check(ask("SMOV"));
    };
    if (act == "open") return move(0);
    if (act == "close") return move(kFullTravel);
    if (act == "stop") return check(ask("STOP"));
    if (act == "off") return check(ask("SLON0"));
    if (act == "on") {
      auto b = intArg(body, "brightness");
      bool confirm = body.value("confirm_close", false);
      auto ops = ask("GOPS");
      // The light goes on behind a closed cover, which GOPS reports as 0. Otherwise the caller has
      // to confirm, and the cover is closed first with up to 30 s allowed for it. Each round
      // releases mu between questions, so other requests continue.
      if (ops.ok() && ops.text != "0") {
        if (!confirm) return "the cover is open: confirm closing it first";
        if (auto e = move(kFullTravel)) return e;
        auto until = Clock::now() + 30s;
        while (Clock::now() < until) {
          auto o = ask("GOPS", 1500ms, false);
          if (!o.ok() || o.text == "0") break;
          std::unique_lock lk(mu);
          if (cv.wait_for(lk, 50ms, [&] { return stopping; })) return "the module is stopping";
        }
      }
      // A brightness of 9000 is sent as 4096. A missing value, 0 or a negative one leaves the
      // panel's brightness as it is and only switches the light on.
      if (b && *b > 0)
        if (auto e = check(ask(fmt::format("SLBR{}", std::clamp<int64_t>(*b, 0, 4096))))) return e;
      return check(ask("SLON1"));
    }
    if (act == "brightness" || act == "heater") {
      auto v = intArg(body, "value");
      if (!v) return act + ": value missing";
      return check(ask(fmt::format("{}{}", act == "brightness" ? "SLBR" : "SHTM", *v)));
    }
    return "unknown action " + act.substr(0, 40);
  }

  // ---- module calls ----
  // The settings as the module reports them: its passwords stay inside.
  json publicSettings() const {  // mu held
    json s = settings;
    s.erase("password");
    s.erase("ap_password");
    return s;
  }

  // available depends on what is kept, not on recording, so a stopped recording can still be
  // exported.
  json debugSection() const {  // mu held
    return {{"enabled", recording},
            {"recording", recording},
            {"available", !events.empty() || !summaries.empty()},
            {"event_count", events.size()},
            {"sample_count", summaries.size()},
            {"events_overwritten", overwritten}};
  }

  // The simulated ASIAIR search moves on with time: a device every 300 ms.
  void advanceAir() {  // mu held
    // Must run before air is read or changed, as no thread moves it forward. Both asiairSection()
    // and asiairAction() begin with it.
    auto now = Clock::now();
    if (air.scanning) {
      // Whole steps since the start: after 650 ms two are done, which completes a normal scan of
      // 2. A deep scan of 3 takes 900 ms.
      auto steps = static_cast<int>((now - air.scanAt) / 300ms);
      air.done = std::min(steps, air.total);
      if (air.done >= air.total) {
        air.scanning = false;
        air.finished = true;
        air.phase = "Scan complete";
        air.devices = kAirDevices(air.deep);
        airEvent("scan finished");
      }
    }
    // The connection is established at the first request at least 500 ms after it began.
    if (air.connection == "Connecting" && now - air.connectAt >= 500ms) {
      air.connection = "Connected";
      air.activityAt = now;
      airEvent("connected to " + settings.value("air_host", std::string()));
    }
  }
  // One device for each outcome of a selection: verified, busy and, in a deep scan, unverified.
  // The counts must match the totals of 2 and 3 that asiairAction() sets.
  static json kAirDevices(bool deep) {
    json list = json::array({{{"name", "ASIAIR Plus"},
                              {"ip", "127.0.0.41"},
                              {"mac", "a4:cf:12:03:9e:51"},
                              {"firmware", "2.3.1"},
                              {"status", "verified"}},
                             {{"name", "ASIAIR Mini"},
                              {"ip", "127.0.0.42"},
                              {"mac", "a4:cf:12:07:11:c0"},
                              {"firmware", "2.2.9"},
                              {"status", "busy"}}});
    if (deep) list.push_back({{"name", ""}, {"ip", "127.0.0.43"}, {"mac", ""}, {"firmware", ""}, {"status", "unverified"}});
    return list;
  }
  void airEvent(std::string text) {  // mu held
    air.events.push_back(std::move(text));
    if (air.events.size() > 10) air.events.erase(air.events.begin());
  }

  // Reports connection and scan as of this moment. The target and the filter slot only carry
  // values while connected.
  json asiairSection() {  // mu held
    advanceAir();
    const bool connected = air.connection == "Connected";
    const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - air.activityAt).count();
    return {{"enabled", settings.value("air_enabled", false)},
            {"connected", connected},
            {"host", settings.value("air_host", std::string())},
            {"connection", air.connection},
            {"error", ""},
            {"command_error", ""},
            {"inactivity_complete", false},
            {"target", connected ? "M42" : ""},
            {"activity_age_ms", connected ? age : 0},
            {"scanning", air.scanning},
            {"scan_phase", air.phase},
            {"scan_done", air.done},
            {"scan_total", air.total},
            {"scan_id", air.scanId},
            {"scan_finished", air.finished},
            {"scan_error", ""},
            {"deep_scan_allowed", true},
            {"deep_scan_reason", ""},
            {"devices", air.devices},
            {"events", air.events},
            {"filter", {{"slot", connected ? 1 : 0}, {"state", connected ? "current" : "unknown"}}}};
  }

  json stateSection(const std::string& s) {
    // Taken before the lock, because presets() sends commands through ask(), which needs mu
    // itself.
    if (s == "presets") return presets();
    std::lock_guard lk(mu);
    // Secrets appear where a real module keeps them; the program must never show them.
    if (s == "settings") return settings;
    if (s == "network") {
      const bool manual = settings.value("manual_ip", false);
      return {{"connected", true},
              {"ssid", settings.value("ssid", "")},
              {"rssi", -52},
              {"bssid", "24:4b:fe:12:8a:01"},
              {"assignment", manual ? "static" : "dhcp"},
              {"ip", opt.host},
              {"station_ip", opt.host},
              {"mask", manual ? settings.value("mask", "") : "255.0.0.0"},
              {"gateway", manual ? settings.value("gateway", "") : ""},
              {"dns", manual ? settings.value("dns", "") : ""},
              {"mode", "station"},
              {"scanning", false},
              {"scan_error", ""},
              {"networks", networks},
              {"saved", json::array({{{"ssid", settings.value("ssid", "")}, {"password", settings.value("password", "")}}})},
              {"ap_active", true},
              {"ap_ssid", "vlmnx-" + settings.value("name", std::string())},
              {"ap_ip", "127.0.0.1"}};
    }
    if (s == "panel") return panelJson();
    if (s == "service")
      return {{"uptime_ms", std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - bootAt).count()},
              {"heap_free", 182344},
              {"maintenance", maintenance},
              {"alpaca", settings.value("alpaca", false)},
              {"alpaca_port", 11111},
              {"write_token", token}};
    if (s == "asiair") return asiairSection();
    if (s == "update") {
      // Loose forms: flags as 0/1 and the slot as its partition number.
      auto flag = [&](bool on) { return looseForms ? json(on ? 1 : 0) : json(on); };
      json u = {{"component_stream", flag(true)},
                {"signed_component_stream", flag(updateFaults.signedStream && !updateFaults.signedOnly)},
                {"signed_updates_required", flag(updateFaults.signedOnly)},
                {"bulk_supported", flag(true)},
                {"slot", slot},
                {"boot_result", bootResult},
                {"active", flag(upd.active)},
                {"phase", upd.phase}};
      // The requirement is left out when it does not hold (a missing member reads false).
      if (!looseForms && !updateFaults.signedOnly) u.erase("signed_updates_required");
      return u;
    }
    if (s == "diagnostics") {
      // The link counts as connected when the last sample was healthy. No command is sent for this
      // section.
      const bool healthy = view.value("healthy", false);
      return {{"link_commands", commandId},
              {"last_error", lastError},
              {"accessory_link",
               {{"connected", healthy}, {"fault", healthy ? "" : "NO_RESPONSE"}, {"successes", commandId}}}};
    }
    if (s == "debug") return debugSection();
    if (s == "status_led") return {{"auto_hide", settings.value("led_auto_hide", false)}, {"state", "on"}};
    if (s == "accessory_diagnostics") return {{"commands", commandId}, {"last_command", lastCommand}};
    return nullptr;
  }

  // The module's own rules for its settings; "" when they hold.
  // A configuration write (expected_module given) may also carry the chosen ASIAIR.
  std::string settingsError(const json& args) {  // mu held
    // Checks the members in turn and returns the first problem without changing any setting, so
    // settings.validate and settings.set share it. An empty object is an error.
    if (!args.is_object() || args.empty()) return "nothing to change";
    // Decides below whether the air_ texts may carry values.
    const bool configuration = args.contains("expected_module");
    // Shortest and longest length, both allowed, counted in bytes and not in characters.
    static const std::map<std::string, std::pair<size_t, size_t>> texts = {
        {"name", {1, 26}}, {"hostname", {1, 63}}, {"ssid", {0, 32}}, {"password", {0, 63}}, {"ap_password", {8, 63}},
        {"ip", {0, 15}},   {"mask", {0, 15}},     {"gateway", {0, 15}}, {"dns", {0, 15}}};
    // Lowest and highest value, both allowed.
    static const std::map<std::string, std::pair<int64_t, int64_t>> numbers = {
        {"air_brightness", {0, 4096}}, {"idle_minutes", {1, 1440}}, {"air_wheel_size", {5, 8}}};
    static const char* bools[] = {"manual_ip",    "alpaca",       "led_auto_hide",      "air_enabled",   "air_reconnect",
                                  "idle_enabled", "air_filter_enabled", "air_close_bias", "air_close_dark"};
    static const char* air[] = {"air_host", "air_mac", "air_name", "air_mdns", "air_firmware"};
    for (auto& [k, v] : args.items()) {
      // Names come from the caller and are repeated in the error text, so they are cut to 40
      // bytes.
      const std::string key = k.substr(0, 40);
      if (k == "expected_module" || k == "expected_panel") continue;
      if (auto t = texts.find(k); t != texts.end()) {
        if (!v.is_string()) return key + ": expected a string";
        auto n = v.get_ref<const std::string&>().size();
        if (n < t->second.first || n > t->second.second)
          return fmt::format("{}: length must be {}..{} bytes", key, t->second.first, t->second.second);
        continue;
      }
      if (auto r = numbers.find(k); r != numbers.end()) {
        // The type is tested first because intArg() alone would also take "30" or true. The extra
        // condition leaves 5, 7 and 8 as wheel sizes.
        auto n = v.is_number() ? intArg(args, k.c_str()) : std::nullopt;
        if (!n || *n < r->second.first || *n > r->second.second || (k == "air_wheel_size" && *n == 6))
          return key + ": out of range";
        continue;
      }
      if (std::find(std::begin(bools), std::end(bools), k) != std::end(bools)) {
        if (!v.is_boolean()) return key + ": expected a boolean";
        continue;
      }
      if (std::find(std::begin(air), std::end(air), k) != std::end(air)) {
        if (configuration) {
          if (!v.is_string()) return key + ": expected a string";
          if (v.get_ref<const std::string&>().size() > 63) return key + ": length must be 0..63 bytes";
          continue;
        }
        // Outside a configuration write these members may be sent back empty but cannot carry a
        // value; the select action fills them.
        if (!v.is_string() || !v.get_ref<const std::string&>().empty()) return key + ": set by selecting an ASIAIR";
        continue;
      }
      if (k == "air_slot_brightness") {
        // Eight whole numbers in 0..4096. 500.0 passes, 500.5 and "500" do not.
        if (!v.is_array() || v.size() != 8) return key + ": expected 8 values";
        for (auto& e : v)
          if (auto n = wholeNumber(e); !n || *n < 0 || *n > 4096) return key + ": out of range";
        continue;
      }
      if (k == "air_filter_order") continue;  // legacy member, still stored
      return "unknown setting " + key;
    }
    return "";
  }

  // The pair a configuration write was prepared for: this module, and the panel it is
  // attached to in the same boot and ownership as the module last saw it.
  std::string expectedError(const json& args) {  // mu held
    // Both expectations are optional: without them the write goes through unchecked. The module
    // identity has to match exactly, including case.
    if (auto it = args.find("expected_module"); it != args.end())
      if (!it->is_string() || it->get_ref<const std::string&>() != opt.identity) return "expected module mismatch";
    auto it = args.find("expected_panel");
    if (it == args.end()) return "";
    const json& want = *it;
    const std::string serial = view.value("serial", std::string());
    // Both sides must be whole numbers. A boot id the panel did not report is null in view and
    // therefore matches nothing, not even an expected null.
    auto same = [&](const char* key) {
      auto a = want.is_object() && want.contains(key) ? wholeNumber(want[key]) : std::nullopt;
      auto b = view.contains(key) ? wholeNumber(view[key]) : std::nullopt;
      return a && b && *a == *b;
    };
    // An empty serial in view counts as a mismatch, so a write prepared for a known panel is
    // refused until a sample brings the serial again.
    if (!want.is_object() || !want.contains("serial") || !want["serial"].is_string() || serial.empty() ||
        !sameIgnoringCase(want["serial"].get_ref<const std::string&>(), serial) || !same("boot_id") ||
        !same("ownership_epoch"))
      return "expected panel mismatch";
    return "";
  }

  json moduleCall(const std::string& op, const json& given) {
    // Anything but an object is treated as no arguments, so the member lookups below can rely on
    // an object.
    const json args = given.is_object() ? given : json::object();
    auto refused = [](const std::string& e) {
      json r = {{"ok", false}};
      // An empty refusal text gives an answer without an error member.
      if (!e.empty()) r["error"] = e;
      return r;
    };
    {
      std::lock_guard lk(mu);
      // update.status stays available so that a running update can be followed while everything
      // else is refused.
      if (refusal && op != "update.status") return refused(*refusal);
    }
    if (op == "state.read") {
      json out = {{"ok", true}};
      {
        std::lock_guard lk(mu);
        out["identity"] = opt.identity;
        out["version"] = opt.version;
        out["boot_id"] = bootHidden ? json(nullptr) : json(boot);
        out["product"] = "vlm-nx7-wifi";
        out["maintenance"] = maintenance;
      }
      // Without a list all sections are returned. An empty list returns just the members above,
      // and one unknown name refuses the whole call.
      std::vector<std::string> wanted(std::begin(kStateSections), std::end(kStateSections));
      if (args.contains("sections")) {
        if (!args["sections"].is_array()) return refused("sections must be a list");
        wanted.clear();
        for (auto& s : args["sections"]) {
          std::string name = s.is_string() ? s.get<std::string>() : std::string();
          if (std::find(std::begin(kStateSections), std::end(kStateSections), name) == std::end(kStateSections))
            return refused("unknown section " + name.substr(0, 40));
          wanted.push_back(name);
        }
      }
      // mu is free here because stateSection() locks for itself. The sections are therefore taken
      // one after another and may differ slightly in time.
      for (auto& s : wanted) out[s] = stateSection(s);
      return out;
    }
    if (op == "settings.read") {
      std::lock_guard lk(mu);
      return {{"ok", true},
              {"identity", opt.identity},
              {"station_password_required", !settings.value("password", std::string()).empty()},
              {"settings", publicSettings()}};
    }
    if (op == "settings.validate" || op == "settings.set") {
      // One lock spans the checks and the write, so the poll thread cannot store another panel's
      // view in between.
      std::lock_guard lk(mu);
      if (auto e = expectedError(args); !e.empty()) return refused(e);
      if (auto e = settingsError(args); !e.empty()) return refused(e);
      if (op == "settings.validate") {
        // exchange() disarms the switch, so only one validation triggers it. The validation itself
        // still succeeds; the restart follows shortly after the answer.
        if (std::exchange(restartAfterValidate, false)) restartDue = Clock::now() + kAnswerLeaves;
        return {{"ok", true}};
      }
      // The expectations describe the request and are not stored as settings.
      for (auto& [k, v] : args.items())
        if (k != "expected_module" && k != "expected_panel") settings[k] = v;
      note("settings", "module settings changed");
      return {{"ok", true}};
    }
    if (op == "ap_password.read") {
      std::lock_guard lk(mu);
      return {{"ok", true}, {"ap_password", settings.value("ap_password", "")}};
    }
    if (op == "wifi.scan") {
      std::unique_lock lk(mu);
      // wait_for() gives up mu while it waits, so other requests are served during the scan.
      // Stop() ends the wait early.
      if (scanTime.count() > 0) cv.wait_for(lk, scanTime, [&] { return stopping; });
      networks = json::array({{{"ssid", "Observatory"}, {"rssi", -52}, {"bssid", "24:4b:fe:12:8a:01"}, {"secure", true}},
                              {{"ssid", "Guest"}, {"rssi", -78}, {"bssid", "24:4b:fe:12:8a:02"}, {"secure", false}}});
      note("wifi", "scan");
      return {{"ok", true}, {"networks", networks}};
    }
    if (op == "asiair.action") return asiairAction(args);
    if (op == "debug.set") {
      auto it = args.find("enabled");
      if (it == args.end() || !it->is_boolean()) return refused("enabled must be a boolean");
      std::lock_guard lk(mu);
      const bool on = it->get<bool>();
      // Switching on while already recording keeps what is there.
      if (on && !recording) {
        // A new recording replaces the kept one.
        events.clear();
        summaries.clear();
        overwritten = 0;
      }
      // Must come before note(), which ignores events while recording is off.
      recording = on;
      if (on) note("debug", "recording started");
      return {{"ok", true}, {"debug", debugSection()}};
    }
    if (op == "debug.read") {
      std::lock_guard lk(mu);
      return {{"ok", true}, {"debug", debugSection()}, {"events", events.size()}};
    }
    if (op == "network.reset") {
      std::lock_guard lk(mu);
      settings["ssid"] = "";
      settings["password"] = "";
      settings["manual_ip"] = false;
      settings["ap_password"] = opt.apPassword;
      note("network", "reset");
      return {{"ok", true}};
    }
    if (op == "module.reset" || op == "module.restart") {
      // The lock ends with this block because restart() takes mu again.
      if (op == "module.reset") {
        std::lock_guard lk(mu);
        settings = defaultSettings();
      }
      // Takes effect at once with a new boot id and token, but the server keeps listening, so this
      // answer still reaches the client.
      restart();
      return {{"ok", true}};
    }
    if (op == "debug.export") return exportCall(args);
    if (op.starts_with("update.")) return updateCall(op, args);
    return refused("unknown operation " + op.substr(0, 40));
  }

  // ---- firmware updates ----
  // The module's verdict on a whole envelope; "" when it may be installed.
  std::string envelopeError(const Envelope& e, const std::string& format) {  // mu held
    // The required format is tested before the contents, so an unsigned envelope gets that answer
    // even if it is damaged as well.
    if (updateFaults.signedOnly && format != "components-v2") return "signed update required";
    if (!e.error.empty()) return e.error;
    if (updateFaults.refuseEnvelope) return "signature verification failed";
    return "";
  }

  // The restart that runs a committed module image; the answer leaves first.
  void commitModule(const std::string& version) {  // mu held
    // Only schedules the restart; restartStep() applies the version. The caller must notify cv
    // once it has released mu, otherwise a sleeping poll thread does not see pollNow.
    pendingVersion = version;
    restartDue = Clock::now() + kAnswerLeaves;
    pollNow = true;
  }

  json updateCall(const std::string& op, const json& args) {
    auto refused = [](const std::string& e) { return json{{"ok", false}, {"error", e}}; };
    // A strong reference for the length of the call, so the panel cannot go away before BindBulk()
    // or UnbindBulk().
    std::shared_ptr<Panel> bridge = mailboxPanel.lock();
    std::unique_lock lk(mu);
    // A missing session becomes -1, which no session number equals.
    auto sessionOf = [&]() { return intArg(args, "session").value_or(-1); };
    if (op == "update.begin") {
      auto size = intArg(args, "size");
      const std::string format = args.value("format", std::string());
      // The upper limit of 8388608 bytes is 8 MiB and is itself allowed.
      if (!size || *size <= 0 || *size > 8388608) return refused("invalid update size");
      if (format != "components-v1" && format != "components-v2") return refused("unsupported update format");
      if (updateFaults.signedOnly && format != "components-v2") return refused("signed update required");
      if (!bridge) return refused("no panel link for the update");
      auto ri = args.find("reinstall_esp");
      // Beginning again drops an unfinished session. Bytes still arriving for the old number are
      // ignored by bulkBytes().
      upd = UpdateRun{};
      // Lies in 1..0x7FFFFFFE: never 0, which means no session, and also positive as a signed
      // 32-bit number.
      upd.session = static_cast<uint32_t>(rng() % 0x7FFFFFFE) + 1;
      upd.size = size_t(*size);
      upd.format = format;
      upd.reinstall = ri != args.end() && ri->is_boolean() && ri->get<bool>();
      upd.phase = "Receiving";
      upd.active = true;
      // The flags are 0 for now, as the envelope has not arrived; update.finish fills them in.
      updates.push_back({"usb", format, 0, upd.reinstall ? "true" : "false", upd.size});
      note("update", fmt::format("session {} for {} bytes ({})", upd.session, upd.size, format));
      const uint32_t sid = upd.session;
      // Released before the panel is called, because bulkBytes() takes mu when the panel delivers
      // data.
      lk.unlock();
      bridge->BindBulk(sid);
      // Loose forms: the session number as a floating-point value.
      std::lock_guard again(mu);
      return {{"ok", true}, {"session", looseForms ? json(double(sid)) : json(sid)}};
    }
    if (op == "update.status") {
      // The verdict is reached by the first status request after validAt; no thread works on it.
      // Earlier requests still see "Validating".
      if (upd.phase == "Validating" && Clock::now() >= upd.validAt) {
        if (auto e = envelopeError(upd.env, upd.format); !e.empty()) {
          upd.phase = "Failed";
          upd.error = e;
          upd.active = false;
        } else if (!upd.reinstall && upd.env.flags == 2 && upd.env.moduleVersion == opt.version) {
          // Reached only for an envelope with nothing but a module image of the running version.
          // With a panel image beside it, or with reinstall asked for, the session goes on to the
          // commit.
          upd.phase = "Already current";
          upd.espResult = "Already current";
          upd.active = false;
        } else {
          upd.phase = "Validated; awaiting commit";
        }
      }
      json r = {{"phase", upd.phase}, {"active", upd.active}};
      // ok appears only in the failed case, as false; other status answers go without it. The
      // error stays readable until the session is replaced or aborted.
      if (!upd.error.empty()) r["error"] = upd.error, r["ok"] = false;
      if (!upd.espResult.empty()) r["esp_result"] = upd.espResult;
      if (upd.session) r["session"] = upd.session;
      return r;
    }
    // Status is answered above without a session number; abort, finish and commit must name the
    // open one.
    if (upd.session == 0 || sessionOf() != int64_t(upd.session)) return refused("no module update session is open");
    if (op == "update.abort") {
      // Cleared before the stream is unbound, so bytes arriving in between find no session and are
      // dropped.
      upd = UpdateRun{};
      lk.unlock();
      if (bridge) bridge->UnbindBulk();
      return {{"ok", true}};
    }
    if (op == "update.finish") {
      if (upd.phase != "Receiving") return refused("the update is not receiving");
      // With 1000 bytes announced and 900 received, the answer is "incomplete image (900 of 1000
      // bytes)" and the session goes on receiving.
      if (upd.data.size() != upd.size)
        return refused(fmt::format("incomplete image ({} of {} bytes)", upd.data.size(), upd.size));
      // A bad envelope does not fail this call. Its error is kept in env and shows up through
      // update.status after the validation time.
      upd.env = checkEnvelope(upd.data, upd.format);
      if (!upd.updatesNoted && !updates.empty()) updates.back().flags = upd.env.flags, upd.updatesNoted = true;
      upd.phase = "Validating";
      upd.validAt = Clock::now() + 300ms;
      lk.unlock();
      if (bridge) bridge->UnbindBulk();
      return {{"ok", true}};
    }
    if (op == "update.commit") {
      if (!confirmed(args)) return refused("confirmation required");
      if (upd.phase != "Validated; awaiting commit") return refused("nothing validated to commit");
      // Copied out first, because the next statement clears the session that holds it.
      const std::string version = upd.env.moduleVersion;
      upd = UpdateRun{};
      note("update", "commit " + version);
      commitModule(version);
      lk.unlock();
      cv.notify_all();
      return {{"ok", true}};
    }
    return refused("unknown operation " + op.substr(0, 40));
  }

  // Bytes of the bulk stream, as the panel passes them on.
  bool bulkBytes(uint32_t session, std::string_view bytes) {
    // Called by the panel's bulk sink. false is returned for the stall fault alone; bytes of
    // another session, or outside the receiving phase, are dropped and count as taken.
    std::lock_guard lk(mu);
    if (session != upd.session || upd.phase != "Receiving") return true;  // not ours: dropped
    if (updateFaults.stallAfter && upd.data.size() >= updateFaults.stallAfter) return false;
    // Tested before appending, so data does not grow beyond the announced size. With 1000
    // announced and 990 received, a piece of 20 bytes fails the session.
    if (upd.data.size() + bytes.size() > upd.size) {
      upd.phase = "Failed";
      upd.error = "more data than announced";
      upd.active = false;
      return true;
    }
    upd.data.append(bytes);
    return true;
  }

  // POST /api/update: the whole envelope in one request; both boards as selected.
  json httpUpdate(const std::string& body, const std::string& format, const std::string& reinstall, int& status) {
    std::shared_ptr<Panel> p;
    // Fetched before mu is locked, since currentLink() takes it too.
    if (auto l = currentLink()) p = l->panel();
    std::unique_lock lk(mu);
    Envelope e = checkEnvelope(body, format);
    // Recorded before the verdict, so that Updates() also shows uploads that were refused.
    updates.push_back({"http", format, e.flags, reinstall, body.size()});
    note("update", fmt::format("{} bytes ({})", body.size(), format));
    if (auto err = envelopeError(e, format); !err.empty()) {
      status = 422;
      return {{"ok", false}, {"error", err}};
    }
    if (updateFaults.failWithoutReason) {
      // A refusal with status 200 and no error text, for testing how a client copes with that.
      status = 200;
      return {{"ok", false}};
    }
    status = 200;
    json up = {{"bytes", body.size()}, {"format", format}, {"reinstall", reinstall}};
    // "true" forces both images, "nx7" only the panel's and "esp" only the module's. Otherwise an
    // image of the running version is skipped as "Already current".
    const bool again = reinstall == "true";
    if (e.flags & 1) {
      const std::string running = p ? p->State().version : "";
      if (!p) {
        up["nx7_result"] = "Panel not reachable";
      } else if (e.panelVersion == running && !again && reinstall != "nx7") {
        up["nx7_result"] = "Already current";
      } else {
        up["nx7_result"] = "Installed; restarting";
      }
    } else {
      up["nx7_result"] = "Not selected";
    }
    // Decided under the lock but carried out after it, because the panel must not be restarted
    // with mu held.
    bool restartPanel = (e.flags & 1) && p && up["nx7_result"] == "Installed; restarting";
    if (e.flags & 2) {
      if (e.moduleVersion == opt.version && !again && reinstall != "esp") {
        up["esp_result"] = "Already current";
      } else {
        up["esp_result"] = "Validated; restarting";
        // Only schedules the restart, so the answer still leaves through this server.
        commitModule(e.moduleVersion);
      }
    } else {
      up["esp_result"] = "Not selected";
    }
    lk.unlock();
    cv.notify_all();
    if (restartPanel) {
      auto st = p->State();
      // The board is kept and only the version changes; the panel then restarts with the new one.
      p->SetIdentity(st.board, e.panelVersion);
      p->Restart();
    }
    return {{"ok", true}, {"update", up}};
  }

  json asiairAction(const json& args) {
    auto refused = [](std::string e) { return json{{"ok", false}, {"error", std::move(e)}}; };
    const std::string action = args.value("action", std::string());
    std::lock_guard lk(mu);
    // Brings a search that has run its time to an end first, so it does not block a new scan or
    // hide its devices from a select.
    advanceAir();
    if (action == "scan" || action == "deep_scan") {
      if (air.scanning) return refused("a scan is already running");
      air.finished = false;
      air.done = 0;
      air.devices = json::array();
      air.scanning = true;
      air.deep = action == "deep_scan";
      // A new number makes selections from an earlier list fail.
      air.scanId = ++scanSeq;
      air.scanAt = Clock::now();
      air.total = air.deep ? 3 : 2;
      air.phase = air.deep ? "Checking addresses" : "Searching for devices";
      airEvent(air.deep ? "deep scan started" : "scan started");
      return {{"ok", true}, {"scan_id", air.scanId}};
    }
    if (action == "cancel_scan") {
      // Cancelling with no scan running succeeds and keeps the last result.
      if (!air.scanning) return {{"ok", true}};
      air.scanning = false;
      air.finished = true;
      air.phase = "Scan cancelled";
      return {{"ok", true}};
    }
    if (action == "address") {
      auto ip = args.value("value", std::string());
      if (ip.empty() || ip.size() > 64) return refused("enter an address");
      // A known, identified device is listed with its details. Any other address becomes an
      // unverified entry without a MAC address, which select cannot choose. scanId stays as it
      // was.
      for (auto& d : kAirDevices(true)) {
        if (d["ip"] == ip && d["status"] != "unverified") {
          air.devices = json::array({d});
          air.finished = true;
          air.phase = "Idle";
          return {{"ok", true}};
        }
      }
      air.devices = json::array({{{"name", ""}, {"ip", ip}, {"mac", ""}, {"firmware", ""}, {"status", "unverified"}}});
      air.finished = true;
      air.phase = "Idle";
      return {{"ok", true}};
    }
    if (action == "select") {
      auto mac = args.value("mac", std::string());
      // A missing scan_id reads as -1 and never matches.
      if (intArg(args, "scan_id").value_or(-1) != int64_t(air.scanId)) return refused("the scan has changed; scan again");
      for (auto& d : air.devices) {
        // An empty MAC address matches nothing, so unverified entries cannot be picked by leaving
        // it out.
        if (d["mac"] != mac || mac.empty()) continue;
        if (d["status"] == "busy") return refused("this ASIAIR is busy");
        if (d["status"] != "verified") return refused("this device could not be verified as an ASIAIR");
        // Writes the settings directly, past settingsError(), which lets plain settings.set calls
        // send these members only when empty.
        settings["air_host"] = d["ip"];
        settings["air_mac"] = d["mac"];
        settings["air_name"] = d["name"];
        settings["air_mdns"] = "asiair.local";
        settings["air_firmware"] = d["firmware"];
        air.connection = "Connecting";
        air.connectAt = Clock::now();
        airEvent("selected " + d["name"].get<std::string>());
        return {{"ok", true}};
      }
      return refused("no such device in the last scan");
    }
    if (action == "connect") {
      if (settings.value("air_host", std::string()).empty()) return refused("no ASIAIR saved");
      air.connection = "Connecting";
      air.connectAt = Clock::now();
      return {{"ok", true}};
    }
    if (action == "disconnect") {
      air.connection = "Disconnected";
      airEvent("disconnected");
      return {{"ok", true}};
    }
    return refused("unknown ASIAIR action " + action.substr(0, 40));
  }

  // An export goes from begin through pages to end. A page needs the id that begin returned, and a
  // second begin makes the earlier id invalid.
  json exportCall(const json& args) {
    auto refused = [](std::string e) { return json{{"ok", false}, {"error", std::move(e)}}; };
    auto action = args.value("action", std::string());
    std::lock_guard lk(mu);
    if (action == "begin") {
      exportId = exportId + 1;
      exportOpen = exportId;
      // The fault announces 1001 events more than are kept; the pages still deliver the real ones.
      json capture = {{"event_count", exportFault == ExportFault::TooManyEvents ? events.size() + 1001 : events.size()},
                      {"sample_count", summaries.size()},
                      {"recording", recording},
                      {"events_overwritten", overwritten}};
      json id = exportFault == ExportFault::NoExportId ? json(0) : json(exportId);
      return {{"ok", true}, {"export_id", id}, {"capture", capture}};
    }
    if (action == "end") {
      // Counts each end call, including one without an open export.
      ++exportsEnded;
      exportOpen = 0;
      return {{"ok", true}};
    }
    if (action == "page") {
      // The second test is needed because a missing id and a closed export are both 0 and would
      // otherwise match.
      if (intArg(args, "export_id").value_or(0) != int64_t(exportOpen) || exportOpen == 0)
        return refused("no such export");
      auto kind = args.value("kind", std::string());
      if (kind != "events" && kind != "summaries") return refused("unknown export kind");
      const auto& source = kind == "events" ? events : summaries;
      // A negative offset starts at 0; one beyond the end gives an empty last page.
      auto offset = static_cast<size_t>(std::max<int64_t>(0, intArg(args, "offset").value_or(0)));
      json items = json::array();
      // At most 16 items per page. 40 events come as 16, 16 and 8 at offsets 0, 16 and 32, with
      // done set on the third.
      for (size_t i = offset; i < source.size() && items.size() < 16; ++i) items.push_back(source[i]);
      size_t next = offset + items.size();
      // Computed from the true cursor, before the fault below may move it.
      const bool done = next >= source.size();
      // A module that miscounts its cursor skips an item in what it reports.
      if (exportFault == ExportFault::BadCursor && !items.empty()) ++next;
      return {{"ok", true}, {"items", items}, {"next", next}, {"done", done}};
    }
    return refused("unknown export action");
  }

  // The full set of settings a module starts with; module.reset returns to it, including the
  // passwords.
  json defaultSettings() const {
    return {{"name", opt.name},          {"hostname", opt.hostname},
            {"alpaca", true},            {"ssid", opt.ssid},
            {"password", "clear-skies"}, {"ap_password", opt.apPassword},
            {"ip", ""},                  {"mask", ""},
            {"gateway", ""},             {"dns", ""},
            {"manual_ip", false},        {"led_auto_hide", false},
            {"air_enabled", false},      {"air_reconnect", true},
            {"air_brightness", 500},     {"air_filter_enabled", false},
            {"air_wheel_size", 5},       {"air_slot_brightness", json::array({500, 500, 500, 500, 500, 500, 500, 500})},
            {"air_close_bias", true},    {"air_close_dark", true},
            {"idle_enabled", false},     {"idle_minutes", 30},
            {"air_host", ""},            {"air_mac", ""},
            {"air_name", ""},            {"air_mdns", ""},
            {"air_firmware", ""}};
  }

  // Every number as a floating-point number and every flag as 0 or 1, the way another
  // module implementation may write them.
  static json loosened(const json& v) {
    // Walks through objects and lists and returns a converted copy: 7 becomes 7.0 and true becomes
    // 1, while strings and null stay. Integers above 2^53 may lose their last digits as doubles.
    if (v.is_object()) {
      json out = json::object();
      for (const auto& [k, x] : v.items()) out[k] = loosened(x);
      return out;
    }
    if (v.is_array()) {
      json out = json::array();
      for (const auto& x : v) out.push_back(loosened(x));
      return out;
    }
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number()) return v.get<double>();
    return v;
  }

  // A state in other forms, with members the program has no use for in types of their own.
  static json loosenedState(const json& state) {
    // The general conversion runs first, so the special values set below keep their odd types.
    json s = loosened(state);
    s["settings"]["hostname"] = 0;
    s["network"]["ip"] = json::array({s["network"]["ip"]});
    s["presets"] = false;
    json& p = s["panel"];
    p["cover"] = "closed";
    p["command_id"] = UINT64_MAX;
    p["last_result"] = 0;
    p["age_ms"] = "180";
    p["sample_ms"] = 1e300;  // beyond any integer
    return s;
  }

  json loosenedJob(const json& job) const {
    // Reads looseForms without locking, so the caller must hold mu.
    if (!looseForms) return job;
    json j = loosened(job);
    j["operation"] = 7;
    return j;
  }

  // A module call's answer bytes, with the switched-on malformation.
  std::string callText(const std::string& op, const json& args) {
    // Common exit for HTTP and mailbox calls. The switch is copied under the lock, which is
    // released again because moduleCall() takes mu itself.
    Malformed m;
    {
      std::lock_guard lk(mu);
      m = malformed;
    }
    // The first two malformations answer without running the operation. NoOk runs it and then
    // removes the member, so its effects do take place.
    if (m == Malformed::NotJson) return "<html>500</html>";
    if (m == Malformed::NotObject) return "[true]";
    json reply = moduleCall(op, args);
    if (m == Malformed::NoOk) reply.erase("ok");
    bool loose = false;
    {
      std::lock_guard lk(mu);
      loose = looseForms;
    }
    // Only the top-level ok changes its form here; moduleCall() loosens a few members itself.
    if (loose && reply.contains("ok") && reply["ok"].is_boolean()) reply["ok"] = reply["ok"].get<bool>() ? 1 : 0;
    return reply.dump();
  }

  // An immediate restart as far as clients can tell: new boot id, new token and no job. Unlike
  // restartStep(), it leaves the server listening and does not touch the version or the link.
  void restart() {
    {
      std::lock_guard lk(mu);
      newBoot();
      job = Job{};
      jobQueued = false;
      note("module", "restarted");
    }
    cv.notify_all();
  }

  // ---- HTTP ----
  // Silence and delay come before every answer.
  void gate() {
    // Runs on a pool thread ahead of the route. Each request held here keeps one of the six
    // threads, and the delay begins only once the hold is over.
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return stopping || silence != Silence::Hang || offline; });
    if (delay.count() > 0) cv.wait_for(lk, delay, [&] { return stopping; });
  }

  static void send(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
  }

  // A POST needs the current token; false when it was answered already.
  bool authorised(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(mu);
    // The token must match exactly; a missing header reads as empty and fails. The one-time
    // refusal is used up by this check even if the token was wrong anyway.
    bool ok = !refuse403 && req.get_header_value("X-NX7-Token") == token;
    refuse403 = false;
    if (!ok) {
      res.status = 403;
      res.set_content(R"({"ok":false,"error":"invalid token"})", "application/json");
    }
    return ok;
  }

  // true means that the 404 is already written and the handler has to return. Handlers test it
  // before authorised(), so an old-firmware answer does not use up a one-time refusal.
  bool v2Missing(httplib::Response& res) {
    std::lock_guard lk(mu);
    if (!oldFirmware) return false;
    res.status = 404;
    res.set_content("not found", "text/plain");
    return true;
  }

  // Built from the last sample without asking the panel, so it answers quickly even while the
  // panel is silent.
  std::string stateBody() {
    json s;
    std::lock_guard lk(mu);
    s["ok"] = true;
    s["token"] = token;
    s["version"] = opt.version;
    s["product"] = "vlm-nx7-wifi";
    s["identity"] = opt.identity;
    s["boot_id"] = boot;
    s["maintenance"] = maintenance;
    s["settings"] = {{"name", settings.value("name", "")},
                     {"hostname", settings.value("hostname", "")},
                     {"alpaca", settings.value("alpaca", false)}};
    s["network"] = {{"connected", true}, {"ip", opt.host}, {"ssid", settings.value("ssid", "")}};
    s["panel"] = panelJson();
    // The JSON library cannot write a bare nan, so null marks the place and the finished text is
    // patched.
    if (nan) s["panel"]["temperature"] = nullptr;  // written as nan below
    s["presets"] = presetView;
    if (looseForms) s = loosenedState(s);
    std::string out = s.dump();
    // The module's firmware writes a NaN reading as a bare nan.
    if (nan) {
      // 18 is the length of the searched text, "temperature":null with its quotes. The search
      // relies on dump() writing no spaces.
      auto at = out.find("\"temperature\":null");
      if (at != std::string::npos) out.replace(at, 18, "\"temperature\":nan");
    }
    return out;
  }

  json schema() {
    // Asks the panel before locking. If the command fails or a field is missing, the range falls
    // back to 0..4096.
    auto caps = ask("GCAP", 1500ms, false);
    int64_t lo = 0, hi = 4096;
    if (caps.ok()) {
      lo = number(field(caps.text, "brightness_min")).value_or(0);
      hi = number(field(caps.text, "brightness_max")).value_or(4096);
    }
    json fields = json::array();
    for (auto& s : kPanelSettings) fields.push_back({{"key", s.key}, {"get", s.get}, {"min", s.lo}, {"max", s.hi}});
    json out = {{"version", 2},
                {"brightness_min", lo},
                {"brightness_max", hi},
                {"calibration_cancellable", false},
                {"queries", json::array({"state", "presets", "operations"})},
                {"fields", fields}};
    std::lock_guard lk(mu);
    if (!looseForms) return out;
    // Converts everything first and then breaks two details on purpose: the queries become objects
    // and one minimum becomes a fraction.
    out = loosened(out);
    out["queries"] = json::array({{{"name", "state"}}});
    if (!out["fields"].empty()) out["fields"][0]["min"] = 0.5;
    return out;
  }

  void routes(httplib::Server& s) {
    s.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
      gate();
      // Unhandled lets the normal routing go on after the wait.
      return httplib::Server::HandlerResponse::Unhandled;
    });
    s.Get("/api/state", [this](const httplib::Request&, httplib::Response& res) {
      bool hold = false;
      {
        std::lock_guard lk(mu);
        ++stateReads;
        // exchange() takes the switch, so only one request is held even if several arrive
        // together.
        hold = std::exchange(holdNextState, false);
      }
      // Built before the hold: a released answer shows the state from before the wait, however
      // much has changed since.
      std::string body = stateBody();
      if (hold) {
        std::unique_lock lk(mu);
        // Tells WaitStateHeld() that the answer is waiting. ReleaseState() clears it and lets the
        // answer go.
        stateHeld = true;
        cv.notify_all();
        cv.wait(lk, [&] { return stopping || !stateHeld; });
      }
      res.set_content(std::move(body), "application/json");
    });
    s.Get("/api/v2/schema", [this](const httplib::Request&, httplib::Response& res) {
      if (!v2Missing(res)) send(res, 200, schema());
    });
    s.Get("/api/v2/presets", [this](const httplib::Request&, httplib::Response& res) {
      if (v2Missing(res)) return;
      json p = presets();
      std::lock_guard lk(mu);
      send(res, 200, looseForms ? loosened(p) : p);
    });
    s.Get("/api/v2/operations", [this](const httplib::Request&, httplib::Response& res) {
      if (v2Missing(res)) return;
      std::lock_guard lk(mu);
      Job j = job;
      // Without a job the answer still names the current boot, so a client can tell that a restart
      // has taken its job.
      if (j.id == 0) j.boot = boot;
      send(res, 200, loosenedJob(j.toJson()));
    });
    s.Post("/api/v2/operations", [this](const httplib::Request& req, httplib::Response& res) {
      if (v2Missing(res) || !authorised(req, res)) return;
      // With exceptions switched off, bad JSON yields a discarded value, which is not an object
      // and is refused below.
      json body = json::parse(req.body, nullptr, false);
      if (!body.is_object() || !body.contains("operation") || !body["operation"].is_string())
        return send(res, 400, {{"ok", false}, {"error", "operation missing"}});
      // Must match the operations in runOperation(). Names not listed are refused here, before a
      // job is created.
      static const char* kOps[] = {"settings.read",     "settings.set",    "asiair.pulse",      "asiair.preset",
                                   "panel.reset",       "calibration.auto", "calibration.manual", "panel.restart",
                                   "diagnostics.read", "motor.diagnostics", "backup.save",       "backup.read",
                                   "presets.set"};
      auto op = body["operation"].get<std::string>();
      if (std::find(std::begin(kOps), std::end(kOps), op) == std::end(kOps))
        return send(res, 400, {{"ok", false}, {"error", "unknown operation " + op.substr(0, 40)}});
      std::unique_lock lk(mu);
      // One job at a time: a second request gets a 409 until the first has ended or a restart has
      // removed it.
      if (job.id != 0 && job.state == "Running")
        return send(res, 409, {{"ok", false}, {"error", fmt::format("busy: operation {} is running", job.id)}});
      job = Job{};
      job.id = nextJob++;
      job.boot = boot;
      job.requestId = body.value("request_id", std::string());
      job.state = "Running";
      job.operation = op;
      job.cancellable = op == "calibration.auto";
      job.args = body;
      jobQueued = true;
      // Built while mu is held, so the answer shows the job as accepted even if the runner
      // finishes it before the bytes leave.
      json accepted = loosenedJob(job.toJson());
      lk.unlock();
      cv.notify_all();
      send(res, 200, accepted);
    });
    s.Post("/api/panel", [this](const httplib::Request& req, httplib::Response& res) {
      if (!authorised(req, res)) return;
      json body = json::parse(req.body, nullptr, false);
      if (!body.is_object() || !body.contains("action") || !body["action"].is_string())
        return send(res, 400, {{"ok", false}, {"error", "action missing"}});
      std::optional<std::string> refuse;
      {
        std::lock_guard lk(mu);
        refuse = refusal;
        // Recorded even when the action is refused, so the state shows the last one requested.
        action = body["action"].get<std::string>();
        note("action", action);
      }
      // Runs without mu and may take long, for example while "on" closes the cover; the other
      // requests go on meanwhile.
      auto err = refuse ? refuse : panelAction(body);
      {
        std::lock_guard lk(mu);
        // An empty text after success, so the state does not keep showing an old error.
        lastError = err.value_or("");
        pollNow = true;
      }
      cv.notify_all();
      if (err) return send(res, 409, {{"ok", false}, {"error", *err}});
      send(res, 200, {{"ok", true}});
    });
    s.Post("/api/v2/module", [this](const httplib::Request& req, httplib::Response& res) {
      if (v2Missing(res) || !authorised(req, res)) return;
      json body = json::parse(req.body, nullptr, false);
      if (!body.is_object() || !body.contains("operation") || !body["operation"].is_string())
        return send(res, 400, {{"ok", false}, {"error", "operation missing"}});
      json args = body.value("args", json::object());
      // A refused call also has status 200; the client has to look at ok in the body.
      res.status = 200;
      res.set_content(callText(body["operation"].get<std::string>(), args), "application/json");
    });
    s.Post("/api/update", [this](const httplib::Request& req, httplib::Response& res) {
      if (!authorised(req, res)) return;
      auto format = req.get_header_value("X-NX7-Format");
      if (format != "components-v1" && format != "components-v2")
        return send(res, 400, {{"ok", false}, {"error", "unsupported update format"}});
      if (req.body.empty()) return send(res, 400, {{"ok", false}, {"error", "empty update image"}});
      {
        std::lock_guard lk(mu);
        // The lock covers just this test, since httpUpdate() takes mu itself.
        if (refusal) return send(res, 409, {{"ok", false}, {"error", *refusal}});
      }
      int status = 200;
      json answer = httpUpdate(req.body, format, req.get_header_value("X-NX7-Reinstall"), status);
      send(res, status, answer);
    });
  }

  // Replaces server and port, so it runs under serveMu when called from listen(). Start() calls it
  // before any other thread exists.
  core::Result<> serve(int wantPort) {
    auto s = std::make_unique<httplib::Server>();
    s->set_keep_alive_timeout(2);
    // Without it a small answer written in pieces waits for the client's delayed ACK.
    s->set_tcp_nodelay(true);
    // A module serves a handful of clients, never one thread per processor.
    s->new_task_queue = [] { return new HttpPool(kHttpThreads, "sim-module-http"); };
    routes(*s);
    // Port 0 lets the system choose one. For a fixed port a failed bind becomes -1 and is reported
    // as an error.
    int p = wantPort == 0 ? s->bind_to_any_port(opt.host) : (s->bind_to_port(opt.host, wantPort) ? wantPort : -1);
    if (p <= 0) return core::fail(fmt::format("cannot listen on {}:{}", opt.host, wantPort));
    port = p;
    server = std::move(s);
    // The thread uses a plain pointer, which holds because unserve() joins it before the server is
    // destroyed.
    serverThread = std::jthread([srv = server.get()] {
      nameThread("sim-module");
      srv->listen_after_bind();
    });
    // Waits up to about 5 s in steps of 1 ms, so that a client can connect as soon as serve()
    // returns.
    for (int i = 0; i < 5000 && !server->is_running(); ++i) std::this_thread::sleep_for(1ms);
    if (!server->is_running()) return core::fail("the simulated module did not start");
    return {};
  }

  void unserve() {
    // The order matters: stop() ends the accept loop, the join waits for it, and only then may the
    // server go. Nothing happens if no server is running.
    if (server) server->stop();
    if (serverThread.joinable()) serverThread.join();
    server.reset();
  }
};

core::Result<std::unique_ptr<Module>> Module::Start(std::shared_ptr<Panel> panel, ModuleOptions o) {
  std::unique_ptr<Module> m(new Module());
  m->impl_ = std::make_shared<Impl>();
  auto& i = *m->impl_;
  i.opt = o;
  i.newBoot();
  i.settings = i.defaultSettings();
  i.link = std::make_shared<PanelLink>(std::move(panel), o.wire);
  // Sampled before the server starts, so the first state request already finds a filled view.
  i.sample();
  // If the port cannot be bound, the worker threads have not started yet; Stop() cleans up what
  // serve() left behind.
  if (auto r = i.serve(o.port); !r) {
    m->Stop();
    return std::unexpected(r.error());
  }
  m->port_ = i.port;
  i.poller = std::jthread([&i](std::stop_token st) {
    nameThread("sim-module-poll");
    i.pollLoop(st);
  });
  i.runner = std::jthread([&i](std::stop_token st) {
    nameThread("sim-module-run");
    i.runLoop(st);
  });
  return m;
}

Module::~Module() { Stop(); }

// Can be called more than once, as the destructor calls it again. The waits have to end first: cv
// is signalled and the link interrupted before anything is joined, because the threads may be
// waiting on either.
void Module::Stop() {
  if (!impl_) return;
  auto& i = *impl_;
  std::shared_ptr<PanelLink> link;
  {
    std::lock_guard lk(i.mu);
    i.stopping = true;
    link = i.link;
  }
  i.cv.notify_all();
  if (link) link->Interrupt();
  if (auto p = i.mailboxPanel.lock()) {
    // Takes the module's handlers out of the panel, so that no new mailbox request arrives during
    // the shutdown.
    p->SetModuleHandler({});
    p->SetBulkSink({});
  }
  {
    // Keeps out a listen() on the poll thread. As stopping is already set, a later listen() does
    // not start the server again.
    std::lock_guard g(i.serveMu);
    i.unserve();
  }
  if (i.poller.joinable()) {
    i.poller.request_stop();
    i.poller.join();
  }
  if (i.runner.joinable()) {
    i.runner.request_stop();
    i.runner.join();
  }
}

std::string Module::address() const { return fmt::format("{}:{}", impl_->opt.host, port_); }
std::string Module::url() const { return "http://" + address(); }

// Changes only the panel the commands go to; the mailbox stays with the panel it was installed on
// until InstallMailbox() is called again.
void Module::AttachPanel(std::shared_ptr<Panel> panel, ModuleWire wire) {
  auto link = std::make_shared<PanelLink>(std::move(panel), wire);
  std::shared_ptr<PanelLink> old;
  {
    std::lock_guard lk(impl_->mu);
    // old is declared outside the locked block, so a link that ends here is destroyed after mu has
    // been released.
    old = std::exchange(impl_->link, link);
    // Emptied so that sample() does not present the previous panel's values as the last known ones
    // if the new panel stays silent.
    impl_->view = json::object();
    impl_->presetView = nullptr;
    impl_->pollNow = true;
  }
  impl_->cv.notify_all();
  // The old link ends once its last exchange does.
}

std::shared_ptr<Panel> Module::panel() {
  auto l = impl_->currentLink();
  return l ? l->panel() : nullptr;
}

// Connects the current panel's mailbox with this module and needs a panel to be attached. The
// handlers hold weak references, so the panel does not keep Impl alive and a late call finds it
// gone.
void Module::InstallMailbox() {
  std::weak_ptr<Impl> weak = impl_;
  auto p = panel();
  {
    std::lock_guard lk(impl_->mu);
    impl_->mailboxPanel = p;
  }
  p->SetBulkSink([weak](uint32_t session, std::string_view bytes) {
    auto i = weak.lock();
    // Once the module is gone, bytes count as taken, so the sender is not held up.
    return !i || i->bulkBytes(session, bytes);
  });
  p->SetModuleHandler([weak](const std::string& request) -> std::optional<std::string> {
    auto i = weak.lock();
    if (!i || i->offNetwork()) return std::nullopt;  // restarting: nobody answers
    json req = json::parse(request, nullptr, false);
    if (!req.is_object() || !req.contains("operation") || !req["operation"].is_string())
      return json{{"ok", false}, {"error", "invalid request"}}.dump();
    return i->callText(req["operation"].get<std::string>(), req.value("args", json::object()));
  });
}

// Makes the same call as the mailbox without going through the panel. Off the network the answer
// is an empty string, where the mailbox handler gives no value.
std::string Module::Call(const std::string& request) {
  if (impl_->offNetwork()) return {};
  json req = json::parse(request, nullptr, false);
  if (!req.is_object() || !req.contains("operation") || !req["operation"].is_string())
    return json{{"ok", false}, {"error", "invalid request"}}.dump();
  return impl_->callText(req["operation"].get<std::string>(), req.value("args", json::object()));
}

std::string Module::token() {
  std::lock_guard lk(impl_->mu);
  return impl_->token;
}

uint32_t Module::bootId() {
  std::lock_guard lk(impl_->mu);
  return impl_->boot;
}

// Works in both directions: leaving Hang releases the requests held in gate(), and listen() closes
// or reopens the port for Down. Ignored after Stop().
void Module::SetSilence(Silence s) {
  auto& i = *impl_;
  {
    std::lock_guard lk(i.mu);
    if (i.stopping) return;
    i.silence = s;
  }
  i.cv.notify_all();
  i.listen();
}

// Applies to requests that reach gate() from now on; one already waiting keeps its old delay.
void Module::SetDelay(std::chrono::milliseconds d) {
  std::lock_guard lk(impl_->mu);
  impl_->delay = d;
}

void Module::Restart() { impl_->restart(); }

void Module::RefuseNextPost() {
  std::lock_guard lk(impl_->mu);
  impl_->refuse403 = true;
}

void Module::SetNanTemperature(bool on) {
  std::lock_guard lk(impl_->mu);
  impl_->nan = on;
  // Wakes nobody by itself; the poll thread samples at once when its sleep next checks the flag.
  impl_->pollNow = true;
}

void Module::SetLooseForms(bool on) {
  std::lock_guard lk(impl_->mu);
  impl_->looseForms = on;
}

void Module::SetOldFirmware(bool on) {
  std::lock_guard lk(impl_->mu);
  impl_->oldFirmware = on;
}

void Module::SetNextJobOutcomeUnknown() {
  std::lock_guard lk(impl_->mu);
  impl_->unknownNext = true;
}

// Switching it off has to notify, because a queued job waits in runLoop() for exactly this change.
void Module::SetJobsNeverEnd(bool on) {
  {
    std::lock_guard lk(impl_->mu);
    impl_->neverEnd = on;
  }
  impl_->cv.notify_all();
}

// No value lifts the refusal.
void Module::SetRefusal(std::optional<std::string> error) {
  std::lock_guard lk(impl_->mu);
  impl_->refusal = std::move(error);
}

void Module::SetMaintenance(bool on) {
  std::lock_guard lk(impl_->mu);
  impl_->maintenance = on;
}

void Module::HoldNextState() {
  std::lock_guard lk(impl_->mu);
  impl_->holdNextState = true;
}

bool Module::WaitStateHeld(std::chrono::milliseconds limit) {
  std::unique_lock lk(impl_->mu);
  // The wait also ends when the module stops, so stateHeld is tested again: true is returned only
  // if an answer is really being held.
  return impl_->cv.wait_for(lk, limit, [&] { return impl_->stateHeld || impl_->stopping; }) && impl_->stateHeld;
}

void Module::ReleaseState() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->stateHeld = false;
  }
  impl_->cv.notify_all();
}

// Counts GET requests for /api/state that got past gate(); a state.read call is not included.
uint64_t Module::StateReads() {
  std::lock_guard lk(impl_->mu);
  return impl_->stateReads;
}

void Module::SetScanTime(std::chrono::milliseconds d) {
  std::lock_guard lk(impl_->mu);
  impl_->scanTime = d;
}

}  // namespace nx7::sim

namespace nx7::sim {

void Module::RestartAfterNextValidate(bool on) {
  std::lock_guard lk(impl_->mu);
  impl_->restartAfterValidate = on;
}

// Turns false when the next successful settings.validate has used the switch, so a test can see
// that the restart was triggered.
bool Module::RestartAfterValidateArmed() {
  std::lock_guard lk(impl_->mu);
  return impl_->restartAfterValidate;
}

bool Module::OffNetwork() { return impl_->offNetwork(); }

// The faults are read at the moment each one matters, some at begin, some at the verdict and many
// in restartStep(). They have to stay set until the restart they are meant for.
void Module::SetUpdateFaults(UpdateFaults f) {
  std::lock_guard lk(impl_->mu);
  impl_->updateFaults = std::move(f);
}

// Returns a copy, so the caller can go through it while further updates arrive.
std::vector<UpdateSeen> Module::Updates() {
  std::lock_guard lk(impl_->mu);
  return impl_->updates;
}

std::string Module::version() {
  std::lock_guard lk(impl_->mu);
  return impl_->opt.version;
}

std::string Module::slot() {
  std::lock_guard lk(impl_->mu);
  return impl_->slot;
}

void Module::SetMalformedReplies(Malformed m) {
  std::lock_guard lk(impl_->mu);
  impl_->malformed = m;
}

// Read again by each begin and page call, so it also affects an export that is already open.
void Module::SetExportFault(ExportFault f) {
  std::lock_guard lk(impl_->mu);
  impl_->exportFault = f;
}

int Module::ExportsEnded() {
  std::lock_guard lk(impl_->mu);
  return impl_->exportsEnded;
}

bool Module::ExportOpen() {
  std::lock_guard lk(impl_->mu);
  return impl_->exportOpen != 0;
}

}  // namespace nx7::sim
