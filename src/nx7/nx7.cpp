/*
 * Turns the panel's text into typed values or errors, keeping nothing between calls. ParseReply
 * takes the framing off a raw reply and gives either the bare value or an error; the other parsers
 * do no unframing, so they need text that is already stripped. An error reply travels as a chain
 * of message, payload and mark, which lets AsDeviceError and AsRefused get the payload back after
 * callers have wrapped the error. The list readers share one splitter and one strict integer
 * reader, and the product table's motor field names are matched against the settings table's keys.
 */
#include "nx7/nx7.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

namespace nx7::nx7 {

namespace {

// Both views point at string literals, so a text handed out by ErrorText stays valid for the whole
// run.
struct CodeText {
  std::string_view code;
  std::string_view text;
};

// An entry must not have an empty text: DeviceError::message takes an empty lookup result to mean
// an unknown code and would print "device error !" instead.
constexpr CodeText kCodes[] = {
    {"100", "unknown command"},
    {"200", "firmware upload failed: checksum mismatch"},
    {"201", "firmware upload failed: file too short (transfer interrupted)"},
    {"202", "firmware upload failed: file too long"},
    {"300", "automatic calibration failed: current measurement failed"},
    {"400", "configuration backup could not be saved"},
    {"401", "configuration backup could not be read"},
};

// A plain range test, so unlike std::isdigit it does not depend on the locale and accepts a
// negative char without undefined behaviour.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The payload of a DeviceError / Refused is the message of the error directly
// wrapping the mark: top message → payload → mark.
std::optional<std::string> payloadOf(const core::Error& err, const core::Sentinel& mark) {
  // For "read failed" → "unknown command (!100)" → "100" → mark, the walk stops at "100", the link
  // whose cause is the mark. Outer links are passed over, so added context does not hide the code.
  for (const core::Error* e = &err; e != nullptr; e = e->cause().get()) {
    const auto& c = e->cause();
    // The mark is compared by address, so a second Sentinel with the same text would not match.
    if (c && c->sentinel() == &mark && !c->cause()) return e->message();
  }
  // A bare mark ends here too, since no link around it could hold a payload.
  return std::nullopt;
}

// Builds the chain from the inside out. A further link between payload and mark would be returned
// by payloadOf in place of the payload.
core::Error marked(std::string message, std::string payload, const core::Sentinel& mark) {
  return core::Error::withMessage(std::move(message), core::Error::withMessage(std::move(payload), core::Error(mark)));
}

}  // namespace

std::string_view ErrorText(std::string_view code) {
  for (const auto& c : kCodes) {
    if (c.code == code) return c.text;
  }
  return {};
}

std::string DeviceError::message() const {
  const auto text = ErrorText(Code);
  if (text.empty()) return "device error !" + Code;
  return std::string(text) + " (!" + Code + ")";
}

core::Error DeviceError::error() const { return marked(message(), Code, kDeviceErrorMark); }

std::string Refused::message() const { return "device refused: " + Reason; }

core::Error Refused::error() const { return marked(message(), Reason, kRefusedMark); }

std::optional<DeviceError> AsDeviceError(const core::Error& err) {
  if (!err.is(kDeviceErrorMark)) return std::nullopt;
  auto code = payloadOf(err, kDeviceErrorMark);
  if (!code) return std::nullopt;
  return DeviceError{std::move(*code)};
}

std::optional<Refused> AsRefused(const core::Error& err) {
  if (!err.is(kRefusedMark)) return std::nullopt;
  auto reason = payloadOf(err, kRefusedMark);
  if (!reason) return std::nullopt;
  return Refused{std::move(*reason)};
}

bool IsDeviceError(const core::Error& err, std::string_view code) {
  const auto d = AsDeviceError(err);
  return d && d->Code == code;
}

bool IsUnknownCommand(const core::Error& err) { return IsDeviceError(err, kUnknownCommand); }

bool IsConflict(const core::Error& err) {
  const auto r = AsRefused(err);
  return r && ToLower(r->Reason).find("conflict") != std::string::npos;
}

Result<std::string> ParseReply(std::string_view text) {
  // The forms below are tried in order and several overlap, so moving a test changes the result.
  // Line ends go first because the tests look at the last character.
  std::string_view t = text;
  while (!t.empty() && (t.back() == '\r' || t.back() == '\n')) t.remove_suffix(1);

  // "SMSD500(OK)" gives "SMSD500". A bare "(OK)" is left to the next test, which returns "OK"
  // instead of an empty value.
  if (t.ends_with("(OK)") && !t.starts_with("(")) {
    return std::string(TrimSpace(t.substr(0, t.size() - 4)));
  }
  // The inside is not trimmed, and "()" is a valid empty value rather than a malformed reply.
  if (t.starts_with("(") && t.ends_with(")")) {
    return std::string(t.substr(1, t.size() - 2));
  }
  // Must stand before the plain "!" form, which would turn "!(busy)" into a DeviceError with the
  // code "(busy".
  if (t.starts_with("!(") && t.ends_with(")")) {
    return core::fail(Refused{std::string(t.substr(2, t.size() - 3))});
  }
  if (t.starts_with("!") && t.ends_with(")")) {
    return core::fail(DeviceError{std::string(t.substr(1, t.size() - 2))});
  }
  // "...!123)": an error code after noise.
  if (t.size() >= 5) {
    // "x9!201)" yields code 201. Three digits are demanded here, while the form above takes
    // whatever follows the "!".
    const auto tail = t.substr(t.size() - 5);
    if (tail[0] == '!' && isDigit(tail[1]) && isDigit(tail[2]) && isDigit(tail[3]) && tail[4] == ')') {
      return core::fail(DeviceError{std::string(tail.substr(1, 3))});
    }
  }
  return core::fail("malformed reply " + Quote(t));
}

namespace {

// Decimal integer with an optional sign, nothing else.
template <class T>
std::optional<T> parseInt(std::string_view s, bool& range) {
  // Tells the caller whether a refusal was about size or syntax. It is reset on entry, so one
  // variable can serve several calls in a row, as in ParseNamedPreset.
  range = false;
  bool neg = false;
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    // An unsigned target refuses either sign, so a preset revision of "+7" is malformed.
    if constexpr (std::numeric_limits<T>::is_signed) {
      neg = digits[0] == '-';
      digits.remove_prefix(1);
    } else {
      return std::nullopt;
    }
  }
  if (digits.empty()) return std::nullopt;
  // Checked before any arithmetic, so a very long text with a stray letter is reported as bad
  // syntax and not as out of range.
  for (char c : digits) {
    if (!isDigit(c)) return std::nullopt;
  }
  // Accumulate as a negative number so the minimum value reads too.
  using W = std::conditional_t<std::numeric_limits<T>::is_signed, int64_t, uint64_t>;
  if constexpr (std::numeric_limits<T>::is_signed) {
    W v = 0;
    for (char c : digits) {
      const int d = c - '0';
      // Tests before multiplying, because signed overflow is undefined. For int64_t, v =
      // -922337203685477580 may still take the digit 8, which gives the minimum exactly; with the
      // digit 9 the bound becomes -922337203685477579 and the text is refused.
      if (v < (std::numeric_limits<T>::min() + d) / 10) {
        range = true;
        return std::nullopt;
      }
      v = v * 10 - d;
    }
    if (!neg) {
      // The minimum has no positive counterpart, so "9223372036854775808" without a minus is out
      // of range and negating it would overflow.
      if (v == std::numeric_limits<T>::min()) {
        range = true;
        return std::nullopt;
      }
      v = -v;
    }
    return static_cast<T>(v);
  } else {
    W v = 0;
    for (char c : digits) {
      const W d = static_cast<W>(c - '0');
      // For uint32_t, "4294967295" passes because 429496729 equals the bound for a last digit of
      // 5; a last digit of 6 lowers the bound to 429496728 and fails.
      if (v > (std::numeric_limits<T>::max() - d) / 10) {
        range = true;
        return std::nullopt;
      }
      v = v * 10 + d;
    }
    return static_cast<T>(v);
  }
}

// An integer value, 0 when missing or unreadable.
int64_t intOr0(std::string_view s) {
  bool range = false;
  return parseInt<int64_t>(s, range).value_or(0);
}

std::vector<std::string_view> split(std::string_view s, char sep, size_t limit = 0) {
  // Yields at least one piece, an empty one for empty text. With a limit, the last piece keeps the
  // rest uncut, separators included.
  std::vector<std::string_view> out;
  while (true) {
    if (limit != 0 && out.size() + 1 == limit) break;
    const auto i = s.find(sep);
    if (i == std::string_view::npos) break;
    out.push_back(s.substr(0, i));
    s.remove_prefix(i + 1);
  }
  out.push_back(s);
  return out;
}

}  // namespace

Result<int64_t> Num(std::string_view text) {
  const auto t = TrimSpace(text);
  bool range = false;
  if (auto v = parseInt<int64_t>(t, range)) return *v;
  return core::fail("parsing " + Quote(t) + (range ? ": value out of range" : ": invalid syntax"));
}

std::string Field(std::string_view text, std::string_view key) {
  // The first matching key wins, even when its value is empty. The cut is at the first "=", so a
  // value may contain more of them.
  for (const auto piece : split(text, ',')) {
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    if (TrimSpace(piece.substr(0, eq)) == key) return std::string(TrimSpace(piece.substr(eq + 1)));
  }
  return {};
}

Identity ParseIdentity(std::string_view text) {
  // Unlike in Field, keys match in any letter case and a repeated key overwrites the earlier
  // value. Without a board, Ok ends up false.
  Identity id;
  for (const auto raw : split(text, ',')) {
    const auto piece = TrimSpace(raw);
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    const auto key = ToLower(TrimSpace(piece.substr(0, eq)));
    const auto value = TrimSpace(piece.substr(eq + 1));
    if (key == "board") id.Board = value;
    if (key == "version") id.Version = value;
  }
  id.Ok = id.Board.starts_with("Velmora.NX");
  return id;
}

std::optional<double> ParseTemp(std::string_view text) {
  auto t = TrimSpace(text);
  // from_chars takes no "+" but does take "inf" and "nan": accept a sign, then
  // insist on a digit or a point.
  auto body = t;
  if (body.starts_with('+') || body.starts_with('-')) body.remove_prefix(1);
  // Also stops a double sign: "+-5" leaves "-5" here, which begins with neither a digit nor a
  // point.
  if (body.empty() || !(isDigit(body[0]) || body[0] == '.')) return std::nullopt;
  if (t.starts_with('+')) t.remove_prefix(1);
  double v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  // The end check refuses trailing text such as "21.5C", and a lone "." fails in from_chars
  // itself.
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  if (!std::isfinite(v) || v < -40 || v > 125) return std::nullopt;
  return v;
}

core::GeneralStatus ParseStatus(std::string_view text) {
  core::GeneralStatus st;
  st.Level = "ok";
  // Neither an empty line nor "100" is shown as a status: the level stays "ok" and Text and
  // Message are left unset.
  if (text.empty() || text == "100") return st;
  st.Text = std::string(text);
  const std::string low = ToLower(text);
  const auto has = [&](std::string_view w) { return low.find(w) != std::string::npos; };
  const auto set = [&](std::string_view level, std::string_view msg) {
    st.Level = level;
    st.Message = msg;
  };

  constexpr std::string_view kLightOffIn = "light off in:";
  constexpr std::string_view kManualPrefix = "ok, manual button mode - ";
  // The first match wins, and substring tests come before the exact "ok" texts. A line that holds
  // both "not initialized" and "motor moving" is therefore reported as the motor warning.
  if (has("not initialized")) {
    set("warn", "The cover motor is not initialized. Check the motor cable and power, then restart the panel.");
    st.NotInitialized = true;
  } else if (has("not calibrated")) {
    set("warn", "The cover is not calibrated. Run the calibration in Settings before using the cover.");
    st.NotCalibrated = true;
  } else if (has("asiair control mode active")) {
    set("info", "ASIAIR cable control is active — the ASIAIR power port drives the panel.");
    st.AsiairActive = true;
  } else if (has("manual timer expired")) {
    set("info", "The light turned off after its manual timer expired.");
  } else if (has("timeout expired")) {
    set("info", "The light turned off after its 180-minute timeout.");
  } else if (has("motor moving")) {
    set("info", "The light is off while the cover moves.");
  } else if (has("panel opened")) {
    set("info", "The light is off because the cover is open.");
  } else if (const auto i = low.find(kLightOffIn); i != std::string::npos) {
    set("ok", "Remote control mode");
    // The timer is cut from the lower-case copy: "Light off in: 12 Min" gives "12 min".
    st.LightTimer = TrimSpace(std::string_view(low).substr(i + kLightOffIn.size()));
  } else if (low.starts_with(kManualPrefix)) {
    set("ok", "Manual button mode");
    st.LightTimer = low.substr(kManualPrefix.size());
  } else if (low == "ok, manual button mode active") {
    set("ok", "Manual button mode");
  } else if (low == "ok, remote control mode") {
    set("ok", "Remote control mode");
  } else if (low == "ok") {
    set("ok", "OK");
  } else {
    set("info", text);
  }
  return st;
}

std::optional<core::DeviceCaps> ParseCaps(std::string_view text) {
  core::DeviceCaps c;
  for (const auto piece : split(text, ',')) {
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    c.Raw[std::string(TrimSpace(piece.substr(0, eq)))] = std::string(TrimSpace(piece.substr(eq + 1)));
  }
  // Raw keeps every pair, also those with keys not read below, but a line without "v" is no
  // capability line at all.
  if (!c.Raw.contains("v")) return std::nullopt;
  // A missing key and an unreadable number both read as 0, so a flag is set by exactly 1 and by no
  // other number.
  const auto num = [&](const char* key) -> int64_t {
    const auto it = c.Raw.find(key);
    return it == c.Raw.end() ? 0 : intOr0(it->second);
  };
  c.V = num("v");
  c.Bridge = num("bridge") == 1;
  c.Bulk = num("bulk");
  c.BulkWindow = num("bulk_window");
  c.BulkBaudMax = num("bulk_baud_max");
  c.ComponentStream = num("component_stream") == 1;
  c.UploadBulk = num("upload_bulk") == 1;
  c.Staging = num("staging") == 1;
  c.Guard = num("guard") == 1;
  c.Presets = num("presets") == 1;
  // Both limits depend on the maximum being reported; without it they keep the defaults of
  // DeviceCaps.
  if (c.Raw.contains("brightness_max")) {
    c.BrightnessMin = num("brightness_min");
    c.BrightnessMax = num("brightness_max");
  }
  if (const auto it = c.Raw.find("heater"); it != c.Raw.end()) {
    // "0|x|2" gives the modes 0 and 2: an unreadable piece is skipped and the rest is kept.
    for (const auto piece : split(it->second, '|')) {
      bool range = false;
      if (auto v = parseInt<int64_t>(TrimSpace(piece), range)) c.HeaterModes.push_back(*v);
    }
  }
  return c;
}

bool UsbBulkV2(const core::DeviceCaps& caps) {
  return caps.Bridge && caps.Bulk > 1 && caps.BulkWindow > 3 && caps.ComponentStream;
}

core::Caps CapsOf(int64_t product) {
  core::Caps c;
  c.Product = product;
  // Must be kept in step with the cases below when a product is added.
  c.Known = product >= 1 && product <= 5;
  switch (product) {
    case 1:
      c.Name = "NX7";
      c.Motor = true, c.Light = true, c.Heater = true, c.ManualCal = true, c.AsiairLight = true, c.AsiairMotor = true;
      // These names must be spelled like the keys in the settings table; ReadsFor compares them as
      // text, so a misspelt one is simply not read.
      c.MotorFields = {"openingOffset", "closingOffset", "settleMs", "customOpen", "customOpenCurrent", "obstacle"};
      break;
    case 2:
      c.Name = "RQ5";
      c.Light = true, c.AsiairLight = true;
      break;
    case 3:
      c.Name = "ONX7";
      c.Motor = true, c.STS = true, c.Light = true, c.Heater = true, c.AsiairLight = true, c.AsiairMotor = true;
      c.MotorFields = {"settleMs"};
      break;
    case 4:
      c.Name = "NX7+";
      c.Motor = true, c.STS = true, c.Light = true, c.Heater = true, c.AsiairLight = true, c.AsiairMotor = true;
      c.MotorFields = {"settleMs", "customOpen", "obstacle"};
      break;
    case 5:
      c.Name = "SNX7";
      c.Motor = true, c.STS = true, c.AsiairMotor = true;
      c.MotorFields = {"settleMs", "customOpen", "obstacle"};
      break;
    default:
      c.Name = "NX7 (unknown type)";
      c.Motor = true, c.Light = true;
      c.MotorFields = {"settleMs"};
      break;
  }
  return c;
}

using core::HasControl;
using core::RuneCount;

Result<> ValidPresetName(std::string_view name) {
  constexpr size_t kMaxChars = 10;
  // Comes first so that the character count works on well-formed text; the empty test then has to
  // precede front() and back().
  if (!ValidUTF8(name)) return core::fail("the name is not valid text");
  if (name.empty()) return core::fail("enter a name");
  // Valid UTF-8 needs at most four bytes a character, so ten characters fit in 40 bytes.
  if (RuneCount(name) > kMaxChars || name.size() > 4 * kMaxChars) {
    return core::fail("at most " + std::to_string(kMaxChars) + " characters");
  }
  if (name.find_first_of("[]|") != std::string_view::npos) return core::fail("[ ] and | are not allowed");
  if (name.front() == ' ' || name.back() == ' ') return core::fail("no leading or trailing spaces");
  if (HasControl(name)) return core::fail("control characters are not allowed");
  return {};
}

Result<NamedPreset> ParseNamedPreset(std::string_view text) {
  const auto bad = [&] { return core::fail("malformed preset " + Quote(text)); };
  // "7|1|2048|Flats" becomes revision 7, active, value 2048. With the limit of 4, a further "|"
  // stays in the name, where ValidPresetName refuses it.
  const auto parts = split(text, '|', 4);
  if (parts.size() != 4) return bad();
  bool range = false;
  const auto rev = parseInt<uint32_t>(parts[0], range);
  if (!rev || *rev == 0) return bad();
  const auto active = parseInt<int64_t>(parts[1], range);
  if (!active || (*active != 0 && *active != 1)) return bad();
  const auto value = parseInt<int64_t>(parts[2], range);
  if (!value || *value < 0 || *value > kBrightnessMax) return bad();
  if (!ValidPresetName(parts[3])) return bad();
  return NamedPreset{*rev, *active == 1, *value, std::string(parts[3])};
}

}  // namespace nx7::nx7
