// The program's own update: the desktop catalog's offer, and the verified installer
// handed to whoever puts it in place (the application shell's launch).
#include <stdlib.h>

#include <cerrno>
#include <cstring>

#include <filesystem>

#include "core/encoding.h"
#include "core/files.h"
#include "panel/panel.h"
#include "sysbundle/version.h"

namespace nx7::panel {

namespace fs = std::filesystem;
using core::fail;

namespace {

constexpr auto kAppCheckLimit = std::chrono::seconds(20);
constexpr auto kInstallerLimit = std::chrono::seconds(240);

}  // namespace

Result<core::UpdateCheck> Panel::CheckAppUpdate(const std::string& current) {
  const core::Source src = UpdateSource();
  auto artifact = be_.CheckAppUpdate(ctx_.withTimeout(kAppCheckLimit), src);
  if (!artifact) return fail(artifact.error());
  core::UpdateCheck check;
  check.Current = current;
  std::lock_guard lk(mu_);
  if (source_ != src) return fail("update source changed");
  appPage_.clear();
  if (*artifact) {
    check.AppVersion = (*artifact)->Version;
    check.AppNotes = (*artifact)->Notes;
    check.AppNewer = sysbundle::NewerVersion((*artifact)->Version, current);
    if (check.AppNewer) {
      check.AppPage = (*artifact)->URL;
      appPage_ = check.AppPage;
    }
  }
  return check;
}

bool Panel::IsOfferedInstaller(const std::string& address) {
  std::lock_guard lk(mu_);
  return !address.empty() && address == appPage_;
}

Result<> Panel::OpenAppInstaller(const std::string& current, const std::string& address, const Launch& launch) {
  auto busy = hold(kBusyInstaller);
  if (!busy) return fail(busy.error());
  // The source stays as it is until the installer is handed over.
  std::shared_lock reading(updateMu_);
  if (!IsOfferedInstaller(address)) return fail("check for an app update again");
  const core::Source src = UpdateSource();
  const core::Context ctx = ctx_.withTimeout(kInstallerLimit);
  auto artifact = be_.CheckAppUpdate(ctx, src);
  if (!artifact) return fail(artifact.error());
  if (!*artifact || (*artifact)->URL != address || !sysbundle::NewerVersion((*artifact)->Version, current)) {
    return fail("the offered installer changed; check again");
  }
  const online::Artifact a = **artifact;
  if (!a.URL.ends_with(kInstallerExtension) || a.Size > kInstallerMaxSize) {
    return fail("unexpected installer type or size");
  }
  auto bytes = be_.DownloadApp(ctx, src, a.URL, size_t(a.Size));
  if (!bytes) return fail(bytes.error());
  if (int64_t(bytes->size()) != a.Size || core::sha256Hex(*bytes) != a.SHA256) {
    return fail("installer differs from the signed catalog");
  }
  if (dataDir_.empty()) return fail("application data directory unavailable");

  // A private folder of its own: nobody else can swap the verified file before it is used.
  std::error_code ec;
  std::string tmpl = (fs::temp_directory_path(ec) / "nx7-setup-XXXXXX").string();
  if (ec) return fail("cannot make the installer's folder: " + ec.message());
  if (::mkdtemp(tmpl.data()) == nullptr) return fail(std::string("cannot make the installer's folder: ") + std::strerror(errno));
  const fs::path folder = tmpl;
  // The version passed the catalog's version rule: no separator can reach the name.
  const fs::path path = folder / ("NX7-ControlPanel-" + a.Version + kInstallerExtension);
  auto cleanup = [&] {
    fs::remove(path, ec);
    fs::remove(folder, ec);
  };
  if (auto w = core::writeFileAtomic(path, *bytes); !w) {
    cleanup();
    return fail(w.error());
  }
  if (auto l = launch(path.string()); !l) {
    cleanup();
    return fail(l.error());
  }
  return {};
}

}  // namespace nx7::panel
