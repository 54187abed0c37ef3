/*
 * Reinstalls the module's firmware through its ROM loader while keeping the stored settings. Open
 * connects, refuses anything but an unsecured ESP32-C3 with 4 MB flash and a known or blank
 * partition table, and returns a Target. Install checks a bundle, saves the settings to a file,
 * writes and verifies four images through that Target, then restarts and closes it. Ready comes
 * after that: it finds the port again and asks the running application for its status until
 * MatchesBoot accepts the version and MAC. Nothing is written to flash before Install's first
 * Flash call, so an earlier refusal leaves the contents as they were.
 */
#include "esp/recover.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/encoding.h"
#include "core/files.h"
#include "core/json_decode.h"
#include "core/text.h"
#include "core/timefmt.h"

namespace nx7::esp {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Adapts a connected Loader to the Target interface that Install drives. Chip name and MAC are the
// values Open has already read, so their getters send nothing to the chip and cannot fail.
class RomTarget final : public Target {
 public:
  RomTarget(std::unique_ptr<Loader> l, std::string chip, std::string mac)
      : loader_(std::move(l)), chip_(std::move(chip)), mac_(std::move(mac)) {
    // By construction no write can erase the settings.
    loader_->Protect({kSettingsOffset, kSettingsSize});
  }
  std::string Chip() const override { return chip_; }
  Result<> Close() override { return loader_->Close(); }
  Result<> Flash(std::string_view data, uint32_t offset, const Progress& progress) override {
    return loader_->Write(data, offset, progress);
  }
  Result<std::string> FlashMD5(uint32_t offset, uint32_t size) override { return loader_->FlashMD5(offset, size); }
  std::string MAC() const override { return mac_; }
  Result<std::string> ReadFlash(uint32_t offset, uint32_t size) override { return loader_->ReadFlash(offset, size); }
  Result<> Reset() override { return loader_->WatchdogReset(); }

 private:
  std::unique_ptr<Loader> loader_;
  std::string chip_;
  std::string mac_;
};

uint32_t le32(std::string_view s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(s[at + i])) << (8 * i);
  return v;
}

struct Part {
  uint8_t type = 0, subtype = 0;
  uint32_t offset = 0, size = 0;
  bool operator==(const Part&) const = default;
};

// The roles Install demands from a bundle, in the order it writes them; a bundle lacking one is
// refused before the settings are even read.
const char* const kOrder[] = {"bootloader", "partition-table", "application", "ota-data"};

}  // namespace

Result<Opened> Open(const StreamOpener& open, const std::string& port, const OpenOptions& opt) {
  const auto connectFailed = [](const core::Error& e) {
    return core::fail(core::Error::withMessage(
        "cannot connect: " + e.message() +
            ". Keep the panel powered; hold BOOT, pulse EN or cycle the power, release BOOT, then try manual boot mode",
        e));
  };
  auto stream = open(port);
  if (!stream) return connectFailed(stream.error());
  LoaderOptions lo;
  lo.reset = opt.manualBoot ? ResetMode::None : ResetMode::UsbJtag;
  lo.attempts = opt.attempts;
  lo.compress = opt.compress;
  lo.status = opt.status;
  auto loader = Loader::Connect(std::move(*stream), lo);
  if (!loader) return connectFailed(loader.error());
  Loader& l = **loader;
  // From here on a failure leaves the chip restarted and the port closed; only a chip
  // known to be an ESP32-C3 gets its watchdog registers written.
  bool c3 = false;
  // c3 is captured by reference, so the same lambda changes from HardReset to WatchdogReset once
  // the chip is confirmed. The results of restart and close are dropped so that the caller sees
  // the error that led here.
  const auto refuse = [&](core::Error e) -> Result<Opened> {
    (void)(c3 ? l.WatchdogReset() : l.HardReset());
    (void)l.Close();
    return core::fail(std::move(e));
  };
  auto chip = l.Chip();
  if (!chip) return refuse(chip.error());
  if (*chip != "ESP32-C3") return refuse(core::Error("this is not the NX7 Wi-Fi module (ESP32-C3 expected)"));
  c3 = true;
  const std::string secured = "secured/encrypted chips need a separate recovery procedure; nothing was written";
  // A failed query is not refused yet: the flash size check runs first and its message wins, and
  // only then is the error held in sec reported.
  auto sec = l.Security();
  // In secure download mode the flash cannot be reached at all: say why at once.
  if (sec && sec->secureDownload()) return refuse(core::Error(secured));
  auto id = l.FlashID();
  // The capacity code is an exponent of two: 0x16 is 22, and 2^22 bytes are 4 MB. A larger flash
  // (0x17, 8 MB) is refused as well.
  if (!id || ((*id >> 16) & 0xFF) != 0x16) return refuse(core::Error("could not verify the required 4 MB flash"));
  if (!sec) return refuse(core::Error::wrap("cannot verify the chip security state", sec.error()));
  if (sec->secureBoot() || sec->flashCryptCount != 0) return refuse(core::Error(secured));
  auto mac = l.MAC();
  if (!mac) return refuse(mac.error());
  auto table = l.ReadFlash(kTableOffset, kTableSize);
  if (!table) return refuse(core::Error::wrap("cannot inspect the existing layout", table.error()));
  auto layout = IdentifyLayout(*table);
  if (!layout) return refuse(layout.error());
  Opened o;
  // Ownership passes to RomTarget, whose constructor protects the settings region, so each write
  // made through the Target is under that guard.
  o.target = std::make_unique<RomTarget>(std::move(*loader), *chip, *mac);
  o.layout = *layout;
  return o;
}

// Judges the raw table by exact match: one shifted offset or one extra partition is enough for a
// refusal. An entirely erased table, all 0xFF, counts as a first installation.
Result<std::string> IdentifyLayout(std::string_view table) {
  if (table.size() != kTableSize) return core::fail("incomplete partition table read; nothing was flashed");
  if (std::all_of(table.begin(), table.end(), [](char c) { return static_cast<uint8_t>(c) == 0xFF; })) {
    return std::string("First installation");
  }
  std::map<std::string, Part> parts;
  size_t count = 0;
  for (size_t at = 0; at + 32 <= table.size(); at += 32) {
    // The first slot without the AA 50 mark ends the list; what follows it is not examined.
    if (static_cast<uint8_t>(table[at]) != 0xAA || static_cast<uint8_t>(table[at + 1]) != 0x50) break;
    std::string label(table.substr(at + 12, 16));
    // A shorter label is cut at its first NUL; one that fills all 16 bytes has none and is kept
    // whole.
    label.erase(std::find(label.begin(), label.end(), '\0'), label.end());
    Part p{static_cast<uint8_t>(table[at + 2]), static_cast<uint8_t>(table[at + 3]), le32(table, at + 4),
           le32(table, at + 8)};
    // With duplicates refused, count equals the number of distinct labels, which is what lets the
    // count tests below rule out unknown partitions.
    if (!parts.emplace(label, p).second) return core::fail("duplicate partition names; refusing an ambiguous flash layout");
    ++count;
  }
  const auto has = [&](const char* name, Part want) {
    auto it = parts.find(name);
    return it != parts.end() && it->second == want;
  };
  if (!has("nvs", {1, 2, 0x9000, 0x6000})) return core::fail("unrecognized flash layout: refusing to overwrite this device");
  const Part phy{1, 1, 0xF000, 0x1000};
  if (count == 3 && has("factory", {0, 0, 0x10000, 0x300000}) && has("phy_init", phy)) {
    return std::string("Migrate existing controller to OTA layout");
  }
  // ota_0 ends at 0x20000 + 0x1E0000 = 0x200000, exactly where ota_1 starts. Together with nvs,
  // otadata and phy_init that makes the five.
  if (count == 5 && has("ota_0", {0, 0x10, 0x20000, 0x1E0000}) && has("ota_1", {0, 0x11, 0x200000, 0x1E0000}) &&
      has("otadata", {1, 0, 0x10000, 0x2000}) && has("phy_init", phy)) {
    return std::string("Recover / reinstall production firmware");
  }
  return core::fail("unsupported existing partition layout; nothing was flashed");
}

std::string BackupName(const std::string& mac, std::chrono::system_clock::time_point t) {
  std::string plain;
  for (char c : mac) {
    if (c != ':' && c != '-') plain.push_back(c);
  }
  return core::fileNamePart(plain) + "-" + core::fileStamp(t) + "-nvs.bin";
}

// The target must already be open. It is restarted and closed only on success; after an error it
// is still open, and closing it is up to the caller.
Result<Installed> Install(Target& target, const sysbundle::Bundle& bundle, const std::filesystem::path& folder,
                          const InstallProgress& progress) {
  const auto say = [&](int pct, const std::string& msg) {
    if (progress) progress(pct, msg);
  };
  if (auto r = sysbundle::ValidateFlashContent(bundle); !r) return core::fail(r.error());
  // Every image goes to a known place of the supported layout, and none can erase the
  // settings: checked for all before the first byte is written.
  std::vector<const sysbundle::Image*> images;
  for (const char* role : kOrder) {
    auto it = std::find_if(bundle.Images.begin(), bundle.Images.end(), [&](const auto& i) { return i.Role == role; });
    if (it == bundle.Images.end()) return core::fail(fmt::format("the package has no {} image", role));
    if (it->Data.size() != it->Size || it->Data.empty()) return core::fail(fmt::format("the {} image is empty", role));
    const Region e = EraseExtent(it->Offset, it->Size);
    // Half-open ranges overlap when each starts before the other ends, so an extent that stops
    // exactly where the settings begin passes. The extent is tested instead of the image because
    // sectors are erased whole: 0x1001 bytes at 0x10000 erase 0x2000.
    if (e.offset < kSettingsOffset + kSettingsSize && kSettingsOffset < e.offset + e.size) {
      return core::fail(fmt::format("the {} image would erase the module's settings; nothing was written", role));
    }
    images.push_back(&*it);
  }
  say(0, "Backing up the module's settings");
  auto saved = target.ReadFlash(kSettingsOffset, kSettingsSize);
  if (!saved) return core::fail(core::Error::wrap("cannot back up the module's settings; nothing was written", saved.error()));
  if (saved->size() != kSettingsSize) {
    return core::fail("cannot back up the module's settings; nothing was written: short read");
  }
  Installed out;
  out.backup = folder / BackupName(target.MAC(), std::chrono::system_clock::now());
  if (auto r = core::makeOwnerDir(folder); !r) return core::fail(core::Error::wrap("cannot save the settings backup", r.error()));
  // The backup has to be on disk before the first Flash call, because it is what the user is told
  // to keep if writing is interrupted.
  if (auto r = core::writeOwnerFile(out.backup, *saved); !r) {
    return core::fail(core::Error::wrap("cannot save the settings backup", r.error()));
  }
  uint64_t total = 0;
  for (const auto& i : bundle.Images) {
    if (!i.Role.starts_with("rp-")) total += i.Size;
  }
  if (total == 0) total = 1;
  uint64_t done = 0;
  for (const sysbundle::Image* img : images) {
    const std::string& role = img->Role;
    say(static_cast<int>(done * 100 / total), "Writing and verifying " + role);
    const auto onBytes = [&](size_t n, size_t of) {
      // Maps the reported n onto the image's own size, whatever unit the target counts in. With
      // total 200, done 100 and an image of 50, a report of 10 of 20 gives 25, shown as 62
      // percent.
      const uint64_t scaled = of ? static_cast<uint64_t>(n) * img->Size / of : 0;
      say(static_cast<int>((done + scaled) * 100 / total), "Writing " + role);
    };
    if (auto r = target.Flash(img->Data, img->Offset, onBytes); !r) {
      return core::fail(core::Error::withMessage(
          fmt::format("installation interrupted during {}: {} — keep the settings backup and reconnect in boot mode to retry",
                      role, r.error().message()),
          r.error()));
    }
    auto md5 = target.FlashMD5(img->Offset, img->Size);
    const std::string want = core::md5Hex(img->Data);
    // A failed MD5 query is handled like a mismatch: without the chip's own hash the image does
    // not count as written.
    if (!md5 || core::ToLower(*md5) != want) {
      // A region that reads back erased took no data at all; say so rather than a
      // plain mismatch (the OTA data image is itself erased and matches above).
      if (md5 && core::ToLower(*md5) == core::md5Hex(std::string(img->Size, '\xFF'))) {
        return core::fail(fmt::format(
            "the written {} region is empty after writing (the flash reads back erased); reconnect in boot mode and retry",
            role));
      }
      return core::fail(fmt::format("the written {} could not be verified; reconnect in boot mode and retry", role));
    }
    done += img->Size;
  }
  // The settings were never written; prove it.
  auto after = target.ReadFlash(kSettingsOffset, kSettingsSize);
  // A failed read or a difference only leaves this flag false; Install still returns success, so
  // the caller has to look at it.
  out.settingsKept = after && *after == *saved;
  say(100, "Flash verified; restarting the module");
  (void)target.Reset();
  (void)target.Close();
  return out;
}

// An identity of AABBCCDDEEFF matches the MAC aa:bb:cc:dd:ee:ff, while the version must be equal
// to the letter.
bool MatchesBoot(const ::nx7::json& status, const std::string& version, const std::string& mac) {
  if (!status.is_object()) return false;
  const auto id = status.find("identity");
  const auto ver = status.find("version");
  if (id == status.end() || ver == status.end() || !id->is_string() || !ver->is_string()) return false;
  std::string want;
  for (char c : mac) {
    if (c != ':' && c != '-') want.push_back(c);
  }
  const std::string& got = id->get_ref<const std::string&>();
  if (got.size() != 12 || !std::all_of(got.begin(), got.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
    return false;
  }
  return core::ToLower(got) == core::ToLower(want) && ver->get_ref<const std::string&>() == version;
}

namespace {

constexpr size_t kStatusLimit = 16384;
constexpr std::string_view kStatusTag = "NX7_STATUS ";

// The first status object in text that MatchesBoot accepts.
std::optional<::nx7::json> statusIn(std::string_view text, const std::string& version, const std::string& mac) {
  // Scans from the beginning on each call, since Ready passes everything received in the round; a
  // line cut off after one read is then whole after a later one.
  size_t from = 0;
  while (from < text.size()) {
    size_t eol = text.find('\n', from);
    if (eol == std::string_view::npos) break;  // a line still arriving
    std::string_view line = text.substr(from, eol - from);
    from = eol + 1;
    const size_t tag = line.find(kStatusTag);
    if (tag == std::string_view::npos) continue;
    std::string_view body = line.substr(tag + kStatusTag.size());
    while (!body.empty() && (body.back() == '\r' || body.back() == ' ')) body.remove_suffix(1);
    auto j = core::ParseJson(body);
    if (j && j->is_object() && MatchesBoot(*j, version, mac)) return *j;
  }
  return std::nullopt;
}

}  // namespace

// A missing port, a failed open or a failed write only ends the current round, as the module may
// still be restarting. Cancellation and running out of time are what make the call fail.
Result<::nx7::json> Ready(const core::Context& ctx, const PortFinder& find, const StreamOpener& open,
                         const std::string& version, const std::string& mac, const ReadyOptions& opt) {
  const auto end = Clock::now() + opt.total;
  while (true) {
    if (auto e = ctx.err(); !e) return core::fail(e.error());
    const auto round = Clock::now();
    if (auto name = find(); name) {
      if (auto s = open(*name); s) {
        auto& st = **s;
        size_t written = 0;
        if (st.Write("status\n", written)) {
          std::string got;
          const auto until = std::min(Clock::now() + opt.listen, end);
          while (Clock::now() < until && got.size() < kStatusLimit && !ctx.done()) {
            auto n = st.Read(got, std::min(until, Clock::now() + milliseconds(100)));
            if (!n) break;
            // A status line that does not fit within the first 16384 bytes of a round is not seen.
            if (got.size() > kStatusLimit) got.resize(kStatusLimit);
            if (auto j = statusIn(got, version, mac)) {
              (void)st.Close();
              return *j;
            }
          }
        }
        (void)st.Close();
      }
    }
    // With total at 30 s and every at 2 s, a round that ends at 28 s or later is the last.
    if (Clock::now() + opt.every >= end) break;
    // Counted from the start of the round, so listening shortens the pause: after a round of 1.5
    // s, an every of 2 s leaves 0.5 s to sleep.
    const auto next = round + opt.every;
    if (next > Clock::now() && !ctx.sleepFor(next - Clock::now())) return core::fail(ctx.err().error());
  }
  return core::fail(
      "flash verified, but the module application did not confirm its start — power-cycle the panel and check the module "
      "before assuming it is ready");
}

}  // namespace nx7::esp
