/*
 * Writes panel settings and combined panel and module configurations as JSON text, reads them
 * back, and lists where two configurations differ. Text is held to a size limit, parsed into a
 * JSON tree and then decoded into structs; for a combined file the tree is checked for required
 * members first, because a decoded struct can no longer tell an absent member from a default.
 * Module settings stay JSON and are brought to one fixed shape before they are compared. The
 * functions share no state beyond constant tables; a decoder lives for one document and keeps the
 * text of its failure.
 */
#include "panel/backup.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "core/files.h"
#include "core/json_decode.h"
#include "core/text.h"
#include "nx7/nx7.h"
#include "nx7/settings_table.h"

namespace nx7::panel {

using core::fail;
using Json = nlohmann::ordered_json;

namespace {

// Writes the same four members that Decoder::preset insists on, so a written entry can be read
// back.
json presetJson(const core::Preset& p) {
  return json{{"slot", p.Slot}, {"active", p.Active}, {"name", p.Name}, {"value", p.Value}};
}

json valuesJson(const std::map<std::string, std::string>& values) {
  // Starting from an object makes an empty map come out as {} and not as null, which checkRequired
  // would report as missing.
  json v = json::object();
  for (const auto& [k, text] : values) v[k] = text;
  return v;
}

// The replace handler puts a substitute character in place of bytes that are not valid UTF-8; the
// library's default would throw on them, for instance in a preset name read from a panel.
std::string dump(const json& j) { return j.dump(2, ' ', false, json::error_handler_t::replace); }

// Case-insensitive member lookup; the last of equal names wins, as when decoding.
const Json* member(const Json& obj, std::string_view name) {
  // Anything but an object gives null, so callers can pass an array element without testing its
  // type first.
  if (!obj.is_object()) return nullptr;
  const Json* found = nullptr;
  for (const auto& [k, v] : obj.items()) {
    // Only the key is folded, so name has to be given in lower case.
    if (core::ToLower(k) == name) found = &v;
  }
  return found;
}

// Each method fills one struct from one JSON value and returns false at the first member that does
// not fit; the reason is then in failure(). Names not listed return true and are thereby ignored.
// A struct may be partly filled after a failure, so callers drop it.
struct Decoder : core::JsonDecoder {
  explicit Decoder(std::string doc) : JsonDecoder(std::move(doc)) {}

  // Every member of an entry is written as it stands: one that is missing (or null)
  // would otherwise become a write of a made-up value.
  bool preset(const Json& j, const std::string& where, core::Preset& p) {
    bool slot = false, active = false, name = false, value = false;
    const auto seen = [](const Json& v, bool& flag) {
      // Assigned, not accumulated: when a name is visited twice the last visit decides, and a null
      // there makes the field count as missing again. The result is true so that the && goes on to
      // the reader.
      flag = !v.is_null();
      return true;
    };
    if (!members(j, where, [&](const std::string& k, const Json& v, std::string_view) {
          const auto w = at(where, k);
          if (k == "slot") return seen(v, slot) && integer(v, w, p.Slot);
          if (k == "active") return seen(v, active) && boolean(v, w, p.Active);
          if (k == "name") return seen(v, name) && text(v, w, p.Name);
          if (k == "value") return seen(v, value) && integer(v, w, p.Value);
          return true;
        }))
      return false;
    // Runs only after the whole entry has been read, since members may come in any order. With
    // several missing, the first in this list is the one named.
    for (const auto& [field, there] : {std::pair{"slot", slot}, {"active", active}, {"name", name}, {"value", value}}) {
      if (!there) return failWith(at(where, field) + " is missing");
    }
    return true;
  }

  // Keys are the panel's read commands, matched in any case like member names; the last
  // of equal keys wins and a null entry keeps what an earlier one gave.
  bool values(const Json& j, const std::string& where, std::map<std::string, std::string>& out) {
    // Null empties the map, while an object adds to what it already holds; out is not cleared for
    // an object.
    if (j.is_null()) {
      out.clear();
      return true;
    }
    if (!j.is_object()) return fail(where, "an object");
    for (const auto& [key, value] : j.items()) {
      const std::string upper = core::ToUpper(key);
      // Starts from the value already stored under the upper-case key, so "gclo" and "GCLO" share
      // one entry.
      std::string s = out.contains(upper) ? out[upper] : std::string();
      if (!text(value, at(where, core::JsonExcerpt(key)), s)) return false;
      if (!value.is_null()) out[upper] = std::move(s);
    }
    return true;
  }

  bool presets(const Json& j, const std::string& where, FilePresets& p) {
    return members(j, where, [&](const std::string& k, const Json& v, std::string_view) {
      const auto w = at(where, k);
      if (k == "available") return boolean(v, w, p.Available);
      if (k == "revision") return u32(v, w, p.Revision);
      if (k == "entries") {
        // Null means the entries are unknown, which is kept apart from an empty list: the first
        // leaves the optional unset, the second sets it to an empty vector.
        if (v.is_null()) {
          p.Entries.reset();
          return true;
        }
        // Filled aside and moved in only when every entry was read, so a bad entry leaves
        // p.Entries as it was.
        std::vector<core::Preset> entries;
        if (!list(v, w, entries, [&](const Json& e, const std::string& ew, core::Preset& out) {
              return preset(e, ew, out);
            }))
          return false;
        p.Entries = std::move(entries);
        return true;
      }
      return true;
    });
  }

  // A member that may be null; null leaves it unknown.
  template <class T, class Read>
  bool nullable(const Json& v, const std::string& w, std::optional<T>& out, Read&& read) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    // Read into a local first, so out changes only when the reader succeeds.
    T value{};
    if (!read(v, w, value)) return false;
    out = value;
    return true;
  }

  bool panelFile(const Json& j, PanelFile& f) {
    // Cleared so that the format can come only from the document: without the member it stays
    // empty, whatever a new PanelFile starts with.
    f.Format.clear();
    return members(j, "", [&](const std::string& k, const Json& v, std::string_view) {
      const auto w = at("", k);
      if (k == "format") return text(v, w, f.Format);
      if (k == "serial") return text(v, w, f.Serial);
      if (k == "product") return integer(v, w, f.Product);
      if (k == "firmware") return text(v, w, f.Firmware);
      if (k == "values") return values(v, w, f.Values);
      if (k == "presets") return presets(v, w, f.Presets);
      if (k == "brightness")
        return nullable(v, w, f.Brightness, [&](const Json& x, const std::string& xw, int64_t& o) { return integer(x, xw, o); });
      if (k == "heater") return integer(v, w, f.Heater);
      if (k == "created") return text(v, w, f.Created);
      if (k == "app") return text(v, w, f.App);
      return true;
    });
  }

  // Here heater may be null and brightness may not be unknown, the reverse of panelFile, where
  // brightness is the nullable one. checkRequired follows the same split, so a change to what may
  // be null has to be made in both.
  bool sysPanel(const Json& j, const std::string& where, SysPanel& p) {
    return members(j, where, [&](const std::string& k, const Json& v, std::string_view) {
      const auto w = at(where, k);
      if (k == "serial") return text(v, w, p.Serial);
      if (k == "product") return integer(v, w, p.Product);
      if (k == "values") return values(v, w, p.Values);
      if (k == "presets")
        return list(v, w, p.Presets, [&](const Json& e, const std::string& ew, core::Preset& out) {
          return preset(e, ew, out);
        });
      if (k == "brightness") return integer(v, w, p.Brightness);
      if (k == "heater")
        return nullable(v, w, p.Heater, [&](const Json& x, const std::string& xw, int64_t& o) { return integer(x, xw, o); });
      if (k == "preset_cursor")
        return nullable(v, w, p.PresetCursor,
                        [&](const Json& x, const std::string& xw, int64_t& o) { return integer(x, xw, o); });
      if (k == "calibrated")
        return nullable(v, w, p.Calibrated, [&](const Json& x, const std::string& xw, bool& o) { return boolean(x, xw, o); });
      return true;
    });
  }

  bool system(const Json& j, SystemConfig& c) {
    return members(j, "", [&](const std::string& k, const Json& v, std::string_view) {
      const auto w = at("", k);
      if (k == "format") return text(v, w, c.Format);
      if (k == "module_id") return text(v, w, c.ModuleID);
      if (k == "module") {
        // The module's settings are kept as the JSON tree they came in; only their being an object
        // is checked here, and NormalizeModule checks the members.
        if (!v.is_object()) return fail(w, "an object");
        c.Module = v;
        return true;
      }
      if (k == "station_password_required") return boolean(v, w, c.StationPasswordRequired);
      if (k == "panel") return sysPanel(v, w, c.Panel);
      return true;
    });
  }
};

// A whole number, written as an integer or as a floating-point number without a fraction.
std::optional<int64_t> whole(const Json& v) {
  if (v.is_number_integer()) return core::JsonInteger<int64_t>(v, core::JsonForms::Exact);
  if (!v.is_number_float()) return std::nullopt;
  const double d = v.get<double>();
  // Below 9.0e15 a double holds each whole number exactly (the limit is 2^53, about 9.007e15), so
  // the conversion loses nothing. 3.0 gives 3, while 3.5, infinities and larger values give
  // nothing.
  if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) >= 9.0e15) return std::nullopt;
  return core::ToInteger<int64_t>(d);
}

// The required members of a combined file, in the order they are checked.
Result<> checkRequired(const Json& doc) {
  // The checks run on the raw tree and stop at the first problem, so their order decides which
  // message the user sees. They establish presence and a few types; the remaining types are left
  // to the decoder.
  const auto missing = [](const std::string& name) {
    return fail("incomplete configuration file: " + name + " is missing");
  };
  const auto invalid = [](const std::string& what) { return fail("invalid configuration file: " + what); };
  // Null stands for "unknown" only in heater, preset_cursor and calibrated; anywhere
  // else it would read as a value the file does not hold.
  const auto held = [](const Json* v) { return v != nullptr && !v->is_null(); };
  if (!doc.is_object()) return invalid("the file must be an object");
  const Json* id = member(doc, "module_id");
  if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>().empty()) return missing("module_id");
  for (const char* name : {"module", "station_password_required", "panel"}) {
    if (!held(member(doc, name))) return missing(name);
  }
  // The loop above has already returned if panel was absent or null, so the pointer can be
  // followed. The same holds below for values and presets.
  const Json& panel = *member(doc, "panel");
  if (!panel.is_object()) return invalid("panel must be an object");
  const Json* serial = member(panel, "serial");
  // Only an absent, null or empty serial is caught here; one of another type goes on to the
  // decoder's text reader.
  if (!held(serial) || (serial->is_string() && serial->get_ref<const std::string&>().empty()))
    return missing("panel serial");
  for (const char* name : {"product", "values", "presets", "brightness"}) {
    if (!held(member(panel, name))) return missing(std::string("panel ") + name);
  }
  // The key itself must be there, but null is accepted: a file has to say that the heater is
  // unknown and not just leave it out.
  if (member(panel, "heater") == nullptr) return missing("panel heater");
  // Null values are refused here because Decoder::values would pass over them silently and the
  // setting would be lost from the restore. Values that are not an object are left for the decoder
  // to refuse.
  if (const Json& values = *member(panel, "values"); values.is_object()) {
    for (const auto& [key, v] : values.items()) {
      if (v.is_null()) return missing("panel value " + core::JsonExcerpt(key));
    }
  }
  if (const Json& presets = *member(panel, "presets"); presets.is_array()) {
    for (size_t i = 0; i < presets.size(); ++i) {
      for (const char* field : {"slot", "active", "name", "value"}) {
        // An element that is not an object has no members and so fails on "slot". Entries are
        // counted from 1 in the message: a gap in presets[0] is reported as "preset 1 field".
        if (!held(member(presets[i], field))) return missing(fmt::format("preset {} field", i + 1));
      }
    }
  }
  for (const char* name : {"heater", "preset_cursor"}) {
    // preset_cursor may be absent altogether, while heater was already required above. Either may
    // be null or a whole number, 3.0 included.
    const Json* v = member(panel, name);
    if (v != nullptr && !v->is_null() && !whole(*v)) return invalid(std::string("panel ") + name);
  }
  if (const Json* v = member(panel, "calibrated"); v != nullptr && !v->is_null() && !v->is_boolean())
    return invalid("panel calibrated");
  return {};
}

// Whole numbers written as 3.0 are read as 3 by the decoder's integer reader only when
// integral; the members checked above may carry either form.
Json integralCopy(const Json& v) {
  // Rebuilds the tree from the leaves up, turning 3.0 into 3 at any depth. Numbers with a
  // fraction, such as 2.5, and all other values are copied as they are, so the decoder still
  // judges them.
  if (v.is_object()) {
    Json out = Json::object();
    for (const auto& [k, x] : v.items()) out[k] = integralCopy(x);
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& x : v) out.push_back(integralCopy(x));
    return out;
  }
  if (v.is_number_float()) {
    if (auto n = whole(v)) return *n;
  }
  return v;
}

// These tables define the module settings for both NormalizeModule and ModuleDifferences. A name
// added here becomes required at once: settings without it are refused, those in older saved files
// included. Names must be lower case, as member expects.
constexpr std::array kModuleTexts = {"name",    "hostname", "ssid",     "ip",       "mask",     "gateway",
                                     "dns",     "air_host", "air_mac",  "air_name", "air_mdns", "air_firmware"};
constexpr std::array kModuleBools = {"manual_ip",      "alpaca",           "led_auto_hide",
                                     "air_enabled",    "air_reconnect",    "idle_enabled",
                                     "air_filter_enabled", "air_close_bias", "air_close_dark"};
constexpr std::array kModuleWhole = {"air_brightness", "idle_minutes", "air_wheel_size"};
constexpr const char* kSlotBrightness = "air_slot_brightness";
constexpr size_t kSlotCount = 8;

std::string differenceName(std::string_view member) {
  // Makes the text shown for a difference from the member's name: "air_slot_brightness" becomes
  // "air slot brightness".
  std::string s(member);
  std::replace(s.begin(), s.end(), '_', ' ');
  return s;
}

}  // namespace

// ---- the panel settings file ----

std::string EncodePanelFile(const PanelFile& f) {
  // Entries start as null and become an array only when they are known, so unknown and empty
  // survive a round trip through Decoder::presets as two different things.
  json presets = {{"available", f.Presets.Available}, {"revision", f.Presets.Revision}, {"entries", nullptr}};
  if (f.Presets.Entries) {
    presets["entries"] = json::array();
    for (const auto& p : *f.Presets.Entries) presets["entries"].push_back(presetJson(p));
  }
  json j = {{"format", f.Format},
            {"serial", f.Serial},
            {"product", f.Product},
            {"firmware", f.Firmware},
            {"values", valuesJson(f.Values)},
            {"presets", std::move(presets)}};
  // An unknown brightness is left out, as are an empty created and app, while heater is always
  // written.
  if (f.Brightness) j["brightness"] = *f.Brightness;
  j["heater"] = f.Heater;
  if (!f.Created.empty()) j["created"] = f.Created;
  if (!f.App.empty()) j["app"] = f.App;
  return dump(j);
}

// Decodes without asking for completeness: members the document lacks keep the defaults of
// PanelFile, except that each preset entry must be whole. The format is returned as read, so a
// caller that needs a certain one compares it.
Result<PanelFile> DecodePanelFile(std::string_view text) {
  auto doc = core::ParseJson(text);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return fail("the file must be an object");
  PanelFile f;
  Decoder d("the settings file");
  if (!d.panelFile(*doc, f)) return fail(d.failure());
  return f;
}

Result<PanelFile> ReadPanelFile(std::string_view text) {
  // Tested before parsing, so an oversized text costs no parsing work. A text of exactly the limit
  // is accepted.
  if (text.size() > kPanelFileLimit) return fail("the settings file is too large");
  auto file = DecodePanelFile(text);
  if (!file) return fail("not a settings backup: " + file.error().message());
  return file;
}

std::string PanelFileName(const std::string& serial, core::SysTime t) {
  return fmt::format("nx7-panel-settings-{}-{}.json", core::fileNamePart(serial), core::fileStamp(t));
}

// Picks the advice by product number: 1 gets the cursor and end position notes, 2 the cursor note
// alone, 5 the calibration note alone, and any other number both cursor and calibration.
// kEndpoints carries its own leading space; kCalibrate does not, so the default case adds one.
std::string RestoreNote(int64_t product) {
  constexpr const char* kCursor = "The physical button’s preset cursor stays at its current position.";
  constexpr const char* kEndpoints =
      " Known calibrated servo endpoints can be restored. Check calibration before moving the cover.";
  constexpr const char* kCalibrate = "After a panel factory reset, run motor calibration in Advanced before moving the cover.";
  std::string note;
  switch (product) {
    case 1:
      note = std::string(kCursor) + kEndpoints;
      break;
    case 2:
      note = kCursor;
      break;
    case 5:
      note = kCalibrate;
      break;
    default:
      note = std::string(kCursor) + " " + kCalibrate;
      break;
  }
  return std::string(core::TrimSpace(note));
}

// ---- the combined configuration ----

std::string EncodeSystemConfig(const SystemConfig& c) {
  json presets = json::array();
  for (const auto& p : c.Panel.Presets) presets.push_back(presetJson(p));
  // Unknown values are written as null and not left out, because checkRequired demands that the
  // heater key exists.
  const auto opt = [](const auto& v) { return v ? json(*v) : json(nullptr); };
  json panel = {{"serial", c.Panel.Serial},
                {"product", c.Panel.Product},
                {"values", valuesJson(c.Panel.Values)},
                {"presets", std::move(presets)},
                {"brightness", c.Panel.Brightness},
                {"heater", opt(c.Panel.Heater)},
                {"preset_cursor", opt(c.Panel.PresetCursor)},
                {"calibrated", opt(c.Panel.Calibrated)}};
  // The module's members sorted by name.
  std::map<std::string, json> sorted;
  // Going through a std::map puts the members in byte order of their names, so the same settings
  // give the same text in whatever order the module listed them.
  for (const auto& [k, v] : c.Module.items()) sorted[k] = v;
  json module = json::object();
  for (auto& [k, v] : sorted) module[k] = std::move(v);
  json j = {{"format", c.Format},
            {"module_id", c.ModuleID},
            {"module", std::move(module)},
            {"station_password_required", c.StationPasswordRequired},
            {"panel", std::move(panel)}};
  return dump(j);
}

std::string SystemFileName(const std::string& serial) {
  // Holds no time stamp, unlike PanelFileName, so repeated exports for one serial get the same
  // name.
  return "NX7-" + core::fileNamePart(serial) + "-configuration.json";
}

// Settles the kind of file before judging its content: a panel settings file returns early with
// only PanelOnly set and System left at its defaults, for the caller to read by other means. A
// combined file then passes checkRequired and is decoded.
Result<ParsedConfig> ParseConfig(std::string_view text) {
  if (text.size() > kSystemFileLimit) return fail("the configuration file is too large");
  auto doc = core::ParseJson(text);
  if (!doc || !doc->is_object()) return fail("not a configuration file");
  std::string format;
  if (const Json* f = member(*doc, "format"); f != nullptr) {
    if (!f->is_string()) return fail("not a configuration file");
    format = f->get<std::string>();
  }
  ParsedConfig out;
  if (format == kPanelFileFormat) {
    out.PanelOnly = true;
    return out;
  }
  if (format != kSystemFileFormat) return fail("choose a combined configuration file from this panel and Wi-Fi module");
  // Has to come before decoding, which skips absent members and would leave defaults that look
  // like values from the file.
  if (auto r = checkRequired(*doc); !r) return fail(r.error());
  Decoder d("the configuration file");
  // The integral copy lets a number that checkRequired accepted as 3.0 reach the integer readers
  // as 3. The decoder's own reason is replaced by one general text here.
  if (!d.system(integralCopy(*doc), out.System)) return fail("not a configuration file");
  return out;
}

// Builds a new object of just the settings in the tables, under their lower-case names and in name
// order. Unknown members are dropped, and one missing or mistyped member fails the whole, so two
// results can be compared name by name.
Result<json> NormalizeModule(const json& settings) {
  if (!settings.is_object() || settings.empty()) return fail("module settings unavailable");
  const auto bad = [](std::string_view name) { return fail("missing or invalid module setting: " + std::string(name)); };
  std::map<std::string, json> out;
  for (const char* name : kModuleTexts) {
    const Json* v = member(settings, name);
    if (v == nullptr || !v->is_string()) return bad(name);
    out[name] = *v;
  }
  for (const char* name : kModuleBools) {
    const Json* v = member(settings, name);
    if (v == nullptr || !v->is_boolean()) return bad(name);
    out[name] = *v;
  }
  for (const char* name : kModuleWhole) {
    const Json* v = member(settings, name);
    const auto n = v != nullptr ? whole(*v) : std::nullopt;
    if (!n) return bad(name);
    // Stores the integer and not the value as written, so 5.0 comes out as 5.
    out[name] = *n;
  }
  const Json* slots = member(settings, kSlotBrightness);
  // The table must have exactly kSlotCount entries; a shorter or longer one is refused, not padded
  // or cut.
  if (slots == nullptr || !slots->is_array() || slots->size() != kSlotCount) return fail("invalid slot brightness table");
  json list = json::array();
  for (const auto& v : *slots) {
    const auto n = whole(v);
    // Values outside 0 to kBrightnessMax refuse the settings; nothing is clamped into range.
    if (!n || *n < 0 || *n > nx7::kBrightnessMax) return fail("invalid slot brightness table");
    list.push_back(*n);
  }
  out[kSlotBrightness] = std::move(list);
  json j = json::object();
  for (auto& [k, v] : out) j[k] = std::move(v);
  return j;
}

// Lists the read commands whose answers make up a backup's values, in upper case as
// Decoder::values stores them. Product 2, for example, gets the four common keys and the ASIAIR
// presets, with GMSD, GOPU and GCPU added only if its caps report a motor.
std::vector<std::string> CapturedKeys(int64_t product) {
  const core::Caps caps = nx7::CapsOf(product);
  std::vector<std::string> keys = {"GCLO", "GAOP", "GAMI", "GAMA"};
  if (product == 1) keys.insert(keys.end(), {"GMJO", "GMJC", "GCET"});
  if (product == 1 || product == 4 || product == 5) keys.insert(keys.end(), {"GCEP", "GOBT"});
  if (caps.Motor) keys.emplace_back("GMSD");
  for (int i = 0; i < session::kAsiairPresetCount; ++i) keys.push_back(session::AsiairPresetReadCmd(i));
  if (caps.Motor) keys.insert(keys.end(), {"GOPU", "GCPU"});
  return keys;
}

// Names each differing group once, in the order of kGroups and not of the keys. The walk goes over
// the file's values, so a key that only the current panel has is no difference, while one that
// only the file has is.
std::vector<std::string> PanelDifferences(const SysPanel& file, const SysPanel& current, Ends ends) {
  static constexpr std::array kGroups = {"Cover motor", "Calibration end positions", "ASIAIR cable", "Status LED"};
  std::array<bool, kGroups.size()> listed{};
  for (const auto& [key, text] : file.Values) {
    auto it = current.Values.find(key);
    if (it != current.Values.end() && it->second == text) continue;
    // Group 0 is the fallback: a key none of the tests below recognise, such as GMSD, counts as
    // "Cover motor".
    size_t group = 0;
    if (key.starts_with("GASP") || key == "GAOP" || key == "GAMI" || key == "GAMA")
      group = 2;
    else if (key == "GCLO")
      group = 3;
    else if (key == "GOPU" || key == "GCPU")
      group = 1;
    // Ignored end positions leave listed[1] false, so the calibration test further down can still
    // report.
    if (group == 1 && ends == Ends::Ignored) continue;
    listed[group] = true;
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < kGroups.size(); ++i) {
    if (!listed[i]) continue;
    out.emplace_back(i == 1 && ends == Ends::NotRestored ? kEndsNotRestored : kGroups[i]);
  }
  // Reported only when the file says calibrated and the panel says no or unknown, and only if the
  // end positions are not already listed, which would tell the user the same thing twice.
  if (file.Product == 1 && file.Calibrated == true && current.Calibrated != true && !listed[1])
    out.emplace_back("Calibration");
  if (file.Presets != current.Presets) out.emplace_back("Brightness presets");
  if (file.Brightness != current.Brightness) out.emplace_back("Selected brightness");
  // A heater unknown in the file is no difference; one known in the file but unknown on the panel
  // is.
  if (file.Heater && current.Heater != file.Heater) out.emplace_back("Cover heater");
  return out;
}

// Looks names up exactly as the tables spell them, so both sides should come from NormalizeModule.
std::vector<std::string> ModuleDifferences(const json& file, const json& current) {
  std::vector<std::string> out;
  const auto compare = [&](std::string_view name) {
    const std::string key(name);
    const json none;
    // The contains test must come first: reading an absent key of a const object is undefined in
    // this library. A name absent on both sides compares null with null and is not listed.
    const json& a = file.contains(key) ? file[key] : none;
    const json& b = current.contains(key) ? current[key] : none;
    if (a != b) out.push_back(differenceName(name));
  };
  for (const char* n : kModuleTexts) compare(n);
  for (const char* n : kModuleBools) compare(n);
  for (const char* n : kModuleWhole) compare(n);
  compare(kSlotBrightness);
  return out;
}

// Turns the panel part of a combined file into a panel settings file, refusing what could not be
// restored. Firmware, Created and App are not set here.
Result<PanelFile> PanelFileOf(const SysPanel& p) {
  PanelFile f;
  f.Serial = p.Serial;
  f.Product = p.Product;
  f.Values = p.Values;
  f.Brightness = p.Brightness;
  // Product 5 keeps the default Presets, and its entries are neither checked nor copied.
  if (p.Product != 5) {
    f.Presets.Available = true;
    f.Presets.Entries.emplace();
    for (size_t i = 0; i < p.Presets.size(); ++i) {
      const core::Preset& e = p.Presets[i];
      // A name must not be empty or have white space at either end.
      const bool nameOk = !e.Name.empty() && core::TrimSpace(e.Name) == e.Name;
      // Slots count from 0 and must match the position, so the third entry needs Slot 2; the
      // message counts from 1 and calls it slot 3. An active preset needs a value of at least 1,
      // while an inactive one may hold 0.
      if (e.Slot != static_cast<int64_t>(i) || (e.Active && e.Value < 1) || !nameOk)
        return fail(fmt::format("invalid named preset in slot {}", i + 1));
      f.Presets.Entries->push_back(e);
    }
  }
  if (p.Heater) {
    // Only off and auto are accepted. An unknown heater skips this and leaves the default in
    // f.Heater.
    if (*p.Heater != nx7::kHeaterOff && *p.Heater != nx7::kHeaterAuto) return fail("this heater mode cannot be restored on this panel");
    f.Heater = *p.Heater;
  }
  return f;
}

// Picks two facts out of the debug text and ignores all other lines. A fact with no usable line
// stays unset, and with several the last usable one wins.
DebugFacts ReadDebugFacts(std::string_view text) {
  DebugFacts facts;
  const auto number = [](std::string_view line, std::string_view label) -> std::optional<int64_t> {
    if (!line.starts_with(label)) return std::nullopt;
    line.remove_prefix(label.size());
    // The colon must follow the label directly, so a longer label that merely begins the same way
    // is not taken for it.
    if (line.empty() || line.front() != ':') return std::nullopt;
    line.remove_prefix(1);
    line = core::TrimSpace(line);
    // Digits only, nine at most: this rules out signs and keeps std::stoll from throwing on an
    // empty, malformed or overflowing number.
    if (line.empty() || line.size() > 9 || line.find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
    return std::stoll(std::string(line));
  };
  for (const auto& line : core::TrimmedLines(text)) {
    // "LED preset idx: 4" gives a cursor of 4, while 7 is out of range and leaves the earlier
    // result in place.
    if (auto n = number(line, "LED preset idx"); n && *n <= 6) facts.PresetCursor = *n;
    // 0 gives false and 1 gives true; a larger number is ignored, not read as true.
    if (auto n = number(line, "motorIsCalibrated"); n && *n <= 1) facts.Calibrated = *n == 1;
  }
  return facts;
}

}  // namespace nx7::panel
