// Opening a card on a route, closing, and the automatic reconnect of a lost USB link.
#include <chrono>

#include "panel/panel.h"
#include "core/text.h"
#include "session/session.h"
#include "wifi/device.h"

namespace nx7::panel {

using core::fail;

namespace {

// Moves the panel between closed and open. A connect looks the card up in the device list, closes
// what is open, opens a USB session or a network device, and passes it to installIf, which swaps
// the shared fields under mu_. reconnect_ and reconnectToken_ name the running reconnect attempt;
// Disconnect and ConnectRoute cancel it by clearing them, and autoReconnect notices at its next
// check. Devices are closed after mu_ is released, and the methods here that take mu_ themselves
// are called without it.
bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

// The id and route given here are what installIf later copies into cardID_ and route_, so they
// must already describe the connection being opened.
std::shared_ptr<Relay> Panel::newRelay(const std::string& cardID, const std::string& route) {
  return std::make_shared<Relay>(*this, cardID, route);
}

void Panel::install(const std::shared_ptr<Relay>& relay, std::shared_ptr<core::Device> dev,
                    std::shared_ptr<session::Session> sess, const core::PortInfo& port) {
  installIf(relay, std::move(dev), std::move(sess), port, [] { return true; });
}

bool Panel::installIf(const std::shared_ptr<Relay>& relay, std::shared_ptr<core::Device> dev,
                      std::shared_ptr<session::Session> sess, const core::PortInfo& port,
                      const std::function<bool()>& allowedLocked) {
  std::shared_ptr<core::Device> old;
  std::shared_ptr<Relay> oldRelay;
  {
    std::lock_guard lk(mu_);
    if (!allowedLocked()) return false;
    old = std::move(dev_);
    oldRelay = std::move(relay_);
    snapshot_.reset();  // a backup is restored only on the connection that made it
    relay->dev_ = dev.get();
    dev_ = std::move(dev);
    relay_ = relay;
    sess_ = std::move(sess);
    port_ = port;
    cardID_ = relay->id();
    route_ = relay->route();
  }
  // Never replace an open device without closing it.
  if (old) old->Close();
  return true;
}

// The caller holds mu_. A saved host replaces the address for WiFi connections alone, while a name
// reported by the device wins over the saved one.
core::DeviceInfo Panel::enrichLocked(core::DeviceInfo d) const {
  d.CardID = cardID_;
  d.Module = "unknown";
  if (auto it = known_.find(cardID_); it != known_.end()) {
    const Known& k = it->second;
    if (d.Conn == "wifi" && !k.Host.empty()) d.Address = k.Host;
    if (!k.Module.empty()) d.Module = k.Module;
    if (d.Name.empty()) d.Name = k.Name;
  }
  return d;
}

std::optional<core::DeviceInfo> Panel::Device() {
  std::lock_guard lk(mu_);
  if (!dev_) return std::nullopt;
  return enrichLocked(dev_->Info());
}

// The scan runs before mu_ is taken, so a slow one blocks nobody. When it fails, ports_ keeps the
// previous list.
Result<std::vector<core::PortInfo>> Panel::Ports() {
  auto ports = be_.Ports();
  if (!ports) return fail(ports.error());
  std::lock_guard lk(mu_);
  ports_ = *ports;
  return ports;
}

void Panel::closeCurrent() {
  std::shared_ptr<core::Device> dev;
  std::shared_ptr<Relay> relay;  // kept alive while the device closes
  {
    std::lock_guard lk(mu_);
    dev = std::move(dev_);
    relay = std::move(relay_);
    dev_.reset();
    relay_.reset();
    sess_.reset();
    snapshot_.reset();
  }
  if (dev) dev->Close();
}

// Clearing the token is what stops a running reconnect: its next stillOurs, finish or install
// check no longer matches. The three busy names tested here refuse the disconnect, and the log
// line waits until mu_ is released.
void Panel::Disconnect() {
  bool open = false;
  std::string ignoredFor;
  {
    std::lock_guard lk(mu_);
    if (busy_ == kBusyFirmware || busy_ == kBusyRecovery || busy_ == kBusyModuleRecovery) {
      ignoredFor = busy_;
    } else {
      reconnect_.clear();
      reconnectToken_ = 0;
      if (busy_ == kBusyReconnecting) busy_.clear();
      open = dev_ != nullptr;
    }
  }
  if (!ignoredFor.empty()) {
    info("warn", "Disconnect ignored: " + ignoredFor + " in progress");
    return;
  }
  closeCurrent();
  if (open) info("info", "Disconnected");
  pushStatus();
}

// An empty kind takes the card's preferred route as Devices() chose it; otherwise just the named
// kind is tried. Cards in update mode have no route to open and are turned away first.
Result<std::optional<core::DeviceInfo>> Panel::ConnectRoute(const std::string& cardID, const std::string& kind) {
  if (startsWith(cardID, "boot:")) {
    return fail("this NX7 is in update mode — install a firmware with Recovery on the Device tab");
  }
  auto cards = Devices();
  if (!cards) return fail(cards.error());
  auto card = std::find_if(cards->begin(), cards->end(), [&](const auto& c) { return c.ID == cardID; });
  if (card == cards->end()) return fail("this panel is no longer listed — search again");

  const std::string want = kind.empty() ? card->Conn : kind;
  core::Route route;
  bool usable = false;
  for (const auto& r : card->Routes) {
    if (r.Kind != want) continue;
    route = r;
    usable = r.Present && (!kind.empty() || r.Note.empty());
    break;
  }
  // The note comes before the general test so that the user reads the specific reason. If no route
  // of the wanted kind exists, route stays blank, its note is empty and usable decides.
  if (!route.Note.empty()) return fail(route.Note);
  if (!usable) {
    if (kind == "usb") return fail("this panel is not connected by USB now");
    if (kind == "wifi") return fail("this panel's WiFi module was not found on the network");
    return fail("this panel is not reachable now (USB or network)");
  }

  // Nothing has been closed yet, so a refusal here leaves the present connection as it was.
  auto busy = hold(kBusyConnecting);
  if (!busy) return fail(busy.error());
  {
    std::lock_guard lk(mu_);
    // A reconnect still waiting gives up.
    reconnect_.clear();
    reconnectToken_ = 0;
  }
  // From here on a failed open leaves the panel without a device; the earlier connection is not
  // restored.
  closeCurrent();
  // This error stands when the USB port vanished between the device list and the new scan in
  // portFor.
  Result<core::DeviceInfo> opened = fail("this panel is not connected by USB now");
  if (route.Kind == "wifi") {
    opened = openWiFi(cardID, route.Address, OpenBy::User, 0);
  } else if (auto port = portFor(cardID)) {
    opened = openUSB(cardID, *port, OpenBy::User, 0);
  }
  // Runs before the result is checked because markExplicit itself verifies that a device is open
  // on this route.
  if (!kind.empty()) markExplicit(cardID, kind);
  if (!opened) return fail(opened.error());
  return std::optional<core::DeviceInfo>(*opened);
}

Result<core::DeviceInfo> Panel::openUSB(const std::string& cardID, const core::PortInfo& port, OpenBy by,
                                         uint64_t token) {
  info("info", "Connecting to " + port.Name + "…");
  auto t = be_.Dial(port);
  if (!t) return fail(t.error());
  auto relay = newRelay(cardID, "usb");
  // The session shares the relay: its last events may come after the service let go.
  auto sess = session::Session::Open(std::move(*t), cardID, port.Name, port.Serial, relay);
  if (!sess) return fail(sess.error());
  // One session fills both dev_ and sess_; the network path passes null for the second.
  std::shared_ptr<session::Session> s = *sess;
  // Checked and installed under one hold of mu: a reconnect installs only while its
  // attempt is still the running one (a disconnect or a newer loss ends it); a
  // user's connect yields to a reconnect of another card that started meanwhile.
  bool installed = installIf(relay, s, s, port, [&] {
    // Example: a reconnect started with token 7. Disconnect sets reconnectToken_ to 0, 0 differs
    // from 7, and the session is refused even though it opened well. A user's connect passes token
    // 0, which is not looked at.
    return by == OpenBy::Reconnect ? reconnectToken_ == token : (reconnect_.empty() || reconnect_ == cardID);
  });
  // The session never reached dev_, so closeCurrent could not find it later; it has to be closed
  // here.
  if (!installed) {
    s->Close();
    return fail(by == OpenBy::Reconnect ? "disconnected by the user" : "cancelled");
  }
  core::DeviceInfo d = s->Info();
  {
    std::lock_guard lk(mu_);
    // The id can change on opening: a card listed by port name moves to its serial's id once the
    // panel reports one. Without this update enrichLocked would look up the wrong record.
    cardID_ = rememberLocked("usb", port.Name, d);
    route_ = "usb";
  }
  // Device() is empty if the connection was closed meanwhile; the data read just after opening
  // then serves instead.
  auto shown = Device().value_or(d);
  info("info", "Connected: " + shown.Label + " on " + port.Name + ", firmware " +
                   (shown.Firmware.empty() ? "—" : shown.Firmware));
  if (shown.Accessory == "WIFI") {
    info("info", "The WiFi module is connected to this panel; commands sent over USB take precedence.");
  }
  return shown;
}

Result<core::DeviceInfo> Panel::openWiFi(const std::string& cardID, const std::string& address, OpenBy by,
                                          uint64_t token, bool bindPanel) {
  info("info", "Connecting to " + address + " over WiFi…");
  auto relay = newRelay(cardID, "wifi");
  auto dev = wifi::Device::Open(be_.WiFiHost(address), cardID, ua_, relay);
  if (!dev) return fail(dev.error());
  std::shared_ptr<wifi::Device> d = *dev;
  const core::DeviceInfo opened = d->Info();
  // Compared in the form the card id was built in: modules add blanks or change case.
  if (bindPanel && startsWith(cardID, "panel:") && panelID(opened.PanelSerial) != cardID) {
    d->Close();
    return fail("the WiFi module at " + address + " reports panel " +
                (opened.PanelSerial.empty() ? "—" : opened.PanelSerial) + ", not " + cardID.substr(6));
  }
  bool installed = installIf(relay, d, nullptr, core::PortInfo{}, [&] {
    return by == OpenBy::Reconnect ? reconnectToken_ == token : (reconnect_.empty() || reconnect_ == cardID);
  });
  if (!installed) {
    d->Close();
    return fail(by == OpenBy::Reconnect ? "disconnected by the user" : "cancelled");
  }
  {
    std::lock_guard lk(mu_);
    cardID_ = rememberLocked("wifi", address, opened);
    route_ = "wifi";
  }
  auto shown = Device().value_or(opened);
  info("info", "Connected over WiFi: " + shown.Label + " at " + address + ", NX7 firmware " +
                   (shown.Firmware.empty() ? "—" : shown.Firmware));
  return shown;
}

// Both conditions are needed: having last used USB without choosing it does not keep a reconnect
// off the network.
bool Panel::explicitUSB(const std::string& cardID) {
  std::lock_guard lk(mu_);
  auto it = known_.find(cardID);
  return it != known_.end() && it->second.Explicit && it->second.Route == "usb";
}

// Devices() takes mu_ itself, so the caller must not hold it. A failed scan and an unusable route
// both give "", which the reconnect treats as no network.
std::string Panel::netRoute(const std::string& cardID) {
  auto cards = Devices();
  if (!cards) return "";
  for (const auto& c : *cards) {
    if (c.ID != cardID) continue;
    for (const auto& r : c.Routes) {
      if (r.Kind == "wifi" && r.Present && r.Note.empty()) return r.Address;
    }
  }
  return "";
}

std::optional<core::PortInfo> Panel::portFor(const std::string& cardID) {
  auto ports = Ports();
  if (!ports) return std::nullopt;
  std::lock_guard lk(mu_);
  for (const auto& p : *ports) {
    if (p.Conn != "usb" || !(p.NX7 || p.Possible)) continue;
    if (portCardIDLocked(p) == cardID) return p;
  }
  return std::nullopt;
}

void Panel::markExplicit(const std::string& cardID, const std::string& route) {
  std::lock_guard lk(mu_);
  (void)cardID;
  if (!dev_ || route_ != route) return;
  // Looks up cardID_ rather than the argument, since rememberLocked may have filed the panel under
  // another id while opening.
  auto it = known_.find(cardID_);
  if (it == known_.end()) return;
  if (it->second.Explicit && it->second.Route == route) return;
  it->second.Explicit = true;
  it->second.Route = route;
  saveKnownLocked();
}

// A running reconnect copied both values at its start and keeps them; the new ones apply from the
// next loss.
void Panel::setReconnectTiming(std::chrono::milliseconds round, std::chrono::milliseconds limit) {
  std::lock_guard lk(mu_);
  reconnectRound_ = round;
  reconnectLimit_ = limit;
}

// Blocks until the link is back, the limit passes or the attempt is cancelled. The caller must
// have stored token in reconnectToken_ beforehand, or the first check ends it. Lost is sent when
// the limit passes, not after a cancel.
void Panel::autoReconnect(uint64_t token, const std::string& cardID, const std::string& reason,
                          bool allowNetwork) {
  // The attempt holds "reconnecting" only when no other operation holds a name (the
  // loss took it when it was free), and only "reconnecting" is ever cleared by it.
  std::chrono::milliseconds round, limit;
  {
    std::lock_guard lk(mu_);
    round = reconnectRound_;
    limit = reconnectLimit_;
  }
  info("warn", "Connection lost (" + reason + ") — reconnecting…");
  pushStatus();

  // Ends the reconnect if this attempt still runs; false when someone else ended it.
  auto finish = [&]() -> bool {
    std::lock_guard lk(mu_);
    // Test and clearing share one hold of mu_, so an attempt is ended once, either here or by
    // whoever cancelled it.
    if (reconnectToken_ != token) return false;
    reconnectToken_ = 0;
    reconnect_.clear();
    if (busy_ == kBusyReconnecting) busy_.clear();
    return true;
  };
  auto stillOurs = [&] {
    std::lock_guard lk(mu_);
    if (reconnectToken_ != token) return false;
    // Takes the name back once another operation that held it has finished.
    if (busy_.empty()) busy_ = kBusyReconnecting;
    return true;
  };

  // The limit is tested before a round, not during it. With a round of 1 s, a limit of 3 s and
  // quick failures, tries come at about 1, 2 and 3 s; a slow last try runs past the limit.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!ctx_.sleepFor(round)) return;  // the service is closing
    if (!stillOurs()) return;                     // a disconnect or a connect ended it
    // The network first, when the loss allows it and the user did not choose USB; a
    // failed network attempt falls through to USB in the same round.
    bool overNetwork = false;
    if (allowNetwork && !explicitUSB(cardID)) {
      if (auto address = netRoute(cardID); !address.empty()) {
        overNetwork = static_cast<bool>(openWiFi(cardID, address, OpenBy::Reconnect, token));
      }
    }
    if (!overNetwork) {
      // The network attempt may have taken a while, so a cancel is looked for again before the USB
      // port is touched.
      if (!stillOurs()) return;
      auto port = portFor(cardID);
      if (!port) continue;
      if (!openUSB(cardID, *port, OpenBy::Reconnect, token)) continue;
    }
    // Whoever ended the reconnect meanwhile also closed what it had opened.
    if (!finish()) return;
    info("info", overNetwork ? "Reconnected over the network" : "Reconnected");
    if (auto d = Device()) ev_.Device(*d);
    pushStatus();
    return;
  }
  // The attempt is ended before the events go out, so the pushed status no longer says
  // "reconnecting".
  if (!finish()) return;
  ev_.Lost(reason);
  pushStatus();
}

}  // namespace nx7::panel
