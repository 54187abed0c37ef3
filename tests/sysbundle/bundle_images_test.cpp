// Image contents: the panel application against its UF2 (checked by Parse), the module's
// flash images (ValidateFlashContent) and the ESP32-C3 image format (CheckEspImage).
#include <gtest/gtest.h>

#include "sysbundle/bundle_fixture.h"

namespace nx7::sysbundle {
namespace {

using namespace fixture;
using ImageEdit = std::function<void(pack::Images&)>;

const std::string kSizes = "Invalid RP image sizes";
const std::string kVectors = "Invalid RP vector table";
const std::string kUF2Block = "Invalid RP UF2 block";
const std::string kDiffer = "RP BIN and UF2 differ";

// A panel application with the given vectors and its matching UF2.
ImageEdit app(size_t size, uint32_t stack, uint32_t reset) {
  // The images hook runs before the manifest keys are made, so the signed sizes and hashes
  // describe the edited pair. Rebuilding the UF2 from the new application keeps the two equal; a
  // stale UF2 could bring a size or difference error instead of the expected one.
  return [=](pack::Images& im) {
    im.rpApp = pack::RpApp(size, stack, reset);
    im.rpUf2 = pack::Uf2(im.rpApp);
  };
}
// Changes the UF2 alone, so it may disagree with the application. Its manifest hash still matches,
// which lets Parse get as far as the UF2 checks.
ImageEdit uf2(std::function<void(std::string&)> edit) {
  return [=](pack::Images& im) { edit(im.rpUf2); };
}

// A stack value passes from 0x20000000 up to and including 0x20042000, in steps of 4. The reset
// vector must be odd and point into the application behind its first 256 bytes: for 4096 bytes
// that is 0x10000101 to 0x10000FFF.
TEST(BundlePanelImages, ApplicationAndUF2) {
  // The fill case uses 4000 bytes: 15 blocks of 256 carry 3840, so block 15 holds the last 160.
  // Payload starts 32 bytes into a block, which makes payload byte 200 fill, past the end of the
  // application.
  std::vector<Case> cases = {
      {"stack at the top of RAM", {.images = app(4096, 0x20042000, 0x100001F7)}, ""},
      {"stack at the start of RAM", {.images = app(4096, 0x20000000, 0x100001F7)}, ""},
      {"stack above RAM", {.images = app(4096, 0x20042004, 0x100001F7)}, kVectors},
      {"stack below RAM", {.images = app(4096, 0x1FFFFFFC, 0x100001F7)}, kVectors},
      {"stack not a multiple of 4", {.images = app(4096, 0x20000002, 0x100001F7)}, kVectors},
      {"reset vector at the first byte after the boot block", {.images = app(4096, 0x20042000, 0x10000101)}, ""},
      // Even: not Thumb code, so it cannot run, although the address is in range.
      {"reset vector 0x10000100", {.images = app(4096, 0x20042000, 0x10000100)}, kVectors},
      {"reset vector in the boot block", {.images = app(4096, 0x20042000, 0x100000FF)}, kVectors},
      {"reset vector at the last byte", {.images = app(4096, 0x20042000, 0x10000FFF)}, ""},
      {"reset vector past the end", {.images = app(4096, 0x20042000, 0x10001001)}, kVectors},
      {"reset vector far past the end", {.images = app(4096, 0x20042000, 0xFFFFFFFF)}, kVectors},
      {"application of 263 bytes",
       {.images =
            [](pack::Images& im) {
              // 263 bytes still take (263 + 255) / 256 = 2 UF2 blocks, as 264 do, so the refusal
              // comes from the application's length and not from a wrong block count.
              im.rpApp = pack::RpApp(264, 0x20042000, 0x10000101).substr(0, 263);
              im.rpUf2 = pack::Uf2(im.rpApp);
            }},
       kSizes},
      {"application of 264 bytes", {.images = app(264, 0x20042000, 0x10000101)}, ""},
      {"application not a multiple of 256", {.images = app(4000, 0x20042000, 0x100001F7)}, ""},
      {"UF2 a block longer", {.images = uf2([](std::string& u) { u += u.substr(u.size() - 512); })}, kSizes},
      {"UF2 a block shorter", {.images = uf2([](std::string& u) { u.resize(u.size() - 512); })}, kSizes},
      {"MD5 of another application", {.keys = set("nx7.app.md5", pack::Md5Hex("other"))}, "RP MD5 mismatch"},
      {"UF2 of another application",
       {.images =
            [](pack::Images& im) {
              // Byte 1000 falls into block 3, at payload byte 232. The UF2 is built anew from the
              // altered copy, so its headers are in order and just a comparison of contents can
              // notice it.
              std::string other = im.rpApp;
              other[1000] ^= 1;
              im.rpUf2 = pack::Uf2(other);
            }},
       kDiffer},
      {"UF2 filled with a non-zero byte after the application",
       {.rpAppSize = 4000, .images = uf2([](std::string& u) { u[15 * 512 + 32 + 200] = 'x'; })},
       kDiffer},
  };
  // Every word of a block header, changed in the third block.
  for (size_t word : {0, 4, 8, 12, 16, 20, 24, 28, 508}) {
    // Two good blocks come before the changed one, so a reader that checked the first header alone
    // would fail these cases.
    cases.push_back({"UF2 block word at " + std::to_string(word),
                     {.images = uf2([=](std::string& u) { u[2 * 512 + word] ^= 0x01; })},
                     kUF2Block});
  }
  runParse(cases);
}

// 4096 bytes make 16 blocks and 8192 bytes of UF2; 4097 make 17 blocks and 8704 bytes.
TEST(BundlePanelImages, UF2OfAWholeNumberOfBlocksHasNoFillBlock) {
  for (size_t size : {size_t(4096), size_t(4097)}) {
    SCOPED_TRACE(size);
    const auto b = Parse(Recipe{.rpAppSize = size}.build(), testStore());
    ASSERT_TRUE(b) << b.error().message();
    // Just the length is read. The package was a temporary and the images are views into it, so
    // reading their bytes here would need the package kept in a variable.
    EXPECT_EQ(RPUF2(*b).size(), (size + 255) / 256 * 512);
  }
}

// Parse accepts these packages; ValidateFlashContent answers `error`.
void runFlash(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string pkg = c.recipe.build();
    const auto b = Parse(pkg, testStore());
    // A refusal by Parse ends runFlash, and the cases after it do not run. In runParse a failed
    // check leaves expectResult alone and the loop goes on.
    ASSERT_TRUE(b) << b.error().message();
    const auto r = ValidateFlashContent(*b);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

ImageEdit table(std::function<void(std::string&)> edit) {
  return [=](pack::Images& im) { edit(im.partitionTable); };
}
// Bytes per table entry. The edits rely on these places inside one: type at 2, subtype at 3,
// offset at 4, size at 8, a 16-byte label at 12. `3 * kEntry + 3` is thus the subtype of the
// fourth entry.
constexpr size_t kEntry = 32;

TEST(BundleFlashContent, ModuleImages) {
  // Answers an entry that is not one of the supported ones or comes twice. A table that ends too
  // early, by a 0xFF at the start of an entry, by a cut entry or by having none, is reported as
  // missing partitions instead.
  const std::string kTable = "Partition table does not match supported layout";
  const std::string kDescriptor = "Application version descriptor does not match manifest";
  runFlash({
      {"the demo images", {}, ""},
      {"ota-data with one byte not erased", {.images = [](pack::Images& im) { im.otaData[4000] = '\xFE'; }},
       "OTA initialization must be erased bytes"},
      {"partitions in another order",
       {.images = table([](std::string& t) { t.replace(0, 2 * kEntry, t.substr(kEntry, kEntry) + t.substr(0, kEntry)); })},
       ""},
      {"the table filling its data exactly", {.images = table([](std::string& t) { t.resize(5 * kEntry); })}, ""},
      {"a partition of another size", {.images = table([](std::string& t) { put32(t, 8, 0x7000); })}, kTable},
      {"a partition at another offset", {.images = table([](std::string& t) { put32(t, kEntry + 4, 0xE000); })},
       kTable},
      {"a partition of another type", {.images = table([](std::string& t) { t[2] = 0; })}, kTable},
      {"a partition of another subtype", {.images = table([](std::string& t) { t[3 * kEntry + 3] = 0x20; })}, kTable},
      {"a label with bytes after its zero", {.images = table([](std::string& t) { t[12 + 5] = 'x'; })}, kTable},
      {"a partition twice",
       {.images = table([](std::string& t) { t.replace(kEntry, kEntry, t.substr(0, kEntry)); })},
       kTable},
      {"an extra partition",
       {.images =
            table([](std::string& t) {
              // The copy goes into the sixth place, so the five required partitions are still
              // there and the table is refused for having one too many. The explicit length 16
              // keeps the zero bytes of the label, at which a plain literal would end.
              std::string e = t.substr(4 * kEntry, kEntry);
              e.replace(12, 16, std::string("spiffs\0\0\0\0\0\0\0\0\0\0", 16));
              t.replace(5 * kEntry, kEntry, e);
            })},
       kTable},
      {"the last partition missing", {.images = table([](std::string& t) { t[4 * kEntry] = '\xFF'; })},
       "Required partitions missing"},
      {"the last entry cut short", {.images = table([](std::string& t) { t.resize(5 * kEntry - 1); })},
       "Required partitions missing"},
      {"no partitions", {.images = table([](std::string& t) { t.assign(3072, '\xFF'); })},
       "Required partitions missing"},
      {"bootloader not an image", {.images = [](pack::Images& im) { im.bootloader[0] = 0; }},
       "bootloader: Not an ESP32-C3 application image"},
      {"bootloader with a wrong checksum", {.images = [](pack::Images& im) { im.bootloader[40] ^= 1; }},
       "bootloader: ESP image checksum mismatch"},
      {"application with a wrong digest", {.images = [](pack::Images& im) { im.espApp.back() ^= 1; }},
       "application: ESP image digest mismatch"},
      {"application of another version",
       {.images = [](pack::Images& im) { im.espApp = pack::EspImage({.version = "2.0.9"}); }},
       kDescriptor},
      {"application version with a byte more",
       {.images = [](pack::Images& im) { im.espApp = pack::EspImage({.version = "2.1.0.1"}); }},
       kDescriptor},
      {"application without a descriptor",
       {.images = [](pack::Images& im) { im.espApp = pack::EspImage({.appDescriptor = false}); }},
       kDescriptor},
  });
}

// The fill byte follows from the size, 0x5A + n, so 16 bytes are filled with 0x6A. A size of 0
// gives a segment without data.
pack::EspImageOptions segments(std::vector<size_t> sizes, bool hash = true) {
  pack::EspImageOptions o;
  o.appDescriptor = false;
  o.hashAppended = hash;
  for (size_t n : sizes) o.segments.push_back({0x3FC80000, std::string(n, char(0x5A + n))});
  return o;
}

// CheckEspImage gets bare image bytes, so its messages lack the role that ValidateFlashContent
// puts in front. The edits count on a 24-byte header and 8 bytes before each segment's data: the
// first length is at 28, the first data at 32.
TEST(BundleFlashContent, EspImages) {
  using Edit = std::function<void(std::string&)>;
  // The loop calls the edit for each case, and an empty std::function would throw there.
  const Edit none = [](std::string&) {};
  const std::string kNot = "Not an ESP32-C3 application image";
  const std::string kChecksum = "ESP image checksum mismatch";
  const std::string kDigestSize = "ESP image digest size mismatch";
  // 15 bytes of data end at 24 + 8 + 15 = 47, and the checksum is byte 47; 16 bytes end at 48, and
  // it moves to byte 63. With the length 0xFFFFFFF8, 32 + length wraps to 24 in 32-bit arithmetic,
  // which would look like a position inside the image.
  const struct {
    const char* what;
    pack::EspImageOptions options;
    Edit edit;
    std::string error;
  } cases[] = {
      // Segment ends at 15 mod 16: the checksum needs no padding; at 0 mod 16: a whole unit.
      {"checksum right after the segment", segments({15}), none, ""},
      {"checksum after 15 bytes of padding", segments({16}), none, ""},
      {"without a digest", segments({40}, false), none, ""},
      {"sixteen segments", segments(std::vector<size_t>(16, 4)), none, ""},
      {"an empty segment", segments({0, 8}), none, ""},
      {"seventeen segments", segments(std::vector<size_t>(17, 4)), none, kNot},
      {"no segments", segments({40}), [](std::string& d) { d[1] = 0; }, kNot},
      {"empty data", segments({40}), [](std::string& d) { d.clear(); }, kNot},
      {"23 bytes", segments({40}), [](std::string& d) { d.resize(23); }, kNot},
      {"another magic byte", segments({40}), [](std::string& d) { d[0] = char(0xE8); }, kNot},
      {"an ESP32 chip id", segments({40}), [](std::string& d) { d[12] = 0; }, kNot},
      {"chip id with a high byte", segments({40}), [](std::string& d) { d[13] = 1; }, kNot},
      {"a header cut short", segments({40}), [](std::string& d) { d.resize(24 + 4); }, "Truncated ESP image"},
      {"a second header missing", segments({40}, false), [](std::string& d) { d[1] = 2; d.resize(24 + 8 + 40); },
       "Truncated ESP image"},
      {"a segment cut short", segments({40}), [](std::string& d) { d.resize(24 + 8 + 10); }, "Truncated ESP segment"},
      {"a segment length near 4 GiB", segments({40}), [](std::string& d) { put32(d, 28, 0xFFFFFFF8); },
       "Truncated ESP segment"},
      {"a segment byte changed", segments({40}, false), [](std::string& d) { d[24 + 8 + 3] ^= 0x10; }, kChecksum},
      {"the checksum byte changed", segments({40}, false), [](std::string& d) { d.back() ^= 0x10; }, kChecksum},
      {"the checksum unit cut", segments({40}, false), [](std::string& d) { d.pop_back(); }, kChecksum},
      {"a byte after the digest", segments({40}), [](std::string& d) { d += '\0'; }, kDigestSize},
      {"the digest cut", segments({40}), [](std::string& d) { d.pop_back(); }, kDigestSize},
      {"the digest changed", segments({40}), [](std::string& d) { d[d.size() - 7] ^= 1; }, "ESP image digest mismatch"},
      {"a trailer without a digest", segments({40}, false), [](std::string& d) { d.append(16, '\0'); },
       "Unexpected ESP image trailer"},
      {"hash flag 2 reads as no digest", segments({40}), [](std::string& d) { d[23] = 2; },
       "Unexpected ESP image trailer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string img = pack::EspImage(c.options);
    // The edit works on the finished image and nothing is computed again. The cases with a changed
    // byte in the segment or the checksum leave the digest out, so the checksum has to notice the
    // change.
    c.edit(img);
    const auto r = CheckEspImage(img);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace nx7::sysbundle
