// Remembered devices (devices.json) and the device list the start screen shows.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>

#include "core/files.h"
#include "core/json_decode.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "nx7/nx7.h"
#include "panel/panel.h"

namespace nx7::panel {

namespace fs = std::filesystem;
using core::fail;

namespace {

// Keeps the remembered panels in known_ in step with devices.json and joins them with the USB
// ports and network finds into the list of cards. Records and finds meet through the card id, so a
// panel seen on both routes gets one card once its serial is known. Changes to known_ happen under
// mu_ and are written by saveKnownLocked, which takes the folder lock while mu_ is held; loadKnown
// therefore drops its folder lock before it locks mu_ and saves.
bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// "…" and the last 8 characters of a long serial (characters, not bytes).
std::string shortIdentity(const std::string& serial) {
  std::vector<size_t> starts;
  for (size_t i = 0; i < serial.size(); ++i) {
    // In UTF-8 a byte of the form 10xxxxxx continues a character, so starts holds the offsets
    // where characters begin. For the twelve letters ABCDEFGHIJKL the cut is at starts[4], giving
    // "…EFGHIJKL"; eight characters or fewer come back whole.
    if ((static_cast<unsigned char>(serial[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  if (starts.size() <= 8) return serial;
  return "…" + serial.substr(starts[starts.size() - 8]);
}

// Best identity first: the serial gives the same id as the USB side, then the MAC, then the host,
// which may change. Upper case matches the ids that rememberLocked looks for.
std::string netCardID(const core::NetDevice& f) {
  if (!f.Serial.empty()) return panelID(f.Serial);
  if (!f.MAC.empty()) return "wifi:" + core::ToUpper(f.MAC);
  return "wifi:" + f.Host;
}

// The cards of one device-list build, kept in creation order.
class Cards {
 public:
  // Finds or creates, so the order of the calls in Devices() is the order of the cards. The label
  // is a placeholder until a product or a saved label is known.
  core::DeviceCard& get(const std::string& id) {
    for (auto& c : cards_) {
      if (c.ID == id) return c;
    }
    core::DeviceCard c;
    c.ID = id;
    c.Label = "New device";
    c.Module = "unknown";
    if (startsWith(id, "panel:")) {
      c.PanelSerial = id.substr(6);
      c.Identity = shortIdentity(c.PanelSerial);
    }
    cards_.push_back(std::move(c));
    return cards_.back();
  }
  std::deque<core::DeviceCard>& all() { return cards_; }

 private:
  std::deque<core::DeviceCard> cards_;  // a deque keeps references valid as cards are added
};

// A route of the same kind is replaced, but an absent one never replaces a present one.
void upsertRoute(core::DeviceCard& c, const core::Route& r) {
  for (auto& have : c.Routes) {
    if (have.Kind != r.Kind) continue;
    // Example: a port found now is followed by the saved port of the same panel, marked absent;
    // the live one stays.
    if (!r.Present && have.Present) return;
    have = r;
    return;
  }
  c.Routes.push_back(r);
}

// The flag tells whether the route can be opened now. Without a usable explicit choice, WiFi comes
// before USB; if WiFi carries a note and USB is present, USB is taken.
std::pair<core::Route, bool> preferred(const core::DeviceCard& c, const std::string& kind, bool explicitChoice) {
  auto usable = [](const core::Route& r) { return r.Present && r.Note.empty(); };
  if (explicitChoice) {
    for (const auto& r : c.Routes) {
      if (r.Kind == kind && usable(r)) return {r, true};
    }
  }
  for (const char* k : {"wifi", "usb"}) {
    for (const auto& r : c.Routes) {
      if (r.Kind == k && usable(r)) return {r, true};
    }
  }
  // Nothing is usable, so the remembered kind, or else the first route, still gives the card an
  // address to show.
  for (const auto& r : c.Routes) {
    if (r.Kind == kind) return {r, false};
  }
  if (!c.Routes.empty()) return {c.Routes.front(), false};
  return {core::Route{}, false};
}

}  // namespace

namespace {

// How long a save or load waits while another copy of the program writes.
constexpr auto kFolderWait = std::chrono::seconds(2);

// Renames the file to its name + ".bad-" + a time stamp; the new name or why not.
Result<std::string> keepAside(const fs::path& file) {
  fs::path bad = file;
  bad += ".bad-" + core::fileStamp();
  std::error_code ec;
  fs::rename(file, bad, ec);
  if (ec) return fail(ec.message());
  return bad.filename().string();
}

// A file that is there but cannot be read is never replaced: it may be the
// user's only copy of the list (e.g. behind a link to a drive not mounted now).
Result<> replaceable(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) return {};
  auto fd = core::openDataFile(file.parent_path(), file.filename(), O_RDONLY);
  if (!fd) return fail(file.filename().string() + " is there but cannot be read: " + fd.error().message());
  ::close(*fd);
  return {};
}

}  // namespace

void Panel::loadKnown() {
  if (dataDir_.empty()) return;
  fs::path dir(dataDir_);
  fs::path file = dir / "devices.json";
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return;
  auto warn = [&](const std::string& text) { ev_.Log(core::LogLine{core::clockStamp(), "warn", text, false}); };
  std::vector<Known> records;
  std::optional<std::string> v1;  // the bytes of a version-1 file
  {
    // Another copy of the program may be writing; without the lock the file is
    // still read whole (it is always replaced in one step).
    auto lock = core::FolderLock::acquire(dir, kFolderWait);
    if (lock && lock->held()) {
      // Temporary files left by a crash; nobody writes while the lock is held.
      for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code rmErr;
        if (core::isTemporaryOf(file, it->path()) && it->is_regular_file(rmErr)) fs::remove(it->path(), rmErr);
      }
      ec.clear();
    }
    auto bytes = core::readDataFile(dir, file.filename());
    if (!bytes) {
      if (!fs::exists(fs::symlink_status(file, ec))) return;  // nothing saved yet
      auto aside = keepAside(file);
      if (aside) {
        warn("devices.json could not be read: " + bytes.error().message() + "; kept as " + *aside);
      } else {
        warn("devices.json could not be read: " + bytes.error().message() + "; it could not be set aside either (" +
             aside.error().message() + ") and is not replaced");
      }
      return;
    }
    // Unreadable text (or too deeply nested) is a discarded value, which neither form decodes.
    const json doc = core::ParseJson(*bytes).value_or(json(json::value_t::discarded));
    try {
      if (!doc.is_object() || doc.value("version", 0) < 2) throw json::other_error::create(501, "old", &doc);
      records = doc.at("devices").get<std::vector<Known>>();
    } catch (const json::exception&) {
      try {
        records = doc.get<std::vector<Known>>();
        v1 = *bytes;
      } catch (const json::exception&) {
        auto aside = keepAside(file);
        warn(aside ? "devices.json could not be decoded; kept as " + *aside
                   : "devices.json could not be decoded and could not be set aside: " + aside.error().message());
        return;
      }
    }
  }  // the rewrite of a version-1 file below takes the lock again
  std::lock_guard lk(mu_);
  for (auto& k : records) {
    if (k.ID.empty()) continue;
    migrateKnown(k);
    if (auto it = known_.find(k.ID); it != known_.end()) {
      mergeKnown(it->second, k);
    } else {
      known_.emplace(k.ID, k);
    }
  }
  if (v1) {
    // The save keeps the old bytes first; until it could, the file is not rewritten.
    v1Pending_ = std::move(v1);
    saveKnownLocked();
  }
}

void Panel::saveKnownLocked() {
  if (dataDir_.empty()) return;
  fs::path dir(dataDir_);
  fs::path file = dir / "devices.json";
  auto save = [&]() -> Result<> {
    if (auto r = core::makeOwnerDir(dir); !r) return r;
    // One writer at a time across copies of the program sharing the data folder.
    auto lock = core::FolderLock::acquire(dir, kFolderWait);
    if (!lock) return fail(lock.error());
    if (auto r = replaceable(file); !r) return r;
    if (v1Pending_) {
      fs::path keep = file;
      keep += ".v1";
      if (auto r = core::writeOwnerFile(keep, *v1Pending_); !r) {
        return fail(core::Error::withMessage(
            "the version-1 file could not be kept as devices.json.v1: " + r.error().message(), r.error()));
      }
      v1Pending_.reset();
    }
    return core::writeFileAtomic(file, encodeKnown(known_));
  };
  if (auto r = save(); !r) {
    // Straight to the sink: it never calls back into the service, so mu may be held.
    ev_.Log(core::LogLine{core::clockStamp(), "warn", "devices.json could not be saved: " + r.error().message(), false});
  }
}

std::string Panel::rememberLocked(const std::string& route, const std::string& address, const core::DeviceInfo& d) {
  std::string id = d.PanelSerial.empty() ? d.ID : panelID(d.PanelSerial);
  auto [it, added] = known_.try_emplace(id);
  Known& k = it->second;
  if (added) {
    k.ID = id;
    k.Module = "unknown";
  }
  auto absorb = [&](const std::string& other) {
    if (other == id) return;
    auto o = known_.find(other);
    if (o == known_.end()) return;
    mergeKnown(k, o->second);
    known_.erase(o);
  };
  // A provisional id goes into the panel's record; a "panel:" id names a panel of its
  // own (a port without serial is filed under the panel last seen on it).
  if (id != d.ID && !startsWith(d.ID, "panel:")) absorb(d.ID);
  if (!d.ModuleID.empty()) absorb("wifi:" + core::ToUpper(d.ModuleID));
  k.Serial = d.PanelSerial;
  k.Label = d.Label;
  k.Product = d.Product;
  k.Firmware = d.Firmware;
  if (!d.Name.empty()) k.Name = d.Name;
  k.Last = core::rfc3339();
  k.Route = route;
  if (route == "usb") k.Port = address;
  if (route == "wifi") k.Host = address;
  if (!d.ModuleID.empty()) k.ModuleID = d.ModuleID;
  if (route == "wifi" || d.Accessory == "WIFI" || !d.ModuleID.empty()) k.Module = "expected";
  saveKnownLocked();
  return id;
}

// An unknown id changes nothing in the list. An open panel stays open, and its next connect
// creates the record again.
void Panel::Forget(const std::string& cardID) {
  std::lock_guard lk(mu_);
  known_.erase(cardID);
  saveKnownLocked();
}

// The value holds until there is evidence to the contrary: a module found on the network, or a
// connect that shows one, sets "expected" again.
Result<> Panel::SetModuleExpectation(const std::string& cardID, const std::string& value) {
  if (value != "unknown" && value != "not_fitted" && value != "expected") {
    return fail("invalid module expectation " + ::nx7::nx7::Quote(value));
  }
  std::lock_guard lk(mu_);
  auto it = known_.find(cardID);
  if (it == known_.end()) return fail("connect to this panel once first");
  it->second.Module = value;
  saveKnownLocked();
  return {};
}

std::string Panel::portCardIDLocked(const core::PortInfo& port) const {
  if (!port.Serial.empty()) return panelID(port.Serial);
  // No serial number (a serial bridge, a port given by path): the panel last
  // connected on this port, so it stays one card with its network route.
  const Known* last = nullptr;
  for (const auto& [id, k] : known_) {
    if (k.Port != port.Name || !startsWith(id, "panel:")) continue;
    if (!last || k.Last > last->Last) last = &k;
  }
  return last ? last->ID : "usb:" + port.Name;
}

std::map<std::string, Known> Panel::known() {
  std::lock_guard lk(mu_);
  return known_;
}

Result<std::vector<core::DeviceCard>> Panel::Devices() {
  auto ports = Ports();
  if (!ports) return fail(ports.error());
  std::lock_guard lk(mu_);
  Cards cards;
  std::vector<core::DeviceCard> boot;
  bool save = false;

  for (const auto& p : *ports) {
    if (p.Conn == "boot") {
      core::DeviceCard c;
      c.ID = "boot:" + p.Name;
      c.Conn = "boot";
      c.Label = "NX7 in update mode";
      c.Identity = "RPI-RP2 drive";
      c.Address = p.Name;
      c.Present = true;
      boot.push_back(std::move(c));
      continue;
    }
    if (!p.NX7 && !p.Possible) continue;
    auto& c = cards.get(portCardIDLocked(p));
    c.Present = true;
    c.Possible = p.Possible;
    upsertRoute(c, core::Route{"usb", p.Name, true, ""});
  }

  for (const auto& f : net_) {
    std::string id = netCardID(f);
    std::string moduleID = core::ToUpper(f.MAC);
    if (!f.Serial.empty() && !f.MAC.empty()) {
      if (auto old = known_.find("wifi:" + moduleID); old != known_.end() && old->first != id) {
        Known moved = old->second;
        known_.erase(old);
        if (auto target = known_.find(id); target != known_.end()) {
          mergeKnown(target->second, moved);
        } else {
          moved.ID = id;
          moved.Serial = f.Serial;
          known_.emplace(id, moved);
        }
        save = true;
      }
    }
    auto& c = cards.get(id);
    c.Present = true;
    if (f.Product != 0 && c.Product == 0) {
      c.Product = f.Product;
      c.Label = ::nx7::nx7::CapsOf(f.Product).Name;
    }
    if (c.Name.empty()) c.Name = f.Name;
    if (c.Firmware.empty()) c.Firmware = f.Firmware;
    upsertRoute(c, core::Route{"wifi", f.Host, true, f.Note});
    if (auto k = known_.find(id); k != known_.end()) {
      bool same = k->second.Module == "expected" && (f.MAC.empty() || k->second.ModuleID == f.MAC);
      if (!same) {
        k->second.Module = "expected";
        k->second.ModuleID = f.MAC;
        save = true;
      }
    }
    c.Module = "expected";
    if (!f.V2 && c.Note.empty()) c.Note = f.Note;
  }

  for (const auto& [id, k] : known_) {
    auto& c = cards.get(id);
    c.Saved = true;
    if (!k.Label.empty() && c.Product == 0) {
      c.Label = k.Label;
      c.Product = k.Product;
    }
    if (!k.Firmware.empty() && c.Firmware.empty()) c.Firmware = k.Firmware;
    if (!k.Name.empty()) c.Name = k.Name;
    if (!k.Module.empty() && c.Module != "expected") c.Module = k.Module;
    if (!k.Port.empty()) upsertRoute(c, core::Route{"usb", k.Port, false, ""});
    if (!k.Host.empty()) upsertRoute(c, core::Route{"wifi", k.Host, false, ""});
  }
  if (save) saveKnownLocked();

  for (auto& c : cards.all()) {
    auto k = known_.find(c.ID);
    auto [route, usable] = preferred(c, k != known_.end() ? k->second.Route : "", k != known_.end() && k->second.Explicit);
    (void)usable;
    c.Conn = route.Kind.empty() ? "usb" : route.Kind;
    c.Address = route.Address;
    std::stable_sort(c.Routes.begin(), c.Routes.end(), [](const auto& a, const auto& b) { return a.Kind < b.Kind; });
    if (!c.Note.empty() &&
        std::any_of(c.Routes.begin(), c.Routes.end(), [](const auto& r) { return r.Present && r.Note.empty(); })) {
      c.Note.clear();
    }
    c.Open = dev_ != nullptr && cardID_ == c.ID;
    if (c.Open) c.OpenRoute = route_;
  }

  std::vector<core::DeviceCard> out;
  std::vector<core::DeviceCard> absent;
  for (auto& c : cards.all()) (c.Present ? out : absent).push_back(std::move(c));
  for (auto& b : boot) out.push_back(std::move(b));
  std::stable_sort(absent.begin(), absent.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  for (auto& c : absent) out.push_back(std::move(c));
  return out;
}

}  // namespace nx7::panel
