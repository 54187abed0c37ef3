// Decoders of the module's answers and the NaN rewrite.
#include "wifi/api.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "core/json_decode.h"
#include "core/text.h"

namespace nx7::wifi {

namespace {

// Type errors name where they were found: `"panel"."boot_id"`. Another module may write
// a value in any form that carries it, so the decoder takes them all; members the program
// does not read are kept when they can be, and never fail an answer.
struct Decoder : core::JsonDecoder {
  Decoder() : JsonDecoder("the answer", core::JsonForms::Tolerant) {}

  // Calls fn(lower-case member name, value, where), naming a member by its key as written.
  template <class Fn>
  bool fields(const Json& j, const std::string& where, Fn&& fn) {
    // The name passed to fn is in lower case, so the names compared in the decoders below must be
    // written in lower case or they never match. The path keeps the key's own spelling for error
    // messages.
    return members(j, where, [&](const std::string& k, const Json& v, std::string_view key) {
      return fn(k, v, at(where, core::JsonExcerpt(key)));
    });
  }

  bool presetEntry(const Json& j, const std::string& where, PresetEntry& e) {
    return fields(j, where, [&](const std::string& k, const Json& v, const std::string& w) {
      if (k == "slot") return integer(v, w, e.Slot);
      if (k == "active") return boolean(v, w, e.Active);
      if (k == "name") return text(v, w, e.Name);
      if (k == "value") return integer(v, w, e.Value);
      // An unknown member counts as success, so a module that sends additional members still
      // decodes. The other decoders here do the same.
      return true;
    });
  }
  bool presets(const Json& j, const std::string& where, Presets& p) {
    return fields(j, where, [&](const std::string& k, const Json& v, const std::string& w) {
      if (k == "available") return boolean(v, w, p.Available);
      if (k == "revision") return u32(v, w, p.Revision);
      if (k == "entries") {
        return list(v, w, p.Entries,
                    [&](const Json& e, const std::string& ew, PresetEntry& out) { return presetEntry(e, ew, out); });
      }
      return true;
    });
  }

  // A member decoded directly fails the whole answer when its value is malformed; one wrapped in
  // unread does not. When the program starts to use a wrapped member, the wrapper has to go, or a
  // bad value would pass unnoticed and leave the field without a proper reading.
  bool panel(const Json& j, const std::string& where, PanelState& p) {
    return fields(j, where, [&](const std::string& k, const Json& v, const std::string& w) {
      if (k == "healthy") return boolean(v, w, p.Healthy);
      if (k == "pending") return boolean(v, w, p.Pending);
      if (k == "ready") return unread([&] { return boolean(v, w, p.Ready); });
      if (k == "serial") return text(v, w, p.Serial);
      if (k == "ownership_epoch") {
        auto g = DecodeGen(v);
        // DecodeGen knows nothing of the path, so its message gets the member's place in front
        // here.
        if (!g) return failWith(w + ": " + g.error().message());
        p.OwnershipEpoch = *g;
        return true;
      }
      if (k == "boot_id") {
        // Null means that no boot is known, which is different from a boot numbered 0; the
        // optional keeps the two apart.
        if (v.is_null()) {
          p.BootID.reset();
          return true;
        }
        uint32_t id = 0;
        // Decodes into a local first, so that a failed read does not leave a made-up 0 in the
        // optional.
        if (!u32(v, w, id)) return false;
        p.BootID = id;
        return true;
      }
      if (k == "command_id") return unread([&] { return u64(v, w, p.CommandID); });
      if (k == "last_command") return unread([&] { return text(v, w, p.LastCommand); });
      if (k == "last_result") return unread([&] { return text(v, w, p.LastResult); });
      if (k == "age_ms") return unread([&] { return number(v, w, p.AgeMs); });
      if (k == "motor_available") return unread([&] { return boolean(v, w, p.MotorAvailable); });
      if (k == "light_available") return unread([&] { return boolean(v, w, p.LightAvailable); });
      if (k == "controllable") return unread([&] { return boolean(v, w, p.Controllable); });
      if (k == "cover_state") return text(v, w, p.CoverState);
      if (k == "motion_direction") return integer(v, w, p.MotionDirection);
      if (k == "operation") return text(v, w, p.Operation);
      if (k == "moving") return integer(v, w, p.Moving);
      if (k == "position") return integer(v, w, p.Position);
      if (k == "endpoint") return integer(v, w, p.Endpoint);
      if (k == "cover") return unread([&] { return integer(v, w, p.Cover); });
      if (k == "light") return integer(v, w, p.Light);
      if (k == "brightness") return integer(v, w, p.Brightness);
      if (k == "selected_brightness") return integer(v, w, p.SelectedBrightness);
      if (k == "product") return integer(v, w, p.Product);
      if (k == "heater") return integer(v, w, p.Heater);
      if (k == "heater_available") return boolean(v, w, p.HeaterAvailable);
      if (k == "temperature") {
        if (v.is_null()) {
          p.Temperature.reset();
          return true;
        }
        double t = 0;
        if (!number(v, w, t)) return false;
        // A reading that is infinite or not a number is stored as no temperature, the same as
        // null, so users of the field need only test whether it is set.
        if (std::isfinite(t)) {
          p.Temperature = t;
        } else {
          p.Temperature.reset();
        }
        return true;
      }
      if (k == "identity") return text(v, w, p.Identity);
      if (k == "status") return text(v, w, p.Status);
      if (k == "action") return unread([&] { return text(v, w, p.Action); });
      if (k == "last_error") return unread([&] { return text(v, w, p.LastError); });
      if (k == "sample_ms") return number(v, w, p.SampleMs);
      return true;
    });
  }

  // The empty path marks the top of the answer. Nested decoders receive the path built so far, so
  // that an error deep inside can name both the panel and its member.
  bool state(const Json& j, State& s) {
    return fields(j, "", [&](const std::string& k, const Json& v, const std::string& w) {
      if (k == "ok") return unread([&] { return boolean(v, w, s.OK); });
      if (k == "token") return text(v, w, s.Token);
      if (k == "version") return text(v, w, s.Version);
      if (k == "product") return text(v, w, s.Product);
      if (k == "identity") return text(v, w, s.Identity);
      if (k == "boot_id") return u32(v, w, s.BootID);
      if (k == "maintenance") return boolean(v, w, s.Maintenance);
      // The settings object itself must be well formed and so must its name, but a bad hostname or
      // alpaca value is tolerated.
      if (k == "settings") {
        return fields(v, w, [&](const std::string& sk, const Json& sv, const std::string& sw) {
          if (sk == "name") return text(sv, sw, s.Settings.Name);
          if (sk == "hostname") return unread([&] { return text(sv, sw, s.Settings.Hostname); });
          if (sk == "alpaca") return unread([&] { return boolean(sv, sw, s.Settings.Alpaca); });
          return true;
        });
      }
      if (k == "network") {
        // The outer wrapper covers a network value that is no object at all. The inner ones let a
        // bad "ip" pass without losing the "ssid" that follows it.
        return unread([&] {
          return fields(v, w, [&](const std::string& nk, const Json& nv, const std::string& nw) {
            if (nk == "connected") return unread([&] { return boolean(nv, nw, s.Network.Connected); });
            if (nk == "ip") return unread([&] { return text(nv, nw, s.Network.IP); });
            if (nk == "ssid") return unread([&] { return text(nv, nw, s.Network.SSID); });
            return true;
          });
        });
      }
      if (k == "panel") return panel(v, w, s.Panel);
      if (k == "presets") {
        // The state's copy of the presets is not what the program reads (that is the
        // preset list); it is kept only when it reads whole.
        return unread([&] {
          if (v.is_null()) {
            s.Presets.reset();
            return true;
          }
          // Works on a copy and stores it only after a full read, so a failure halfway leaves the
          // earlier presets untouched. Starting from the existing value means a repeated member
          // adds to it instead of starting over.
          wifi::Presets p = s.Presets.value_or(wifi::Presets{});
          if (!presets(v, w, p)) return false;
          s.Presets = std::move(p);
          return true;
        });
      }
      return true;
    });
  }

  // Each member is tolerated on its own, so one bad limit does not cost the rest of the field
  // description.
  bool schemaField(const Json& j, const std::string& where, SchemaField& f) {
    return fields(j, where, [&](const std::string& k, const Json& v, const std::string& w) {
      if (k == "key") return unread([&] { return text(v, w, f.Key); });
      if (k == "get") return unread([&] { return text(v, w, f.Get); });
      if (k == "min") return unread([&] { return integer(v, w, f.Min); });
      if (k == "max") return unread([&] { return integer(v, w, f.Max); });
      return true;
    });
  }
  // Of the schema, only "version" is read.
  bool schema(const Json& j, Schema& s) {
    return fields(j, "", [&](const std::string& k, const Json& v, const std::string& w) {
      if (k == "version") return integer(v, w, s.Version);
      if (k == "brightness_min") return unread([&] { return integer(v, w, s.BrightnessMin); });
      if (k == "brightness_max") return unread([&] { return integer(v, w, s.BrightnessMax); });
      if (k == "calibration_cancellable") return unread([&] { return boolean(v, w, s.CalibrationCancellable); });
      if (k == "queries") {
        return unread([&] {
          // Each text is kept; items of other forms are left out.
          s.Queries.clear();
          if (!v.is_array()) return false;
          for (const auto& q : v) {
            if (q.is_string()) s.Queries.push_back(q.get<std::string>());
          }
          return true;
        });
      }
      if (k == "fields") {
        return unread([&] {
          return list(v, w, s.Fields,
                      [&](const Json& f, const std::string& fw, SchemaField& out) { return schemaField(f, fw, out); });
        });
      }
      return true;
    });
  }

  // The identifiers, state, error, output and values must decode, or the whole job is refused.
  // Only the operation and the cancellable flag may be malformed.
  bool job(const Json& j, Job& out) {
    return fields(j, "", [&](const std::string& k, const Json& v, const std::string& w) {
      if (k == "id") return u32(v, w, out.ID);
      if (k == "boot_id") return u32(v, w, out.BootID);
      if (k == "request_id") return text(v, w, out.RequestID);
      if (k == "state") return text(v, w, out.State);
      if (k == "operation") return unread([&] { return text(v, w, out.Operation); });
      if (k == "error") return text(v, w, out.Error);
      if (k == "output") return text(v, w, out.Output);
      if (k == "cancellable") return unread([&] { return boolean(v, w, out.Cancellable); });
      if (k == "values") {
        // The callback builds the path of one entry, so an error names the key inside "values" and
        // not just the map.
        return textMap(v, w, out.Values,
                       [](const std::string& mw, const std::string& key) { return at(mw, core::JsonExcerpt(key)); });
      }
      return true;
    });
  }
};

Result<Json> parse(std::string_view json) { return core::ParseJson(json); }

// Parses and decodes with the decoder's member function for T.
template <class T, class Fn>
Result<T> decode(std::string_view json, Fn&& fn) {
  auto doc = parse(json);
  if (!doc) return std::unexpected(doc.error());
  // Arrays, numbers and other scalars are refused here with one clear message. Null is let through
  // to the decoder function.
  if (!doc->is_object() && !doc->is_null()) return core::fail("the answer must be an object");
  // Members absent from the answer keep whatever T starts with, as the decoders write only to
  // members they meet.
  T out;
  // A new decoder for each answer keeps the failure text tied to this document.
  Decoder d;
  if (!fn(d, *doc, out)) return core::fail(d.failure());
  return out;
}

// Exactly the four blanks that JSON allows between tokens, independent of the locale.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where a spelling of NaN or infinity that begins at i ends: a sign, blanks, then nan,
// inf or infinity in any case, followed by the end of the value; 0 when there is none.
size_t notANumberEnd(std::string_view json, size_t i) {
  // For "- nan," the sign moves at to 1 and the blank to 2, the word ends at 5, and the comma
  // there confirms it, so 5 is returned. For "-5" no word follows the sign, and the result is 0.
  size_t at = i;
  if (at < json.size() && (json[at] == '-' || json[at] == '+')) {
    ++at;
    while (at < json.size() && isBlank(json[at])) ++at;
  }
  const auto word = [&](std::string_view w) {
    // The length test comes first, so a word cut off by the end of the input does not match. The
    // subtraction cannot wrap, since at never passes the size.
    return json.size() - at >= w.size() && core::ToLower(json.substr(at, w.size())) == w;
  };
  size_t end = 0;
  // The longer word is tried first: taken as "inf", "infinity" would end before its second "i" and
  // be rejected as not whole.
  if (word("infinity")) {
    end = at + 8;
  } else if (word("nan") || word("inf")) {
    end = at + 3;
  } else {
    return 0;
  }
  // Without a delimiter after it the word is only the start of something else: "nano" must stay as
  // it is for the parser to reject.
  const bool whole =
      end == json.size() || isBlank(json[end]) || json[end] == ',' || json[end] == '}' || json[end] == ']';
  return whole ? end : 0;
}

}  // namespace

bool Job::terminal() const {
  // The comparison is exact, including case. Any other state, an empty one included, counts as not
  // finished.
  return State == "Succeeded" || State == "Failed" || State == "Superseded" || State == "OutcomeUnknown";
}

Result<Gen> DecodeGen(const Json& value) {
  // Null becomes generation -1 and is not an error.
  if (value.is_null()) return Gen(-1);
  // An epoch is a count, never rounded: a whole number in either number form.
  if (const auto g = core::JsonInteger<uint32_t>(value, core::JsonForms::Exact)) return Gen(*g);
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // 7.0 passes and becomes 7, while 7.5 fails, as does NaN, which equals nothing. A value can be
    // whole and still too large for uint32_t, so the conversion below is tested as well.
    if (d == std::trunc(d)) {
      if (const auto g = core::ToInteger<uint32_t>(d)) return Gen(*g);
    }
  }
  return core::fail("invalid generation " + core::JsonValueExcerpt(value));
}

Result<State> DecodeState(std::string_view json) {
  return decode<State>(json, [](Decoder& d, const Json& j, State& s) { return d.state(j, s); });
}

Result<Schema> DecodeSchema(std::string_view json) {
  return decode<Schema>(json, [](Decoder& d, const Json& j, Schema& s) { return d.schema(j, s); });
}

// The same decoder reads the presets nested in a state; here they are the whole answer, so the
// path starts empty.
Result<Presets> DecodePresets(std::string_view json) {
  return decode<Presets>(json, [](Decoder& d, const Json& j, Presets& p) { return d.presets(j, "", p); });
}

Result<Job> DecodeJob(std::string_view json) {
  return decode<Job>(json, [](Decoder& d, const Json& j, Job& out) { return d.job(j, out); });
}

// Turns bare NaN and infinity values, which JSON does not allow, into null: [nan,-inf] becomes
// [null,null]. Everything else is copied byte for byte. The Decode functions above do not call
// this, so it has to run on the text before they do.
std::string NullNaN(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  core::JsonTextTracker texts;
  // True while the last byte outside blanks opens a value position.
  bool valueNext = false;
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    // The tracker has to see the bytes in order to know where quoted text begins and ends. Quoted
    // text is copied unchanged, so a name such as "nan" survives.
    if (texts.inText(c)) {
      valueNext = false;
      out += c;
      continue;
    }
    // Blanks leave valueNext as it is, so the value in ": nan" is still recognised.
    if (isBlank(c)) {
      out += c;
      continue;
    }
    if (valueNext) {
      if (const size_t end = notANumberEnd(json, i); end != 0) {
        out += "null";
        // The loop's increment then lands on the delimiter after the word, which is handled
        // normally. The skipped bytes contain no quotes, so the tracker misses nothing.
        i = end - 1;
        valueNext = false;
        continue;
      }
    }
    // A comma in an object is followed by a key, not a value, but a key is quoted and never
    // reaches the check above. Any other byte ends the value position, so a match cannot begin in
    // the middle of a token.
    valueNext = c == ':' || c == '[' || c == ',';
    out += c;
  }
  return out;
}

}  // namespace nx7::wifi
