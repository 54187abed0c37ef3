// The simulated panel's command set: one handler per four-letter command.
#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "sim/checksum.h"
#include "sim/panel_impl.h"

namespace nx7::sim {

using namespace std::chrono_literals;

namespace {

// A Reply is a list of pieces, each a delay and its text. These helpers build a single piece with
// no delay, so val("OK") gives "(OK)" at once.
Reply val(std::string_view v) { return {{{}, "(" + std::string(v) + ")"}}; }
Reply val(int64_t v) { return val(std::to_string(v)); }
Reply ok() { return val("OK"); }
Reply refuse(std::string_view reason) { return {{{}, "!(" + std::string(reason) + ")"}}; }
// A numbered error has no opening parenthesis: code("202") gives "!202)", while refuse("invalid
// slot") gives "!(invalid slot)". A host has to accept both shapes.
Reply code(std::string_view c) { return {{{}, "!" + std::string(c) + ")"}}; }
Reply unknown() { return code("100"); }

// Plain decimal digits with an optional minus sign, nothing else.
std::optional<int64_t> num(std::string_view s) {
  // At most 18 characters always fit an int64_t, so the conversion cannot overflow. A lone "-", a
  // leading "+" and trailing text such as "12x" are turned down by the checks below.
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<uint32_t> u32(std::string_view s) {
  // Parsing goes through the wider type first, so 4294967296 is refused instead of wrapping to 0.
  auto v = num(s);
  if (!v || *v < 0 || *v > 0xFFFFFFFFll) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

// Splits at sep into at most max pieces (the last keeps the rest).
std::vector<std::string_view> split(std::string_view s, char sep, size_t max = SIZE_MAX) {
  std::vector<std::string_view> out;
  // The loop stops one piece short of max, which leaves later separators in the last piece. Input
  // without a separator, even empty input, gives one piece, and "|3|500" gives "", "3" and "500".
  while (out.size() + 1 < max) {
    auto at = s.find(sep);
    if (at == std::string_view::npos) break;
    out.push_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
  out.push_back(s);
  return out;
}

// A missing value counts as out of range, so a handler may dereference the optional once this
// check has passed.
bool inRange(std::optional<int64_t> v, int64_t lo, int64_t hi) { return v && *v >= lo && *v <= hi; }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> unhex(std::string_view h) {
  // Empty input is an error, not an empty result, so MBWR cannot accept a chunk that adds nothing.
  if (h.empty() || h.size() % 2) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < h.size(); i += 2) {
    int a = hexDigit(h[i]), b = hexDigit(h[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    out += static_cast<char>(a * 16 + b);
  }
  return out;
}

std::string hexUpper(std::string_view data) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : data) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The firmware's own name check for named presets.
bool validName(std::string_view s) {
  // 40 bytes is room for the 10 characters allowed below at the four bytes UTF-8 needs at most.
  // The name is decoded by hand because the second limit counts code points, not bytes.
  if (s.empty() || s.size() > 40 || s.front() == ' ' || s.back() == ' ') return false;
  size_t points = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp;
    size_t n;
    if (c < 0x80) {
      cp = c;
      n = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      n = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      n = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      n = 4;
    } else {
      return false;
    }
    // A sequence cut off by the end of the name is refused here, before the loop below reads its
    // continuation bytes.
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The smallest code point each sequence length may encode, indexed by n, which rejects
    // overlong forms. The bytes C1 81 decode to 0x41, below the 0x80 needed for two bytes, and are
    // refused. The same check drops surrogates and values past the end of Unicode.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
    // Brackets delimit commands on the wire and the bar separates fields, so a name holding one
    // could not be sent or read back unambiguously.
    if (cp == '[' || cp == ']' || cp == '|') return false;
    ++points;
    i += n;
  }
  return points <= 10;
}

// Decides which models have a setting: Field looks the name up in the model's motorFields, Motor
// needs a motor, Always has no condition.
enum class Need { Field, Always, Motor };

// One row drives a setting's read command, write command, range check, factory value and
// availability, so a plain new setting needs only a new row. An empty set name makes the row
// read-only.
struct SettingDef {
  std::string_view get, set, field;
  int lo, hi;
  int zeroOffLo;  // > 0: 0 (off) or zeroOffLo..hi
  // The factory value for ordinary models, then the one used when traits.sts is set.
  int def, defSts;
  Need need;
};

// GOPU and GCPU have no write command, so their ranges are unused; among the commands, CALM writes
// them and RSET puts their defaults back.
constexpr SettingDef kSettings[] = {
    {"GMJO", "SMJO", "openingOffset", 0, 800, 0, 40, 40, Need::Field},
    {"GMJC", "SMJC", "closingOffset", 0, 800, 0, 40, 40, Need::Field},
    {"GMSD", "SMSD", "settleMs", 0, 2000, 0, 300, 250, Need::Field},
    {"GCEP", "SCEP", "customOpen", 0, 180, 0, 0, 0, Need::Field},
    {"GCET", "SCET", "customOpenCurrent", 20, 400, 0, 120, 120, Need::Field},
    {"GOBT", "SOBT", "obstacle", 0, 4000, 500, 1500, 1500, Need::Field},
    {"GAOP", "SAOP", "", 0, 4097, 0, 0, 0, Need::Always},
    {"GAMI", "SAMI", "", 0, 40000, 0, 1000, 1000, Need::Always},
    {"GAMA", "SAMA", "", 0, 40000, 0, 2000, 2000, Need::Always},
    {"GOPU", "", "", 0, 0, 0, 500, 1024, Need::Motor},
    {"GCPU", "", "", 0, 0, 0, 2500, 3072, Need::Motor},
};

const SettingDef* settingByGet(std::string_view name) {
  for (auto& d : kSettings)
    if (d.get == name) return &d;
  return nullptr;
}

// Rows with an empty set name are skipped, so a read-only setting cannot be matched as a write
// command.
const SettingDef* settingBySet(std::string_view name) {
  for (auto& d : kSettings)
    if (!d.set.empty() && d.set == name) return &d;
  return nullptr;
}

// Both lookups in lacks() go through this test, so a setting's read and write commands appear and
// disappear together.
bool available(const SettingDef& d, const Traits& t) {
  switch (d.need) {
    case Need::Field: return t.motorFields.contains(std::string(d.field));
    case Need::Always: return true;
    case Need::Motor: return t.motor;
  }
  return false;
}

// These sets group commands by what they depend on. A command may be in several, such as GLBS and
// GNPR, and one failed condition in lacks() is enough to hide it.
const std::set<std::string, std::less<>> kLegacyLacks = {"GCAP", "GSID", "GBID", "GOWN", "GLBS", "GNPR",
                                                          "SNPR", "MBGN", "MBWR", "MBGO", "GMBS", "GMBO",
                                                          "GBST", "UBWR", "USTG", "UCMT"};
const std::set<std::string, std::less<>> kBridge = {"MBGN", "MBWR", "MBGO", "GMBS", "GMBO", "GBST", "UBWR"};
const std::set<std::string, std::less<>> kMotor = {"GMOV", "GPOS", "GOPS", "GTRG", "STRG",
                                                    "SMOV", "STOP", "CALD", "CALI"};
const std::set<std::string, std::less<>> kLight = {"GLON", "GLBR", "GLBS", "SLON", "SLBR",
                                                    "GLPV", "SLPV", "GNPR", "SNPR"};
const std::set<std::string, std::less<>> kHeater = {"GHTM", "GHTT", "SHTM"};

const char* kPresetNames[7] = {"Dusk", "Low", "Lum", "Red", "Green", "Blue", "Bright"};
const int kPresetValues[7] = {120, 400, 1000, 1800, 2200, 2600, 4096};

SimClock::duration secs(double s) {
  return std::chrono::duration_cast<SimClock::duration>(std::chrono::duration<double>(s));
}

}  // namespace

// Rebuilds the stored settings and presets from the tables. Only settings this model has get an
// entry in values, so a dump such as SCBF lists just those.
void Panel::Impl::loadDefaults() {
  values.clear();
  for (auto& d : kSettings)
    if (available(d, traits)) values[std::string(d.get)] = traits.sts ? d.defSts : d.def;
  // GCLO has no row in kSettings, so its default is set by hand and execute() handles GCLO and
  // SCLO separately.
  values["GCLO"] = 1;
  // The values rise in steps of 200: index 0 gets 200 and index 17 gets 3600.
  for (size_t i = 0; i < asiair.size(); ++i) asiair[i] = static_cast<int>((i + 1) * 200);
  // Slots 0 to 4 start active; slots 5 and 6 have a value and a name but are inactive.
  for (size_t i = 0; i < presets.size(); ++i) presets[i] = {i < 5, kPresetValues[i], kPresetNames[i]};
  // The counter skips 0 when it wraps. Moving it on also makes an SNPR based on the earlier
  // presets fail its revision check.
  if (++revision == 0) revision = 1;
}

// Runs before any handler, so an absent command answers "!100)" whatever its arguments are, and
// handlers can rely on the hardware and settings they use being there.
bool Panel::Impl::lacks(std::string_view name) const {
  std::string n(name);
  if (opt.missing.contains(n)) return true;
  if (opt.legacy && kLegacyLacks.contains(n)) return true;
  // These options matter only for newer firmware; the legacy set above already contains the
  // commands they switch off.
  if (!opt.legacy) {
    if (!opt.namedPresets && (n == "GNPR" || n == "SNPR")) return true;
    if (!opt.staging && (n == "USTG" || n == "UCMT")) return true;
    if (!opt.bridge && kBridge.contains(n)) return true;
  }
  if (!traits.motor && kMotor.contains(n)) return true;
  if (!traits.light && kLight.contains(n)) return true;
  if (!traits.heater && kHeater.contains(n)) return true;
  if (n == "CALM" && !traits.manualCal) return true;
  if (n == "MDBG" && !traits.sts) return true;
  if (auto d = settingByGet(n); d && !available(*d, traits)) return true;
  if (auto d = settingBySet(n); d && !available(*d, traits)) return true;
  return false;
}

// An installed reader decides alone. Otherwise the text after the marker is taken up to the first
// character that cannot belong to a version, or 32 characters: "NX7FW-VERSION=1.2.0" followed by a
// zero byte gives "1.2.0". A missing marker or empty text keeps the running version.
std::string Panel::Impl::versionOf(std::string_view image) const {
  if (imageVersion) return imageVersion(image);
  static constexpr std::string_view kMark = "NX7FW-VERSION=";
  auto at = image.find(kMark);
  if (at == std::string_view::npos) return version;
  std::string v;
  for (size_t i = at + kMark.size(); i < image.size() && v.size() < 32; ++i) {
    char c = image[i];
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' || c == '_')) break;
    v += c;
  }
  return v.empty() ? version : v;
}

// Takes a frame without brackets: four letters of name, then the arguments with nothing between,
// so "STRG120" is STRG with "120". Handlers change the state directly and return the reply pieces;
// an empty Reply means no answer. Work that outlasts the command is only flagged here, through
// pendingRestart, mbJob or data.
Reply Panel::Impl::execute(std::string_view frame, SimClock::time_point now) {
  if (frame.size() < 4) return unknown();
  std::string name(frame.substr(0, 4));
  std::string_view args = frame.substr(4);
  if (lacks(name)) return unknown();

  // ---- identification ----
  if (name == "GFRM") return val(fmt::format("Board={}, Version={}", board, version));
  if (name == "GPRD") return val(opt.product);
  if (name == "GCAP") {
    bool br = opt.bridge;
    // The announced capabilities have to agree with lacks() and the handlers: presets is 0 without
    // a light because GNPR and SNPR are then absent, and bulk_window=4 is the block limit that
    // UBWR enforces.
    std::string s = fmt::format(
        "v=2,bridge={},bulk={},bulk_window={},bulk_baud_max={},component_stream={},upload_bulk=0,staging={},"
        "guard=1,presets={},brightness_min=0,brightness_max={}",
        int(br), br ? 2 : 0, br ? 4 : 0, br ? 921600 : 0, int(br), int(opt.staging),
        int(opt.namedPresets && traits.light), opt.brightnessMax);
    if (traits.heater) s += ",heater=0|2";
    return val(s);
  }
  if (name == "GSID") return val(serial);
  if (name == "GBID") return val(bootId);
  if (name == "GOWN") return val(ownership);
  if (name == "GACC") return val(module ? fmt::format("mode=WIFI,session={}", accSession) : std::string("mode=NONE"));

  // ---- cover ----
  if (name == "GMOV") return val(moving ? 1 : 0);
  if (name == "GPOS") return val(position(now));
  if (name == "GOPS") return val(operationState(now));
  if (name == "GTRG") return val(target);
  // Only stores the target. The cover starts with SMOV, which drives to whatever target was stored
  // last, so a host sends STRG first.
  if (name == "STRG") {
    auto n = num(args);
    if (!inRange(n, 0, 270)) return refuse("target out of range");
    target = static_cast<int>(*n);
    return ok();
  }
  if (name == "SMOV") {
    if (!initialized) return refuse("motor not initialized");
    // A running calibration also refuses moves, since it drives the cover itself.
    if (!calibrated || calPhase != 0) return refuse("cover not calibrated");
    startMove(target, now);
    return ok();
  }
  if (name == "STOP") {
    stopMove(now);
    return ok();
  }
  if (name == "CALD" || name == "CALI") {
    // The reply comes in pieces, and only the last one carries the closing "(OK)" or "!300)". A
    // host must keep reading past the progress lines.
    Reply r{{{}, "Calibration started\r\n"}};
    if (!initialized) {
      r.push_back({1500ms, "Motor does not respond\r\n!300)"});
      return r;
    }
    settleMotion(now);
    double from = posAt(now);
    // Both delays count from the command, so t2 includes t1. At 90 units per second a closed cover
    // (270) reports the open end after 3 s and the closed end after 6 s; a cover already open
    // reports them at 0 s and 3 s.
    double t1 = from / opt.speed, t2 = t1 + 270.0 / opt.speed;
    calibrated = false;
    target = 270;
    // Find the open end first, then drive back to the closed end.
    if (std::lround(from) > 0) {
      startMove(0, now);
      calPhase = 1;
    } else {
      // The cover rounds to fully open, so the first leg is skipped and the position is set to
      // exactly 0 for the drive back.
      pos = 0;
      startMove(270, now);
      calPhase = 2;
    }
    r.push_back({secs(t1), "Open end found, current 182 mA\r\n"});
    r.push_back({secs(t2), "Closed end found, current 240 mA\r\nCalibration complete\r\n(OK)"});
    return r;
  }
  if (name == "CALM") {
    auto p = split(args, '|');
    if (p.size() != 2) return refuse("invalid value");
    auto a = num(p[0]), b = num(p[1]);
    // Each range reaches 200 either side of the ordinary defaults, 500 and 2500. Both values are
    // checked before either is stored, and success marks the cover calibrated without moving it.
    if (!inRange(a, 300, 700) || !inRange(b, 2300, 2700)) return refuse("pulse out of range");
    values["GOPU"] = static_cast<int>(*a);
    values["GCPU"] = static_cast<int>(*b);
    calibrated = true;
    return ok();
  }

  // ---- light and heater ----
  if (name == "GSTA") return val(statusLine(now));
  if (name == "GLON") return val(light ? 1 : 0);
  if (name == "GLBR") return val(brightness);
  if (name == "GLBS") return val(selected);
  if (name == "SLON") {
    if (args != "0" && args != "1") return refuse("invalid value");
    lightTimedOut = false;
    if (args == "0") {
      light = false;
      lightKilled = false;
      return ok();
    }
    // The answer is still OK although the light stays dark, so a host has to read GLON to learn
    // the outcome; lightKilled records that the cover was the reason. A moving cover counts as
    // open even at 270, and models without a motor skip the test.
    if (traits.motor && (moving || position(now) != 270)) {
      light = false;  // never lit with the cover open
      lightKilled = true;
      return ok();
    }
    light = true;
    lightKilled = false;
    lightOnAt = now;
    // After SLBR0 the brightness is 0, so switching on falls back to the last nonzero value, kept
    // in selected.
    if (brightness == 0) brightness = selected;
    return ok();
  }
  if (name == "SLBR") {
    auto n = num(args);
    if (!inRange(n, 0, 4096)) return refuse("brightness out of range");
    brightness = static_cast<int>(*n);
    // Zero switches the light off but leaves selected alone for a later SLON. A nonzero value does
    // not switch the light on.
    if (brightness == 0)
      light = false;
    else
      selected = brightness;
    return ok();
  }
  if (name == "GHTM") return val(heater);
  if (name == "GHTT") return val(fmt::format("{:.1f}", temperature));
  if (name == "SHTM") {
    auto n = num(args);
    // Only 0 and 2 exist, matching the "heater=0|2" that GCAP announces.
    if (!n || (*n != 0 && *n != 2)) return refuse("unsupported heater mode");
    heater = static_cast<int>(*n);
    return ok();
  }

  // ---- restart, diagnostics ----
  if (name == "RBOT") {
    // The restart is only requested here, and the host gets no answer to wait for.
    pendingRestart = true;
    return {};
  }
  if (name == "DEBG") {
    std::string a = fmt::format("NX7 diagnostics\r\nboard={}\r\nversion={}\r\nproduct={}\r\nboot_id={}\r\nuptime_ms={}\r\n",
                                board, version, opt.product, bootId,
                                std::chrono::duration_cast<std::chrono::milliseconds>(now - bootAt).count());
    std::string b = fmt::format(
        "position={}\r\ntarget={}\r\nstate={}\r\ncalibrated={}\r\nlight={}\r\nbrightness={}\r\nheater={}\r\n"
        "temperature={:.1f}\r\nstatus={}\r\n",
        position(now), target, operationState(now), int(calibrated), int(light), brightness, heater, temperature,
        statusLine(now));
    // The firmware's own labels, as its debug console prints them.
    if (traits.light) b += fmt::format("LED preset idx: {}\r\n", presetCursor);
    if (traits.motor) b += fmt::format("motorIsCalibrated: {}\r\n", int(calibrated));
    return {{20ms, a}, {60ms, b + "(OK)"}};
  }
  if (name == "MDBG") {
    int p = position(now);
    // POS and GOAL map cover units linearly onto the servo range between GOPU and GCPU. With 1024
    // and 3072, a cover at 135 reports 1024 + 2048 * 135 / 270 = 2048. Multiplying before dividing
    // keeps the integer division from losing the fraction.
    return {{30ms, fmt::format("STS servo 1\r\nPOS={}\r\nGOAL={}\r\nSPEED={}\r\nLOAD=0\r\nVOLT=12.1\r\nTEMP=31\r\n"
                               "TORQUE={}\r\n(OK)",
                               values["GOPU"] + (values["GCPU"] - values["GOPU"]) * p / 270,
                               values["GOPU"] + (values["GCPU"] - values["GOPU"]) * target / 270,
                               moving ? int(opt.speed) : 0, int(initialized))}};
  }

  // ---- settings ----
  if (settingByGet(name)) return val(values[name]);
  if (auto d = settingBySet(name)) {
    auto n = num(args);
    if (!n) return refuse("invalid value");
    // Settings with zeroOffLo have a gap above 0: GOBT accepts 0 or 500 to 4000, so 300 is
    // refused.
    bool okRange = d->zeroOffLo > 0 ? (*n == 0 || inRange(n, d->zeroOffLo, d->hi)) : inRange(n, d->lo, d->hi);
    if (!okRange) return refuse("value out of range");
    // GAMI stays strictly below GAMA after each write, so the order matters when both change.
    // Going from 1000 and 2000 to 2500 and 3000 needs SAMA first; lowering both past the old
    // minimum needs SAMI first.
    if (name == "SAMI" && *n >= values["GAMA"]) return refuse("minimum must be below maximum");
    if (name == "SAMA" && *n <= values["GAMI"]) return refuse("minimum must be below maximum");
    values[std::string(d->get)] = static_cast<int>(*n);
    return ok();
  }
  if (name == "GCLO") return val(values["GCLO"]);
  if (name == "SCLO") {
    if (args != "0" && args != "1") return refuse("invalid value");
    values["GCLO"] = args == "1";
    return ok();
  }
  if (name == "GLPV") {
    if (settingsFault) return refuse("settings storage unreadable");
    auto i = num(args);
    if (!inRange(i, 0, 6)) return refuse("invalid slot");
    return val(presets[*i].value);
  }
  if (name == "SLPV") {
    if (presetFault) return refuse("preset storage failed");
    auto p = split(args, '|');
    // The arguments begin with a bar, as in "SLPV|3|500", so the first piece must be empty.
    if (p.size() != 3 || !p[0].empty()) return refuse("invalid value");
    auto i = num(p[1]), v = num(p[2]);
    if (!inRange(i, 0, 6) || !inRange(v, 0, 4096)) return refuse("value out of range");
    presets[*i].value = static_cast<int>(*v);
    // Legacy firmware lacks SNPR, which is how newer firmware sets the active flag, so there
    // writing a value activates the slot.
    if (opt.legacy) presets[*i].active = true;
    // A plain value write also moves the revision on, so an SNPR prepared before it is refused
    // rather than overwriting it.
    if (++revision == 0) revision = 1;
    return ok();
  }
  if (name == "GASP") {
    auto i = num(args);
    if (!inRange(i, 0, 17)) return refuse("invalid index");
    return val(asiair[*i]);
  }
  if (name == "SASP") {
    auto p = split(args, '|');
    if (p.size() != 3 || !p[0].empty()) return refuse("invalid value");
    auto i = num(p[1]), v = num(p[2]);
    if (!inRange(i, 0, 17) || !inRange(v, 0, 4097)) return refuse("value out of range");
    asiair[*i] = static_cast<int>(*v);
    return ok();
  }
  if (name == "GNPR") {
    auto i = num(args);
    if (!inRange(i, 0, 6)) return refuse("invalid slot");
    auto& p = presets[*i];
    // The revision comes first because the host has to send it back as the first field of SNPR.
    return val(fmt::format("{}|{}|{}|{}", revision, int(p.active), p.value, p.name));
  }
  if (name == "SNPR") {
    if (presetFault) return refuse("preset storage failed");
    // With five pieces at most, extra bars stay in the name, where validName() refuses them.
    auto p = split(args, '|', 5);
    if (p.size() != 5) return refuse("invalid value");
    auto rev = u32(p[0]);
    auto slot = num(p[1]), active = num(p[2]), value = num(p[3]);
    if (!rev || !inRange(slot, 0, 6) || !inRange(active, 0, 1) || !inRange(value, 0, 4096))
      return refuse("invalid value");
    // Guards against lost updates: if a host read revision 7 and another writer has since made it
    // 8, its SNPR is refused and the answer names 8. The host should read the presets again before
    // retrying. All checks come before the write, so a refusal changes nothing.
    if (*rev != revision) return refuse(fmt::format("revision conflict, now {}", revision));
    if (*active == 1 && *value == 0) return refuse("an active preset needs a brightness");
    if (!validName(p[4])) return refuse("invalid name");
    presets[*slot] = {*active == 1, static_cast<int>(*value), std::string(p[4])};
    if (++revision == 0) revision = 1;
    return ok();
  }
  if (name == "RSET") {
    // This also moves the preset revision on. The SCBF backup is not touched, so GCBF can still
    // return the settings from before the reset.
    loadDefaults();
    presetCursor = 0;
    // The factory state knows no cover ends: the motor needs calibrating again.
    if (traits.motor) calibrated = false;
    return ok();
  }
  if (name == "SCBF") {
    // The backup is text fixed at this moment; later setting changes do not alter what GCBF
    // returns. It holds preset values but not their names or active flags.
    std::string s;
    for (auto& [k, v] : values) s += fmt::format("{}={}\r\n", k, v);
    for (size_t i = 0; i < asiair.size(); ++i) s += fmt::format("GASP{}={}\r\n", i, asiair[i]);
    for (size_t i = 0; i < presets.size(); ++i) s += fmt::format("GLPV{}={}\r\n", i, presets[i].value);
    configBackup = s;
    return ok();
  }
  if (name == "GCBF") {
    if (!configBackup) return code("401");
    return {{40ms, *configBackup + "(OK)"}};
  }

  // ---- module mailbox ----
  if (name == "MBGN") {
    // A mailbox exchange runs MBGN, then MBWR until the announced length is reached, MBGO, GMBS
    // until the state is "complete", and GMBO for the answer. A new MBGN is accepted in any state
    // and drops the previous request and answer.
    auto p = split(args, '|');
    if (p.size() != 2) return refuse("invalid request");
    auto id = u32(p[0]);
    auto len = num(p[1]);
    if (!id || *id == 0 || !inRange(len, 1, 4096)) return refuse("invalid request");
    ++mbSeq;  // a request still with the module is replaced
    mbId = *id;
    mbLen = static_cast<uint32_t>(*len);
    mbReq.clear();
    mbAnswer.clear();
    mbJob = false;
    mbState = "receiving";
    return ok();
  }
  if (name == "MBWR") {
    auto p = split(args, '|');
    if (p.size() != 2) return refuse("invalid data");
    if (mbState != "receiving") return refuse("no request begun");
    auto off = num(p[0]);
    // Chunks must arrive in order without gaps. After 128 bytes only offset 128 is accepted, so
    // repeating a chunk that was already taken is refused.
    if (!off || *off != static_cast<int64_t>(mbReq.size())) return refuse("offset mismatch");
    auto bytes = unhex(p[1]);
    if (!bytes) return refuse("invalid data");
    if (mbReq.size() + bytes->size() > mbLen) return refuse("request longer than announced");
    mbReq += *bytes;
    return ok();
  }
  if (name == "MBGO") {
    auto id = u32(args);
    if (!id || *id != mbId || mbState != "receiving") return refuse("unknown request");
    if (mbReq.size() != mbLen) return refuse("request incomplete");
    // The state is still "receiving" at this point, so the same MBGO can be sent again once a
    // module is fitted.
    if (!module) return refuse("no module attached");
    mbState = "busy";
    // The module is not called here: the job is flagged, its thread is woken and OK goes back at
    // once. OK therefore means handed over, not answered.
    mbJob = true;
    linkCv.notify_all();
    return ok();
  }
  if (name == "GMBS") {
    return val(fmt::format("{}|{}|{}|{}", mbId, mbState, mbLen, mbState == "complete" ? mbAnswer.size() : 0));
  }
  if (name == "GMBO") {
    auto off = num(args);
    if (mbState != "complete" || !off || *off < 0 || *off >= static_cast<int64_t>(mbAnswer.size()))
      return refuse("no answer at that offset");
    // Up to 128 bytes come back per call, as 256 hex digits. A 300-byte answer is read at offsets
    // 0, 128 and 256, the last giving 44 bytes; offset 300 is refused.
    return val(hexUpper(std::string_view(mbAnswer).substr(*off, 128)));
  }

  // ---- bulk stream ----
  if (name == "GBST") {
    // A block being received already takes one of the four places: two buffered and one arriving
    // leave one credit.
    int credits = std::max(0, 4 - static_cast<int>(bBuf.size()) - (bReceiving ? 1 : 0));
    return val(fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", bSession, bAccepted, bBuffered,
                           bReceiving ? "receiving" : "ready", bStored, credits, bBuf.size(), bRecords, bRepeated,
                           bEmpty, bCrc));
  }
  if (name == "UBWR") {
    auto p = split(args, '|');
    if (p.size() != 4) return refuse("invalid block header");
    auto sess = u32(p[0]), off = u32(p[1]), len = u32(p[2]), crc = u32(p[3]);
    if (!sess || !off || !len || !crc) return refuse("invalid block header");
    if (*sess == 0 || *sess != bSession) return refuse("session not bound");
    if (*len > 2048) return refuse("block too large");
    // An offset past the stored count would leave a gap. A lower one is let through, because it is
    // a repeat that finishData() confirms without storing.
    if (*off > bStored) return refuse("offset mismatch");
    if (bReceiving || bBuf.size() >= 4) return refuse("no credit");
    // An empty block has no data phase, so both answers go out together. It tells the host the
    // stored count without using a credit.
    if (*len == 0) {
      ++bEmpty;
      return {{{}, "(READY)"}, {{}, fmt::format("(STORED|{})", bStored)}};
    }
    // From here data describes the block that must follow; finishData() checks it against this
    // header. bReceiving holds its place and keeps a second header out until then.
    data = Data{};
    data.kind = DataKind::Bulk;
    data.len = *len;
    data.session = *sess;
    data.offset = *off;
    data.crc = *crc;
    data.last = now;
    bReceiving = true;
    return val("READY");
  }

  // ---- firmware ----
  if (name == "UFRM" || name == "USTG") {
    auto p = split(args, '|');
    // A wrong number of pieces leaves len empty, and the next line then stops before it touches
    // p[1]. The digest must be 32 hex digits, the length of an MD5.
    auto len = p.size() == 2 ? num(p[0]) : std::nullopt;
    if (!len || *len <= 0 || p[1].size() != 32 || !unhex(p[1])) return refuse("invalid upload header");
    // Only lengths above 16 MiB are refused at the header. The opt.maxImage limit is applied in
    // finishData(), so with the default of 1 MiB a 2 MiB image is received in full before it
    // answers "!202)".
    if (*len > 16 * 1024 * 1024) return code("202");
    data = Data{};
    data.kind = name == "UFRM" ? DataKind::Upload : DataKind::Stage;
    data.len = static_cast<size_t>(*len);
    data.md5 = lower(p[1]);
    data.last = now;
    return {};
  }
  if (name == "UCMT") {
    if (!staged) return refuse("nothing staged");
    // The token is the staged image's MD5 in lower case, so the host may send it in either case. A
    // mismatch keeps the staged image.
    if (lower(args) != staged->token) return refuse("staged image does not match");
    // The version has to be copied out before the reset below destroys the staged record.
    restartVersion = staged->version;
    staged.reset();
    pendingRestart = true;
    // The restart is already requested, so this fault loses only the answer and the commit still
    // takes effect.
    if (ackLost) return {};
    return {{100ms, "(OK)"}};
  }

  return unknown();
}

Reply Panel::Impl::finishData(SimClock::time_point now) {
  // The transfer is taken out and cleared before any check, so every return below leaves the panel
  // ready for the next one.
  Data d = std::move(data);
  data = Data{};
  if (d.kind == DataKind::Bulk) {
    bReceiving = false;
    if (crc32(d.buf) != d.crc) {
      ++bCrc;
      return refuse("crc mismatch");
    }
    // A host that missed a STORED answer may send the block again. It gets the current count and
    // the data is not queued twice. The checksum comes first, so a damaged repeat is still
    // reported.
    if (d.offset < bStored) {
      ++bRepeated;
      return val(fmt::format("STORED|{}", bStored));
    }
    // Only a block entering an empty queue sets the drain time; otherwise an earlier block's time
    // already stands. At the default 92160 bytes per second a 2048-byte block is due after about
    // 22 ms, and a rate of 0 makes it due at once.
    if (bBuf.empty())
      bNextDrain = now + (opt.bulkRate > 0 ? secs(d.buf.size() / opt.bulkRate) : SimClock::duration{});
    // The size is read before the buffer is moved into the queue, after which it can no longer be
    // relied on.
    bStored += static_cast<uint32_t>(d.buf.size());
    bBuffered += static_cast<uint32_t>(d.buf.size());
    bBuf.push_back(std::move(d.buf));
    linkCv.notify_all();
    return val(fmt::format("STORED|{}", bStored));
  }
  if (d.len > opt.maxImage) return code("202");
  // Size and digest are checked before anything is kept, so a refused image leaves an earlier
  // staged one in place.
  if (md5Hex(d.buf) != d.md5) return code("200");
  if (updateRefused) return refuse("update not accepted now");
  if (d.kind == DataKind::Stage) {
    // Only the digest and version are kept, not the image bytes. A newer staged image replaces the
    // previous one, and the running firmware stays until UCMT.
    staged = Staged{d.md5, versionOf(d.buf)};
    return {{150ms, "(OK)"}};
  }
  // A direct upload has no separate commit: a good image requests the restart at once.
  restartVersion = versionOf(d.buf);
  pendingRestart = true;
  if (ackLost) return {};
  return {{200ms, "(OK)"}};
}

}  // namespace nx7::sim
