// The Wi-Fi module's own settings and operations, through whichever route the
// panel is open on: the module's HTTP API or the panel's USB mailbox.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>

#include "core/json_decode.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "panel/panel.h"
#include "session/session.h"
#include "wifi/device.h"

namespace nx7::panel {

using core::fail;

namespace {

constexpr const char* kNoBridge = "this panel firmware cannot reach the Wi-Fi module over USB (needs protocol v2)";
constexpr const char* kNoModule = "not available over this connection";

// The operations the page may run directly.
constexpr const char* kPageOps[] = {"wifi.scan",     "asiair.action", "debug.set",     "debug.read",
                                    "network.reset", "module.reset",  "module.restart"};

// These operations run only when the arguments carry an explicit confirmation, which ModuleOp
// checks.
bool needsConfirm(const std::string& op) {
  return op == "network.reset" || op == "module.reset" || op == "module.restart";
}

}  // namespace

// Picks the route by the concrete device type. Both lambdas hold the device by shared pointer, so
// it stays alive as long as the route does, even if the panel drops it meanwhile.
Result<ModuleRoute> callerOf(const std::shared_ptr<core::Device>& dev) {
  if (auto w = std::dynamic_pointer_cast<wifi::Device>(dev)) {
    ModuleRoute r;
    // The device's own decoding only insists on an object; the reply rule comes here.
    r.caller.call = [w](const std::string& operation, json args, core::Duration limit) -> Result<json> {
      auto reply = w->ModuleCall(operation, std::move(args), limit);
      if (!reply) {
        // A refusal without a reason is worded the same way over both routes.
        if (reply.error().is(wifi::kRefusedWithoutReason)) return fail(kRefused);
        return fail(reply.error());
      }
      return DecodeReply(operation, std::move(*reply));
    };
    return r;
  }
  if (auto s = std::dynamic_pointer_cast<session::Session>(dev)) {
    // Checked up front, so firmware without the bridge gets a clear message and no mailbox request
    // goes out.
    if (!s->Info().Features.ModuleBridge) return fail(kNoBridge);
    ModuleRoute r;
    r.caller = MailboxCaller([s](std::string_view request, core::Duration limit) { return s->Mailbox(request, limit); });
    // Set on the USB route alone; moduleSeen uses it to tell the session which module answered.
    r.sess = s;
    return r;
  }
  return fail(kNoModule);
}

// Goes through device(), so a module call is refused while another operation holds the busy state.
Result<ModuleRoute> Panel::moduleCaller() {
  auto dev = device();
  if (!dev) return fail(dev.error());
  return callerOf(*dev);
}

Result<json> Panel::ModuleState(const std::vector<std::string>& sections) {
  json args = nullptr;
  if (!sections.empty()) {
    for (size_t i = 0; i < sections.size(); ++i) {
      const auto& s = sections[i];
      // The search covers only the entries before i, so a repeat is caught at its second place:
      // for network, panel, network the check fails at index 2.
      if (!IsStateSection(s) || std::find(sections.begin(), sections.begin() + i, s) != sections.begin() + i)
        return fail("unknown or repeated state section " + core::Quote(core::Utf8Prefix(s, 40)));
    }
    args = json{{"sections", sections}};
  }
  std::shared_ptr<core::Device> noted;
  std::string card;
  {
    // The device and card are noted before the call because mu_ is not held during it, and the
    // call may take up to kModuleCallLimit. Comparing them afterwards shows whether the reply
    // still belongs to the current connection.
    std::lock_guard lk(mu_);
    noted = dev_;
    card = cardID_;
  }
  auto route = moduleCaller();
  if (!route) return fail(route.error());
  const auto t0 = core::Clock::now();
  auto reply = route->caller.ModuleCall("state.read", std::move(args), kModuleCallLimit);
  if (!reply) return fail(reply.error());
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(core::Clock::now() - t0).count();
  // The byte count is that of the reply before redaction. The replace handler keeps dump from
  // throwing on invalid UTF-8.
  info("info", fmt::format("timing: module {} {} {} {} ms {} B", "state.read",
                           sections.empty() ? std::string("full") : "[" + fmt::format("{}", fmt::join(sections, ",")) + "]",
                           route->caller.usb ? "usb" : "http", ms,
                           reply->dump(-1, ' ', false, json::error_handler_t::replace).size()));
  {
    std::lock_guard lk(mu_);
    // Without this check, a reply from the earlier device could be shown, and its identity
    // remembered, under the new connection.
    if (dev_ != noted) return fail("the connection changed while the Wi-Fi module was read");
  }
  moduleSeen(*reply, route->sess, noted, card);
  return Redact(*reply);
}

// Remembers which module answered for a card. A reply without a non-empty identity text changes
// nothing. The caller must not hold mu_, which is taken here.
void Panel::moduleSeen(const json& reply, const std::shared_ptr<session::Session>& sess,
                       const std::shared_ptr<core::Device>& noted, const std::string& cardID) {
  auto id = reply.find("identity");
  if (id == reply.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) return;
  const std::string identity = id->get<std::string>();
  if (sess) {
    std::string version;
    if (auto v = reply.find("version"); v != reply.end() && v->is_string()) version = v->get<std::string>();
    // A missing boot_id stays null, which ValueText turns into an empty text.
    json boot = nullptr;
    if (auto b = reply.find("boot_id"); b != reply.end()) boot = *b;
    sess->SetModule(identity, version, ValueText(boot));
  }
  std::lock_guard lk(mu_);
  // ModuleState released the lock after its own check, so the connection is compared again, this
  // time under the lock that also covers the change to known_.
  if (dev_ != noted || cardID_ != cardID) return;
  auto it = known_.find(cardID);
  if (it == known_.end()) return;
  // An unchanged record returns early, so repeated state reads do not save the list again.
  if (it->second.Module == "expected" && it->second.ModuleID == identity) return;
  it->second.Module = "expected";
  it->second.ModuleID = identity;
  saveKnownLocked();
}

Result<json> Panel::ModuleOp(const std::string& operation, const json& args) {
  // Other operations are refused before the route is looked up. settings.set and debug.export are
  // not in the list and have their own methods here.
  if (std::find(std::begin(kPageOps), std::end(kPageOps), operation) == std::end(kPageOps))
    return fail("module operation " + core::JsonExcerpt(operation) + " is not available here");
  if (needsConfirm(operation)) {
    auto c = args.is_object() ? args.find("confirm") : args.end();
    // Only the JSON value true confirms; 1 or the text "true" is refused.
    if (!args.is_object() || c == args.end() || !c->is_boolean() || !c->get<bool>()) return fail("confirmation required");
  }
  auto route = moduleCaller();
  if (!route) return fail(route.error());
  auto reply = route->caller.ModuleCall(operation, args, kModuleCallLimit);
  if (!reply) return fail(reply.error());
  info("info", "Wi-Fi module: " + operation + " done");
  return Redact(*reply);
}

Result<> Panel::ModuleSettings(const json& settings) {
  // The rules are checked before the route, so a broken rule is reported even when no panel is
  // connected.
  if (auto c = CheckSettings(settings); !c) return c;
  auto route = moduleCaller();
  if (!route) return fail(route.error());
  auto reply = route->caller.ModuleCall("settings.set", settings, kModuleCallLimit);
  if (!reply) return fail(reply.error());
  // Only the key names are logged, since the values may include passwords.
  std::vector<std::string> keys;
  for (const auto& [key, value] : settings.items()) keys.push_back(key);
  info("info", fmt::format("Wi-Fi module settings saved: {}", fmt::join(keys, ", ")));
  return {};
}

// The one reply here that returns a secret on purpose, so it does not pass through Redact.
Result<std::string> Panel::RevealAPPassword() {
  auto route = moduleCaller();
  if (!route) return fail(route.error());
  auto reply = route->caller.ModuleCall("ap_password.read", nullptr, kModuleCallLimit);
  if (!reply) return fail(reply.error());
  auto pw = reply->find("ap_password");
  // A reply without the password gives an empty text rather than an error.
  if (pw == reply->end() || !pw->is_string()) return std::string();
  return pw->get<std::string>();
}

// The export time is fixed before reading starts and goes into the document as it is.
Result<json> Panel::ModuleRecording() {
  auto route = moduleCaller();
  if (!route) return fail(route.error());
  return ExportRecording(route->caller, core::utcStamp());
}

}  // namespace nx7::panel
