/*
 * Describes records at compile time, so that generic code can walk their members without knowing
 * them. A field pairs a JSON name with a pointer to member and carries the rule for empty values
 * in its type; a record's fields sit in a constexpr tuple reached through Of<R>::list.
 * forEachRecord hands a visitor the record types, and forEachField<R> then hands it that record's
 * fields, from which it reads the name, the member and the rule. The traits let such a visitor
 * tell containers and optionals from plain values. Nothing here holds state that changes at run
 * time.
 */
#pragma once
// The JSON members of every record, in the order they go out. This is the one place
// that names them: to_json and from_json (records.cpp) are built from these lists, and
// so is the test that holds the page's declarations to them.
//
// Lists and maps that were never filled, and empty optionals, go out as null whatever
// the rule; a member made with omitEmpty is left out altogether while it is empty.
#include <map>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/records.h"

namespace nx7::core::fields {

// The rule is a template argument of Field rather than a value stored in it, so code visiting a
// field can choose its branch with if constexpr and need not compile the omitting path for member
// types that have no notion of being empty.
enum class WhenEmpty { Send, Omit };

// One entry of a record's list: R is the record, M the type of the member. Since both are part of
// the type, two fields of one record usually have different types, which is why a list is a tuple
// and not an array, and why a visitor has to be generic.
template <class R, class M, WhenEmpty W = WhenEmpty::Send>
struct Field {
  using Member = M;
  // Static, so it takes no room in the object and no place in the braces that build a Field. A
  // visitor reads it from the field's type, for example as std::decay_t<decltype(f)>::whenEmpty.
  static constexpr WhenEmpty whenEmpty = W;
  // Only the pointer is kept, not a copy of the text, so the characters must live as long as the
  // field. The lists below pass string literals, which last for the whole program.
  const char* name;
  // Bound to no particular record: record.*f.member reaches the value in whichever record is at
  // hand, read-only through a const one and writable otherwise. One list therefore serves both
  // directions of the conversion.
  M R::*member;
};

// Deduces R and M from the pointer, so a list entry never spells out the member's type, and
// changing that type in the record needs no edit here. For a member inherited from a base class
// the language gives &R::X the base's type, so R would then be deduced as the base and not as the
// record listed.
template <class R, class M>
constexpr Field<R, M> field(const char* name, M R::*member) {
  // Aggregate initialisation goes by position, so name must stay declared before member in Field.
  return {name, member};
}

// Differs from field() only in the returned type. As the rule is chosen by which of the two
// functions an entry calls, switching a member between null and absent means changing that one
// word in its list.
template <class R, class M>
constexpr Field<R, M, WhenEmpty::Omit> omitEmpty(const char* name, M R::*member) {
  return {name, member};
}

// Answers false unless a specialisation below matches. Matching is by exact type:
// IsList<std::vector<int>> is true, but IsList<const std::vector<int>> and
// IsList<std::vector<int>&> are false, so a type taken from decltype of an expression must lose
// its const and reference first.
template <class T>
struct IsList : std::false_type {};
// The allocator is left open so that a vector with a custom one still counts as a list.
template <class T, class A>
struct IsList<std::vector<T, A>> : std::true_type {};
// Maps count as lists here, so code that needs to tell an array from an object has to make a
// further distinction of its own. Other containers, such as std::unordered_map, std::set or
// std::array, stay with the false case until they get a specialisation.
template <class K, class V, class C, class A>
struct IsList<std::map<K, V, C, A>> : std::true_type {};

// Kept apart from IsList, and looking at the outermost type only: std::optional<std::vector<int>>
// is an optional and not a list, while std::vector<std::optional<int>> is a list and not an
// optional. As with IsList, const and references must be removed before asking.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// The record's name, as the page declares it too; empty for anything that is not a record.
template <class T>
inline constexpr std::string_view recordName{};
// #T turns the record's name as written into a string, so Caps yields "Caps" and renaming the
// struct changes the published name with it. The specialisations are inline because this header
// may be included in several source files. The semicolon belongs to the macro, so the expansions
// can follow one another without a separator.
#define NX7_RECORD_NAME(T) \
  template <>              \
  inline constexpr std::string_view recordName<T>{#T};
// Expands the macro above for the records in the list, which makes recordName non-empty for them.
// This has to come before code that uses recordName<T> for one of these types, since a
// specialisation must be declared before its first use.
NX7_RECORDS(NX7_RECORD_NAME)
#undef NX7_RECORD_NAME

// Of<R>::list holds the fields of record R; inside NX7_FIELDS, R names the record.
template <class R>
struct Of;
// Specialises Of for one record. The general template is only declared, so asking for the fields
// of a type that has no list stops the build instead of quietly yielding an empty object. The
// field list is variadic because its entries are separated by commas, and the alias R comes before
// the tuple so that entries can say &R::Name whatever the record is called. The tuple's type is
// deduced, so adding an entry needs no other change here.
#define NX7_FIELDS(T, ...)                                \
  template <>                                             \
  struct Of<T> {                                          \
    using R = T;                                          \
    static constexpr auto list = std::tuple{__VA_ARGS__}; \
  };

// Calls f(field) for every field of R, in order.
template <class R, class F>
void forEachField(F&& f) {
  // The fold over the comma operator runs left to right, which is what guarantees the order: for
  // Source, f gets "repository" and then "channel". Results of f are dropped and the walk cannot
  // stop early, so a visitor that may fail has to remember that itself and skip the remaining
  // calls. R cannot be deduced from the arguments, so callers name it, as in
  // forEachField<Source>(f).
  std::apply([&](const auto&... each) { (f(each), ...); }, Of<R>::list);
}

// Calls f.template operator()<R>() for every record, in the order of NX7_RECORDS.
template <class F>
void forEachRecord(F&& f) {
// The record is passed as a template argument alone, with no object, so f needs a templated call
// operator, such as a lambda starting with []<class R>(). The word template is required because
// the type of f is itself a parameter; without it the < would be read as a comparison. As in
// forEachField, results are ignored and all records are visited.
#define NX7_VISIT_RECORD(T) f.template operator()<T>();
  NX7_RECORDS(NX7_VISIT_RECORD)
#undef NX7_VISIT_RECORD
}

// From here on, the string is the name outside the program and the pointer the member inside it.
// The two need not agree: PackageView sends its member ESP as "espVersion". The compiler rejects a
// pointer to a member that does not exist, but it cannot notice a misspelt string or a member left
// out of its list; such a member is simply not visited. Moving an entry changes the output order.
// Only lightTimer here and module, ssid and hostname in RestorePlan are dropped when empty; the
// other entries keep their key.
NX7_FIELDS(GeneralStatus,
           field("text", &R::Text),
           field("level", &R::Level),
           omitEmpty("lightTimer", &R::LightTimer),
           field("message", &R::Message),
           field("notCalibrated", &R::NotCalibrated),
           field("notInitialized", &R::NotInitialized),
           field("asiairActive", &R::AsiairActive))

NX7_FIELDS(Status,
           field("connected", &R::Connected),
           field("healthy", &R::Healthy),
           field("busy", &R::Busy),
           field("operation", &R::Operation),
           field("cover", &R::Cover),
           field("position", &R::Position),
           field("target", &R::Target),
           field("moving", &R::Moving),
           field("direction", &R::Direction),
           field("endpoint", &R::Endpoint),
           field("light", &R::Light),
           field("brightness", &R::Brightness),
           field("selected", &R::Selected),
           field("ownership", &R::Ownership),
           field("heater", &R::Heater),
           field("hasTemp", &R::HasTemp),
           field("tempC", &R::TempC),
           field("general", &R::General),
           field("wifiActive", &R::WiFiActive),
           field("sampleMs", &R::SampleMs))

NX7_FIELDS(Caps,
           field("product", &R::Product),
           field("name", &R::Name),
           field("known", &R::Known),
           field("motor", &R::Motor),
           field("sts", &R::STS),
           field("light", &R::Light),
           field("heater", &R::Heater),
           field("manualCal", &R::ManualCal),
           field("asiairLight", &R::AsiairLight),
           field("asiairMotor", &R::AsiairMotor),
           field("motorFields", &R::MotorFields))

NX7_FIELDS(DeviceCaps,
           field("v", &R::V),
           field("bridge", &R::Bridge),
           field("bulk", &R::Bulk),
           field("bulkWindow", &R::BulkWindow),
           field("bulkBaudMax", &R::BulkBaudMax),
           field("componentStream", &R::ComponentStream),
           field("uploadBulk", &R::UploadBulk),
           field("staging", &R::Staging),
           field("guard", &R::Guard),
           field("presets", &R::Presets),
           field("brightnessMin", &R::BrightnessMin),
           field("brightnessMax", &R::BrightnessMax),
           field("heaterModes", &R::HeaterModes),
           field("raw", &R::Raw))

NX7_FIELDS(Features,
           field("control", &R::Control),
           field("settings", &R::Settings),
           field("asiair", &R::Asiair),
           field("calibration", &R::Calibration),
           field("firmware", &R::Firmware),
           field("console", &R::Console),
           field("recovery", &R::Recovery),
           field("namedPresets", &R::NamedPresets),
           field("staging", &R::Staging),
           field("moduleBridge", &R::ModuleBridge),
           field("note", &R::Note),
           field("reasons", &R::Reasons))

NX7_FIELDS(DeviceInfo,
           field("id", &R::ID),
           field("conn", &R::Conn),
           field("address", &R::Address),
           field("product", &R::Product),
           field("caps", &R::Caps),
           field("label", &R::Label),
           field("board", &R::Board),
           field("firmware", &R::Firmware),
           field("serial", &R::Serial),
           field("name", &R::Name),
           field("features", &R::Features),
           field("panelSerial", &R::PanelSerial),
           field("protocol", &R::Protocol),
           field("bootId", &R::BootID),
           field("devCaps", &R::DevCaps),
           field("moduleId", &R::ModuleID),
           field("moduleVersion", &R::ModuleVersion),
           field("moduleBootId", &R::ModuleBootID),
           field("accessory", &R::Accessory),
           field("module", &R::Module),
           field("cardId", &R::CardID),
           field("missing", &R::Missing))

NX7_FIELDS(Settings,
           field("has", &R::Has),
           field("buttonPresets", &R::ButtonPresets),
           field("circuitLed", &R::CircuitLed),
           field("openingOffset", &R::OpeningOffset),
           field("closingOffset", &R::ClosingOffset),
           field("settleMs", &R::SettleMs),
           field("customOpen", &R::CustomOpen),
           field("customOpenCurrent", &R::CustomOpenCurrent),
           field("obstacle", &R::Obstacle),
           field("asiairOff", &R::AsiairOff),
           field("asiairPresets", &R::AsiairPresets),
           field("asiairMin", &R::AsiairMin),
           field("asiairMax", &R::AsiairMax),
           field("openedPulse", &R::OpenedPulse),
           field("closedPulse", &R::ClosedPulse))

NX7_FIELDS(SaveResult,
           field("saved", &R::Saved),
           field("errors", &R::Errors),
           field("settings", &R::Settings))

NX7_FIELDS(Preset,
           field("slot", &R::Slot),
           field("active", &R::Active),
           field("name", &R::Name),
           field("value", &R::Value))

NX7_FIELDS(Presets,
           field("available", &R::Available),
           field("named", &R::Named),
           field("revision", &R::Revision),
           field("entries", &R::Entries),
           field("reason", &R::Reason))

NX7_FIELDS(PresetEdit,
           field("revision", &R::Revision),
           field("slot", &R::Slot),
           field("active", &R::Active),
           field("name", &R::Name),
           field("value", &R::Value))

NX7_FIELDS(PresetResult,
           field("presets", &R::Presets),
           field("conflict", &R::Conflict),
           field("error", &R::Error))

NX7_FIELDS(LogLine,
           field("time", &R::Time),
           field("kind", &R::Kind),
           field("text", &R::Text),
           field("poll", &R::Poll))

NX7_FIELDS(FlashEvent,
           field("stage", &R::Stage),
           field("state", &R::State),
           field("percent", &R::Percent),
           field("message", &R::Message))

NX7_FIELDS(FlashOptions,
           field("withoutBackup", &R::WithoutBackup),
           field("reinstallPanel", &R::ReinstallPanel),
           field("reinstallModule", &R::ReinstallModule))

NX7_FIELDS(FlashResult,
           field("ok", &R::OK),
           field("version", &R::Version),
           field("message", &R::Message),
           field("snapshot", &R::Snapshot),
           field("settingsDiffer", &R::SettingsDiffer),
           field("settingsCheck", &R::SettingsCheck),
           field("differences", &R::Differences),
           field("backupConsent", &R::BackupConsent),
           field("panelResult", &R::PanelResult),
           field("moduleResult", &R::ModuleResult))

NX7_FIELDS(PortInfo,
           field("name", &R::Name),
           field("conn", &R::Conn),
           field("nx7", &R::NX7),
           field("possible", &R::Possible),
           field("vid", &R::VID),
           field("pid", &R::PID),
           field("product", &R::Product),
           field("serial", &R::Serial))

NX7_FIELDS(Route,
           field("kind", &R::Kind),
           field("address", &R::Address),
           field("present", &R::Present),
           field("note", &R::Note))

NX7_FIELDS(DeviceCard,
           field("id", &R::ID),
           field("conn", &R::Conn),
           field("label", &R::Label),
           field("product", &R::Product),
           field("address", &R::Address),
           field("identity", &R::Identity),
           field("panelSerial", &R::PanelSerial),
           field("firmware", &R::Firmware),
           field("name", &R::Name),
           field("routes", &R::Routes),
           field("module", &R::Module),
           field("note", &R::Note),
           field("present", &R::Present),
           field("saved", &R::Saved),
           field("open", &R::Open),
           field("openRoute", &R::OpenRoute),
           field("possible", &R::Possible),
           field("wifiToo", &R::WiFiToo))

NX7_FIELDS(NetDevice,
           field("host", &R::Host),
           field("name", &R::Name),
           field("mac", &R::MAC),
           field("version", &R::Version),
           field("product", &R::Product),
           field("firmware", &R::Firmware),
           field("serial", &R::Serial),
           field("bootId", &R::BootID),
           field("v2", &R::V2),
           field("note", &R::Note))

NX7_FIELDS(RestorePlan,
           field("kind", &R::Kind),
           field("serial", &R::Serial),
           omitEmpty("module", &R::Module),
           field("product", &R::Product),
           omitEmpty("ssid", &R::SSID),
           omitEmpty("hostname", &R::Hostname),
           field("stationPasswordRequired", &R::StationPasswordRequired),
           field("panelChanges", &R::PanelChanges),
           field("moduleChanges", &R::ModuleChanges),
           field("note", &R::Note))

NX7_FIELDS(ExportResult,
           field("saved", &R::Saved),
           field("name", &R::Name),
           field("note", &R::Note))

NX7_FIELDS(NetSearch,
           field("seq", &R::Seq),
           field("state", &R::State),
           field("running", &R::Running),
           field("found", &R::Found),
           field("unusable", &R::Unusable),
           field("error", &R::Error),
           field("finished", &R::Finished),
           field("manual", &R::Manual))

NX7_FIELDS(SimControl,
           field("key", &R::Key),
           field("label", &R::Label),
           field("on", &R::On))

NX7_FIELDS(PackageView,
           field("name", &R::Name),
           field("format", &R::Format),
           field("version", &R::Version),
           field("release", &R::Release),
           field("notes", &R::Notes),
           field("sha256", &R::SHA256),
           field("size", &R::Size),
           field("appSize", &R::AppSize),
           field("hasUf2", &R::HasUF2),
           field("system", &R::System),
           field("espVersion", &R::ESP))

NX7_FIELDS(Source,
           field("repository", &R::Repository),
           field("channel", &R::Channel))

NX7_FIELDS(Stage,
           field("id", &R::ID),
           field("label", &R::Label))

NX7_FIELDS(BoardPlan,
           field("board", &R::Board),
           field("installed", &R::Installed),
           field("offered", &R::Offered),
           field("action", &R::Action),
           field("reason", &R::Reason),
           field("selected", &R::Selected),
           field("canReinstall", &R::CanReinstall))

NX7_FIELDS(FirmwareTarget,
           field("current", &R::Current),
           field("available", &R::Available),
           field("stages", &R::Stages),
           field("blocked", &R::Blocked),
           field("notes", &R::Notes),
           field("system", &R::System),
           field("panel", &R::Panel),
           field("module", &R::Module),
           field("route", &R::Route))

NX7_FIELDS(UpdateManifest,
           field("release", &R::Release),
           field("sequence", &R::Sequence),
           field("fwVersion", &R::FwVersion),
           field("espVersion", &R::EspVersion),
           field("fwNotes", &R::FwNotes),
           field("fwUrl", &R::FwURL),
           field("fwSize", &R::FwSize),
           field("fwSha256", &R::FwSHA256),
           field("appVersion", &R::AppVersion),
           field("appPage", &R::AppPage),
           field("appNotes", &R::AppNotes))

NX7_FIELDS(UpdateCheck,
           field("current", &R::Current),
           field("appNewer", &R::AppNewer),
           field("appVersion", &R::AppVersion),
           field("appPage", &R::AppPage),
           field("appNotes", &R::AppNotes),
           field("fwVersion", &R::FwVersion),
           field("fwNotes", &R::FwNotes),
           field("fwSize", &R::FwSize),
           field("fwNewer", &R::FwNewer),
           field("espVersion", &R::EspVersion),
           field("panelNewer", &R::PanelNewer),
           field("moduleNewer", &R::ModuleNewer),
           field("fwLoaded", &R::FwLoaded))

#undef NX7_FIELDS

}  // namespace nx7::core::fields

