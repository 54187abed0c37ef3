// The signed system package: manifest keys derived from the images, then the archive.
#include "tools/pack/pack.h"

namespace nx7::pack {
namespace {

// Produces sample firmware images, describes them in a text manifest with sizes and hashes, signs
// that text and bundles everything into one USTAR archive. The product name in Info decides
// whether panel images take part, so images, manifest and archive must all be built with the same
// Info. No state is kept between calls; the caller makes the Images first and hands them to the
// packaging step.
constexpr std::string_view kBootloader = "bootloader.bin";
constexpr std::string_view kPartitionTable = "partition-table.bin";
constexpr std::string_view kOtaData = "ota_data_initial.bin";
constexpr std::string_view kEspApp = "nx7-wifi.bin";
constexpr std::string_view kRpApp = "firmware.bin";
constexpr std::string_view kRpUf2 = "firmware.uf2";

// Anything but the module-only product carries the panel: a package with a wrong product
// name still looks whole apart from that one key.
bool combined(const Info& info) { return info.product != "vlm-nx7-wifi"; }

// Borrows the image bytes, so a Part must not outlive the Images it was made from.
struct Part {
  std::string_view file;
  const std::string* data;
};

// The order here becomes the archive order and has to match the order of the manifest's flash
// entries.
std::vector<Part> parts(const Images& images, const Info& info) {
  std::vector<Part> p = {{kBootloader, &images.bootloader},
                         {kPartitionTable, &images.partitionTable},
                         {kOtaData, &images.otaData},
                         {kEspApp, &images.espApp}};
  if (combined(info)) {
    p.push_back({kRpApp, &images.rpApp});
    p.push_back({kRpUf2, &images.rpUf2});
  }
  return p;
}

}  // namespace

// Nothing is escaped, so a line feed inside a value would start a new manifest line. The pair
// vlm.format and 1 becomes "vlm.format=1" plus a line feed.
std::string ManifestText(const Keys& keys) {
  std::string s;
  for (const auto& [k, v] : keys) {
    s += k;
    s += '=';
    s += v;
    s += '\n';
  }
  return s;
}

Images DemoImages(const Info& info, size_t rpAppSize) { return DemoImages(info, rpAppSize, 0); }

Images DemoImages(const Info& info, size_t rpAppSize, size_t espAppSize) {
  Images im;
  im.bootloader = EspImage({.appDescriptor = false});
  im.partitionTable = PartitionTable();
  im.otaData = OtaData();
  // Size 0 selects the 352-byte image: 24 header, 264 descriptor segment, 24 code segment, 8 for
  // padding and checksum, 32 digest. Other sizes must be multiples of 16 from 352 up, or
  // EspAppImage throws.
  im.espApp = espAppSize ? EspAppImage(info.espVersion, espAppSize) : EspImage({.version = info.espVersion});
  if (combined(info)) {
    im.rpApp = RpApp(rpAppSize);
    // The version the image carries, after the vector table, where a simulated panel
    // that installs it finds the version it then runs.
    const std::string mark = "NX7FW-VERSION=" + info.rpVersion + std::string(1, '\0');
    // Byte 264 follows the boot block and two vector words, so the boot CRC over the first 252
    // bytes stays valid. With version 2.1.0 the mark takes 20 bytes, so images under 540 bytes go
    // without it.
    if (im.rpApp.size() >= 264 + mark.size() + 256) im.rpApp.replace(264, mark.size(), mark);
    // Must come after the mark is written, so that the UF2 carries the same bytes as rpApp.
    im.rpUf2 = Uf2(im.rpApp);
  }
  return im;
}

Keys ManifestKeys(const Info& info, const Images& images) {
  const auto size = [](const std::string& data) { return std::to_string(data.size()); };
  Keys k = {
      {"vlm.format", "1"},
      {"vlm.auth", "1"},
      {"vlm.product", info.product},
      {"vlm.release", info.release},
      {"vlm.bundle_id", info.bundleID},
      {"hardware.min", "1"},
      {"hardware.max", "1"},
      {"usb.format", "1"},
      {"flash.chip", "esp32c3"},
      {"flash.layout", "nx7-c3-4m-ota-v1"},
      {"flash.size", "4194304"},
      {"flash.count", "4"},
      {"esp.version", info.espVersion},
      {"esp.file", std::string(kEspApp)},
      {"esp.size", size(images.espApp)},
      {"esp.sha256", Sha256Hex(images.espApp)},
  };
  struct Flash {
    std::string_view file, role;
    uint32_t offset;
    const std::string& data;
  };
  const Flash flash[] = {
      {kBootloader, "bootloader", 0x0, images.bootloader},
      {kPartitionTable, "partition-table", 0x8000, images.partitionTable},
      {kOtaData, "ota-data", 0x10000, images.otaData},
      {kEspApp, "application", 0x20000, images.espApp},
  };
  // The bound, the array and the flash.count value of 4 have to change together.
  for (size_t n = 0; n < 4; ++n) {
    const std::string p = "flash." + std::to_string(n) + ".";
    k.push_back({p + "file", std::string(flash[n].file)});
    k.push_back({p + "role", std::string(flash[n].role)});
    k.push_back({p + "sha256", Sha256Hex(flash[n].data)});
    // Offsets are written in decimal: 0x8000 becomes 32768, and the application's 0x20000, where
    // PartitionTable puts ota_0, becomes 131072.
    k.push_back({p + "offset", std::to_string(flash[n].offset)});
    k.push_back({p + "size", size(flash[n].data)});
  }
  if (!combined(info)) return k;
  k.insert(k.end(), {
                        {"system.format", "1"},
                        {"update.order", "nx7,esp"},
                        {"nx7.hardware", "vlm-nx7-rp2040-16m"},
                        {"nx7.version", info.rpVersion},
                        {"compat.nx7.min", info.minimumRP},
                        {"compat.esp.min", info.minimumESP},
                        {"nx7.app.file", std::string(kRpApp)},
                        {"nx7.app.role", "rp-application"},
                        {"nx7.app.sha256", Sha256Hex(images.rpApp)},
                        {"nx7.app.offset", "0"},
                        {"nx7.app.size", size(images.rpApp)},
                        {"nx7.app.md5", Md5Hex(images.rpApp)},
                        {"nx7.uf2.file", std::string(kRpUf2)},
                        {"nx7.uf2.role", "rp-recovery"},
                        {"nx7.uf2.sha256", Sha256Hex(images.rpUf2)},
                        {"nx7.uf2.offset", "0"},
                        {"nx7.uf2.size", size(images.rpUf2)},
                    });
  return k;
}

std::vector<Member> Members(const std::string& manifest, const std::string& signature, const Images& images,
                            const Info& info) {
  std::vector<Member> m = {{"manifest.txt", manifest}, {"manifest.sig", signature}};
  for (const auto& p : parts(images, info)) m.push_back({std::string(p.file), *p.data});
  return m;
}

std::string SystemPackage(const Info& info, const Images& images, std::string_view privatePem, std::string_view kid) {
  // The same string is signed and stored, because the signature covers its exact bytes.
  const std::string manifest = ManifestText(ManifestKeys(info, images));
  return Ustar(Members(manifest, Sign(manifest, privatePem, kid), images, info));
}

}  // namespace nx7::pack
