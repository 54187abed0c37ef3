// The loaded firmware package, the update source, the update check and the download.
#include <fmt/format.h>

#include <filesystem>

#include "core/encoding.h"
#include "core/json_decode.h"
#include "core/files.h"
#include "core/json_decode.h"
#include "core/timefmt.h"
#include "panel/panel.h"
#include "sysbundle/version.h"

namespace nx7::panel {

namespace fs = std::filesystem;
using core::fail;

namespace {

constexpr auto kCheckLimit = std::chrono::seconds(20);
constexpr auto kDownloadLimit = std::chrono::seconds(180);
// Beside update-source.json: the source it holds the sequence for, and the sequence.
constexpr const char* kSeenFile = "update-seen.json";

// Text after the last slash: "a/b/fw.vlm" gives "fw.vlm". An address without a slash comes back
// whole, and one that ends in a slash gives an empty name.
std::string baseName(const std::string& address) {
  auto slash = address.find_last_of('/');
  return slash == std::string::npos ? address : address.substr(slash + 1);
}

// Flattens the catalog into the record the panel keeps. A catalog without a firmware or control
// panel entry leaves those fields at their defaults; DownloadUpdate relies on this, as it takes an
// empty FwURL to mean there is nothing to download.
core::UpdateManifest manifestRecord(const online::Manifest& m) {
  core::UpdateManifest u;
  u.Release = m.Release.Version;
  u.Sequence = m.Release.Sequence;
  if (const auto* fw = online::Firmware(m)) {
    u.FwVersion = online::FirmwareVersion(*fw);
    // Firmware without notes of its own shows the notes of the whole release.
    u.FwNotes = fw->Notes.empty() ? m.Release.Notes : fw->Notes;
    u.FwURL = fw->URL;
    u.FwSize = fw->Size;
    u.FwSHA256 = fw->SHA256;
    if (auto it = fw->Versions.find("esp"); it != fw->Versions.end()) u.EspVersion = it->second;
  }
  if (const auto* app = online::ControlPanel(m)) {
    u.AppVersion = app->Version;
    u.AppPage = app->URL;
    u.AppNotes = app->Notes;
  }
  return u;
}

// An unknown installed version is never offered an update, so a panel or module that has not
// reported its version does not show one by mistake.
bool offers(const std::string& installed, const std::string& offered) {
  return !installed.empty() && sysbundle::Select(installed, offered, false) == sysbundle::Selection::install;
}

}  // namespace

// ---- the loaded package ----

Result<core::PackageView> Panel::LoadPackage(const std::string& name, std::string data) {
  // Proving and hashing take time: outside the lock.
  auto pkg = fwpkg::Open(name, std::move(data), backend::Keys(be_));
  if (!pkg) return fail(pkg.error());
  {
    // The busy check and the swap share one lock, so no firmware or recovery run can be marked
    // busy between them. A refused package leaves the one loaded before in place.
    std::lock_guard lk(mu_);
    if (busy_ == kBusyFirmware || busy_ == kBusyRecovery || busy_ == kBusyModuleRecovery) {
      return fail("wait — " + busy_ + " in progress; the package cannot change now");
    }
    pkg_ = *pkg;
  }
  // Read through the local pointer, not pkg_, which another load may replace once the lock is
  // released.
  const auto& p = **pkg;
  info("info", "Package " + p.Name + " loaded: NX7 firmware " + p.Version + " (" + p.Format + ")");
  return fwpkg::View(p);
}

// Hands out a shared pointer, so a caller can go on reading its package without the lock even if
// LoadPackage replaces it meanwhile.
std::shared_ptr<const fwpkg::Package> Panel::loadedPackage() {
  std::lock_guard lk(mu_);
  return pkg_;
}

std::optional<core::PackageView> Panel::Package() {
  auto p = loadedPackage();
  if (!p) return std::nullopt;
  return fwpkg::View(*p);
}

// An empty result means that no package is loaded or that the loaded one has no UF2 image.
std::string Panel::RecoveryImage() {
  auto p = loadedPackage();
  if (!p || p->UF2.empty()) return "";
  return p->Version + " (" + p->Name + ")";
}

// ---- the update source ----

void Panel::loadUpdateSource() {
  // The default is set first, so each early return and each failed load below leaves a usable
  // source.
  source_ = core::Source{be_.DefaultRepository(), "production"};
  if (dataDir_.empty()) return;
  fs::path file = fs::path(dataDir_) / "update-source.json";
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as present and ends in the
  // warning below. A missing file is the normal first run and gives no warning.
  if (!fs::exists(fs::symlink_status(file, ec))) return;
  auto load = [&]() -> Result<core::Source> {
    auto bytes = core::readDataFile(dataDir_, file.filename());
    if (!bytes) return fail(bytes.error());
    auto doc = core::ParseJson(*bytes);
    if (!doc) return fail(doc.error());
    core::Source s;
    try {
      from_json(*doc, s);
    } catch (const std::exception& e) {
      return fail(e.what());
    }
    // A stored source passes the same normalization as one set by the user, so an edited file
    // cannot bring in a form that SetUpdateSource would refuse.
    return online::Normalize(s);
  };
  if (auto s = load()) {
    source_ = *s;
  } else {
    info("warn", "Could not load update settings. Using the production repository.");
  }
  // Must come after source_ is settled: the stored sequence counts only if it belongs to that
  // source.
  loadSeenSequence();
}

// Restores the highest release sequence accepted for the current source. Anything missing,
// unreadable or written for another source leaves seenSequence_ empty, and CheckUpdates then
// accepts whatever sequence comes first.
void Panel::loadSeenSequence() {
  seenSequence_.reset();
  if (dataDir_.empty()) return;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(fs::path(dataDir_) / kSeenFile, ec))) return;
  auto bytes = core::readDataFile(dataDir_, kSeenFile);
  if (!bytes) return;  // no memory: the next accepted catalog starts it afresh
  auto doc = core::ParseJson(*bytes);
  if (!doc) return;
  core::Source seenFor;
  std::optional<int64_t> sequence;
  core::JsonDecoder d("the release memory");
  const bool read = d.members(*doc, "", [&](const std::string& k, const core::JsonDecoder::Json& v, std::string_view) {
    const auto w = core::JsonDecoder::at("", k);
    if (k == "repository") return d.text(v, w, seenFor.Repository);
    if (k == "channel") return d.text(v, w, seenFor.Channel);
    if (k == "firmware_sequence") {
      // A null is a valid record without a sequence; a value that is not an integer makes the
      // whole file count as unread.
      if (v.is_null()) return true;
      int64_t n = 0;
      if (!d.integer(v, w, n)) return false;
      sequence = n;
    }
    return true;
  });
  // The comparison has to wait until all members are read, as their order in the file is not
  // fixed.
  if (read && seenFor == source_) seenSequence_ = sequence;
}

// Needs mu_ held, because it writes seenSequence_ and reads source_. The file names the source
// beside the number, so loadSeenSequence can tell whom the number belongs to.
Result<> Panel::saveSeenSequenceLocked(int64_t sequence) {
  seenSequence_ = sequence;  // kept for this run even when the file cannot be written
  if (dataDir_.empty()) return {};
  json doc = {{"repository", source_.Repository}, {"channel", source_.Channel}, {"firmware_sequence", sequence}};
  if (auto r = core::makeOwnerDir(dataDir_); !r) return r;
  return core::writeFileAtomic(fs::path(dataDir_) / kSeenFile, doc.dump());
}

core::Source Panel::UpdateSource() {
  std::lock_guard lk(mu_);
  return source_;
}

// The lock order is updateMu_, then mu_, as in DownloadUpdate. The file is written before source_
// changes, so a failed write leaves the old source in force both in memory and on disk.
Result<core::Source> Panel::SetUpdateSource(const core::Source& wanted) {
  auto s = online::Normalize(wanted);
  if (!s) return fail(s.error());
  // Waits for running downloads: the source never changes under one.
  std::unique_lock writing(updateMu_);
  std::lock_guard lk(mu_);
  // Setting the same source again keeps the manifest and does not disturb a running check.
  if (*s == source_) return *s;
  if (!dataDir_.empty()) {
    fs::path dir(dataDir_);
    if (auto r = core::makeOwnerDir(dir); !r) return fail(r.error());
    if (auto r = core::writeFileAtomic(dir / "update-source.json", json(*s).dump()); !r) return fail(r.error());
  }
  source_ = *s;
  // A check does not hold updateMu_, so one may be running now. The new number makes it end as
  // superseded instead of storing a manifest from the old source.
  ++checkID_;
  manifest_.reset();
  appPage_.clear();
  loadSeenSequence();  // another source has its own sequence (none unless the file is for it)
  return *s;
}

// ---- check and download ----

Result<core::UpdateCheck> Panel::CheckUpdates(const std::string& current) {
  core::Source src;
  uint64_t id = 0;
  {
    std::lock_guard lk(mu_);
    src = source_;
    // The newest check wins: each one takes a number, and an older one that finishes later finds
    // checkID_ changed. The manifest is dropped at the start, so a failed check leaves nothing to
    // download.
    id = ++checkID_;
    manifest_.reset();
  }
  core::UpdateCheck check;
  check.Current = current;
  auto catalog = be_.CheckUpdates(ctx_.withTimeout(kCheckLimit), src);
  if (!catalog) {
    if (catalog.error().is(online::kNoCatalog)) return check;  // nothing published: not an error
    return fail(catalog.error());
  }
  auto m = manifestRecord(*catalog);
  std::string firmware, module;
  Result<> remembered;
  {
    std::lock_guard lk(mu_);
    if (checkID_ != id || source_ != src) return fail("update check superseded");
    // With 41 already seen, a catalog with 40 is refused, 41 is accepted without a write, and 42
    // is accepted and saved. This keeps an old catalog from bringing back an earlier release.
    if (seenSequence_ && m.Sequence < *seenSequence_) {
      return fail(fmt::format("this release information is older than the one already seen (sequence {} < {})",
                              m.Sequence, *seenSequence_));
    }
    if (!seenSequence_ || m.Sequence > *seenSequence_) remembered = saveSeenSequenceLocked(m.Sequence);
    manifest_ = m;
    if (dev_) {
      auto d = dev_->Info();
      firmware = d.Firmware;
      module = d.ModuleVersion;
    }
    check.FwLoaded = !m.FwSHA256.empty() && pkg_ && pkg_->SHA256 == m.FwSHA256;
  }
  // Reported after the lock is released. The check still succeeds, because the sequence is already
  // kept in memory for this run.
  if (!remembered) info("warn", "the release sequence could not be saved: " + remembered.error().message());
  check.AppVersion = m.AppVersion;
  check.AppPage = m.AppPage;
  check.AppNotes = m.AppNotes;
  check.FwVersion = m.FwVersion;
  check.FwNotes = m.FwNotes;
  check.FwSize = m.FwSize;
  check.EspVersion = m.EspVersion;
  check.PanelNewer = offers(firmware, m.FwVersion);
  check.ModuleNewer = offers(module, m.EspVersion);
  // One package carries the firmware for both panel and module, so it counts as newer when either
  // of them would be updated.
  check.FwNewer = check.PanelNewer || check.ModuleNewer;
  check.AppNewer = !m.AppVersion.empty() && sysbundle::NewerVersion(m.AppVersion, current);
  return check;
}

Result<core::PackageView> Panel::DownloadUpdate(const DownloadProgress& progress) {
  // Held for the whole download: several downloads may run side by side, while SetUpdateSource
  // waits until the last has ended.
  std::shared_lock reading(updateMu_);
  core::Source src;
  core::UpdateManifest m;
  {
    std::lock_guard lk(mu_);
    if (!manifest_ || manifest_->FwURL.empty()) return fail("check for updates first");
    src = source_;
    m = *manifest_;
  }
  const std::string name = baseName(m.FwURL);
  auto matches = [&](std::string_view bytes) {
    return int64_t(bytes.size()) == m.FwSize && core::sha256Hex(bytes) == m.FwSHA256;
  };
  // The catalog proved the hash: 64 hex digits, a safe file name.
  const fs::path cacheName = fs::path("downloads") / (m.FwSHA256 + ".vlm");
  fs::path cache = dataDir_.empty() ? fs::path() : fs::path(dataDir_) / cacheName;
  if (!cache.empty()) {
    std::error_code ec;
    // Cheap checks before the file is read and hashed: a link is not accepted, and a wrong size
    // rules the file out at once. A cached file that fails any test is simply downloaded again.
    if (fs::is_regular_file(fs::symlink_status(cache, ec)) && int64_t(fs::file_size(cache, ec)) == m.FwSize && !ec) {
      if (auto bytes = core::readDataFile(dataDir_, cacheName); bytes && matches(*bytes)) {
        return LoadPackage(name, std::move(*bytes));
      }
    }
  }
  auto bytes = be_.Download(ctx_.withTimeout(kDownloadLimit), src, m.FwURL, progress);
  if (!bytes) return fail(bytes.error());
  if (!matches(*bytes)) {
    return fail("the download is damaged (size or SHA-256 does not match the release information); nothing was loaded");
  }
  // LoadPackage takes the bytes away, so a copy is made first if there is a cache. It is written
  // only after the package has been accepted, so a refused one never enters the cache.
  std::string keep = cache.empty() ? std::string() : *bytes;
  auto view = LoadPackage(name, std::move(*bytes));
  if (!view) return view;
  if (!cache.empty() && core::makeDataDir(dataDir_, "downloads")) {
    (void)core::writeFileAtomic(cache, keep);  // a cache that cannot be written only costs a later download
  }
  return view;
}

}  // namespace nx7::panel
