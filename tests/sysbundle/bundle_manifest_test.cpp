// manifest.txt: its text rules, the required values in their order, and the image
// descriptions of the module and of the panel.
#include <gtest/gtest.h>

#include "sysbundle/bundle_fixture.h"

namespace nx7::sysbundle {
namespace {

using namespace fixture;

// Covers the text as a whole: its line ends, zero bytes, UTF-8 form and a length of 1 to 8192
// bytes. kParse is for lines that do not split into key and value, and for more than 128 keys.
const std::string kText = "Manifest parse error: UTF-8 and LF required";
const std::string kParse = "Manifest parse error";
const std::string kRequired = "Missing or invalid required manifest key";
const std::string kHardware = "Incompatible hardware revision";
const std::string kLayout = "Unsupported USB flash layout";
// Answers a description that is wrong by itself: size, file name or hash form. kUnsafe is for
// values that read well but break a limit, a fixed place, a reserved name or the uniqueness of
// roles and files.
const std::string kMeta = "Invalid flash component metadata";
const std::string kUnsafe = "Unsafe flash layout or duplicate role/member";
const std::string kAppMeta = "Application metadata mismatch";
const std::string kProfile = "Invalid combined package profile";
const std::string kRPMeta = "Invalid RP component metadata";

// The manifest hook runs before signing, so the signature covers the added lines and Parse reaches
// the text rules. The lines bring their own line feed and count on the text ending in one.
std::function<void(std::string&)> add(std::string lines) {
  return [=](std::string& t) { t += lines; };
}
// Empty lines are accepted, so line feeds change the length and nothing else. The text must not be
// longer than `size` already, or the unsigned difference wraps to a huge count.
std::function<void(std::string&)> padTo(size_t size) {
  return [=](std::string& t) { t.append(size - t.size(), '\n'); };
}
// `n` counts the package's own keys too. The extra keys have valid, distinct names that Parse does
// not know, so their number is the one thing that can be refused. A list that has `n` keys or more
// stays as it is.
KeyEdit keysUpTo(size_t n) {
  return [=](pack::Keys& k) {
    for (int i = 0; k.size() < n; ++i) k.emplace_back("extra." + std::to_string(i), "1");
  };
}

// The line limit counts the bytes without the line feed: "note=" and 250 more make 255 and pass,
// 251 more make 256 and fail. A value "1 " for vlm.format is answered with the whitespace message,
// so that rule comes before the check of the value. A repeated key is refused even when both
// values are equal. The UTF-8 literal is split before the "e", since a hex escape would take that
// letter as another digit.
TEST(BundleManifest, TextRules) {
  runParse({
      {"line feeds only", {}, ""},
      {"carriage return and line feed",
       {.manifest =
            [](std::string& t) {
              // After the insert the line feed sits at `at + 1`; the step of 2 goes past it. A
              // step of 1 would find the same line feed again and never end.
              for (size_t at = 0; (at = t.find('\n', at)) != std::string::npos; at += 2) t.insert(at, "\r");
            }},
       kText},
      {"no line feed at the end", {.manifest = [](std::string& t) { t.pop_back(); }}, kText},
      {"a zero byte", {.manifest = add(std::string("note=a\0b\n", 9))}, kText},
      {"an overlong UTF-8 form", {.manifest = add("note=\xC0\xAF\n")}, kText},
      {"a UTF-16 surrogate", {.manifest = add("note=\xED\xA0\x80\n")}, kText},
      {"beyond U+10FFFF", {.manifest = add("note=\xF4\x90\x80\x80\n")}, kText},
      {"a cut UTF-8 sequence", {.manifest = add("note=\xE2\x82\n")}, kText},
      {"a lone continuation byte", {.manifest = add("note=\x80\n")}, kText},
      {"UTF-8 text in a value", {.manifest = add("note=Gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93 \xF0\x9D\x84\x9E\n")}, ""},
      {"an empty manifest", {.manifest = [](std::string& t) { t.clear(); }}, kText},
      {"8192 bytes", {.manifest = padTo(8192)}, ""},
      {"8193 bytes", {.manifest = padTo(8193)}, kText},
      {"empty lines", {.manifest = [](std::string& t) { t.insert(0, "\n\n"); }}, ""},
      {"a line of 255 bytes", {.manifest = add("note=" + std::string(250, 'x') + "\n")}, ""},
      {"a line of 256 bytes", {.manifest = add("note=" + std::string(251, 'x') + "\n")}, "Manifest line too long"},
      {"a line without =", {.manifest = add("note\n")}, kParse},
      {"an empty key", {.manifest = add("=note\n")}, kParse},
      {"128 keys", {.keys = keysUpTo(128)}, ""},
      {"129 keys", {.keys = keysUpTo(129)}, kParse},
      {"a key in upper case", {.manifest = add("Note=1\n")}, "Invalid manifest key"},
      {"a key with a dash", {.manifest = add("release-notes=1\n")}, "Invalid manifest key"},
      {"a key with a blank", {.manifest = add("note =1\n")}, "Invalid manifest key"},
      {"a value holding =", {.manifest = add("note=a=b\n")}, ""},
      {"an empty value of an unknown key", {.manifest = add("note=\n")}, ""},
      {"a trailing blank", {.keys = set("vlm.format", "1 ")}, "Manifest value whitespace"},
      {"a leading tab", {.keys = set("vlm.release", "\t2.1.0")}, "Manifest value whitespace"},
      {"a blank inside a value", {.keys = set("vlm.release", "2.1.0 beta")}, ""},
      {"a repeated key", {.keys = append("vlm.format", "1")}, "Duplicate manifest key"},
      {"a repeated unknown key", {.manifest = add("note=1\nnote=1\n")}, "Duplicate manifest key"},
  });
}

// Numbers are read as decimals, so hardware.min "01" and flash.size "04194304" pass, while
// vlm.format "01" does not count as "1". The largest hardware.max is 4294967295, the last 32-bit
// value; one more is refused and does not wrap to 0. The case with both a wrong format and a wrong
// product pins the order: the format is answered first.
TEST(BundleManifest, RequiredValuesInOrder) {
  const std::string id = pack::Info{}.bundleID;
  std::string upperID = id, movedDash = id, letterG = id;
  // The cast keeps toupper defined for a char that is negative. The case needs a letter in the
  // default id, as digits have no upper case.
  for (auto& c : upperID) c = char(std::toupper(uint8_t(c)));
  // Swapping the dash at position 8 with its neighbour keeps the length at 36. A wrong length is
  // answered with kRequired, so the malformed ids must keep theirs to reach the check of the form.
  std::swap(movedDash[8], movedDash[9]);
  letterG[0] = 'g';
  runParse({
      {"vlm.format 2", {.keys = set("vlm.format", "2")}, "Unsupported vlm.format"},
      {"vlm.format missing", {.keys = drop("vlm.format")}, "Unsupported vlm.format"},
      {"vlm.format checked before the product",
       {.keys = all({set("vlm.format", "01"), set("vlm.product", "other")})},
       "Unsupported vlm.format"},
      {"vlm.auth missing", {.keys = drop("vlm.auth")}, "Unsupported or missing vlm.auth"},
      {"vlm.auth 0", {.keys = set("vlm.auth", "0")}, "Unsupported or missing vlm.auth"},
      {"another product", {.keys = set("vlm.product", "vlm-nx7")}, "Wrong product"},
      {"release missing", {.keys = drop("vlm.release")}, kRequired},
      {"release of 31 bytes", {.keys = set("vlm.release", std::string(31, 'r'))}, ""},
      {"release of 32 bytes", {.keys = set("vlm.release", std::string(32, 'r'))}, kRequired},
      {"esp.version missing", {.keys = drop("esp.version")}, kRequired},
      {"esp.version of 32 bytes", {.keys = set("esp.version", std::string(32, '1'))}, kRequired},
      {"bundle id missing", {.keys = drop("vlm.bundle_id")}, kRequired},
      {"bundle id of 35 bytes", {.keys = set("vlm.bundle_id", id.substr(1))}, kRequired},
      {"bundle id of 37 bytes", {.keys = set("vlm.bundle_id", id + "0")}, kRequired},
      {"bundle id in upper case", {.keys = set("vlm.bundle_id", upperID)}, "Invalid bundle ID"},
      {"bundle id with a dash moved", {.keys = set("vlm.bundle_id", movedDash)}, "Invalid bundle ID"},
      {"bundle id with a g", {.keys = set("vlm.bundle_id", letterG)}, "Invalid bundle ID"},
      {"hardware.min=2", {.keys = set("hardware.min", "2")}, kHardware},
      {"hardware.max=0", {.keys = set("hardware.max", "0")}, kHardware},
      {"hardware.min=0 with hardware.max=9", {.keys = all({set("hardware.min", "0"), set("hardware.max", "9")})}, ""},
      {"hardware.min with a leading zero", {.keys = set("hardware.min", "01")}, ""},
      {"hardware.max of 32 bits", {.keys = set("hardware.max", "4294967295")}, ""},
      {"hardware.max beyond 32 bits", {.keys = set("hardware.max", "4294967296")}, kHardware},
      {"hardware.min negative", {.keys = set("hardware.min", "-1")}, kHardware},
      {"hardware.min missing", {.keys = drop("hardware.min")}, kHardware},
      {"usb.format 2", {.keys = set("usb.format", "2")}, kLayout},
      {"flash.chip esp32", {.keys = set("flash.chip", "esp32")}, kLayout},
      {"another flash.layout", {.keys = set("flash.layout", "nx7-c3-4m-ota-v2")}, kLayout},
      {"flash.size 4194305", {.keys = set("flash.size", "4194305")}, kLayout},
      {"flash.size with a leading zero", {.keys = set("flash.size", "04194304")}, ""},
      {"flash.size in hex", {.keys = set("flash.size", "0x400000")}, kLayout},
      {"flash.count 3", {.keys = set("flash.count", "3")}, kLayout},
      {"flash.count missing", {.keys = drop("flash.count")}, kLayout},
  });
}

TEST(BundleManifest, ModuleImages) {
  // A well-formed hash that belongs to no image here: it passes the check of the form and fails
  // when esp.sha256 is compared with the application's entry.
  const std::string otherHash(64, 'a');
  // The size cases sit one byte above a limit. The application's is 1966080 bytes: from its offset
  // 0x20000 that ends at 0x200000, the second slot. esp.size is raised with it so that the two
  // still agree. The case of a role given twice also sets the offset to 0, the bootloader's place,
  // which leaves the repetition as the fault. The ota-data cases change the image itself, and the
  // manifest takes the new size from it.
  runParse({
      {"offset not decimal", {.keys = set("flash.1.offset", "0x8000")}, "Invalid flash offset"},
      {"offset missing", {.keys = drop("flash.2.offset")}, "Invalid flash offset"},
      {"size 0", {.keys = set("flash.0.size", "0")}, kMeta},
      {"size missing", {.keys = drop("flash.3.size")}, kMeta},
      {"file name with a slash", {.keys = set("flash.1.file", "images/pt.bin")}, kMeta},
      {"file name starting with a dot", {.keys = set("flash.1.file", ".pt.bin")}, kMeta},
      {"hash in upper case", {.keys = set("flash.2.sha256", std::string(64, 'A'))}, kMeta},
      {"hash of 63 digits", {.keys = set("flash.2.sha256", std::string(63, 'a'))}, kMeta},
      {"an unknown role", {.keys = set("flash.0.role", "firmware")}, "Unsupported flash role"},
      {"role missing", {.keys = drop("flash.0.role")}, "Unsupported flash role"},
      {"a role twice", {.keys = all({set("flash.1.role", "bootloader"), set("flash.1.offset", "0")})}, kUnsafe},
      {"a file name twice", {.keys = set("flash.1.file", "bootloader.bin")}, kUnsafe},
      {"bootloader at 0x1000", {.keys = set("flash.0.offset", "4096")}, kUnsafe},
      {"application at the second slot", {.keys = set("flash.3.offset", "2097152")}, kUnsafe},
      {"an image named manifest.sig", {.keys = set("flash.0.file", "manifest.sig")}, kUnsafe},
      {"an image named manifest.txt", {.keys = set("flash.2.file", "manifest.txt")}, kUnsafe},
      {"bootloader of 32769 bytes", {.keys = set("flash.0.size", "32769")}, kUnsafe},
      {"partition table of 4097 bytes", {.keys = set("flash.1.size", "4097")}, kUnsafe},
      {"application of 1966081 bytes", {.keys = all({set("flash.3.size", "1966081"), set("esp.size", "1966081")})},
       kUnsafe},
      {"ota-data of 8191 bytes", {.images = [](pack::Images& im) { im.otaData.pop_back(); }},
       "Invalid OTA initialization size"},
      {"ota-data of 8193 bytes", {.images = [](pack::Images& im) { im.otaData += '\xFF'; }},
       "Invalid OTA initialization size"},
      {"esp.size differs", {.keys = set("esp.size", "999")}, kAppMeta},
      {"esp.size missing", {.keys = drop("esp.size")}, kAppMeta},
      {"esp.file differs", {.keys = set("esp.file", "other.bin")}, kAppMeta},
      {"esp.sha256 differs", {.keys = set("esp.sha256", otherHash)}, kAppMeta},
  });
}

// The manifest refuses an application of 255 bytes as bad metadata, before the image is looked at;
// the higher minimum of 264 bytes belongs to the image check and has its own message. The UF2
// limit is 7 MiB, 7340032 bytes. File names must differ across both groups, so a panel image
// cannot take the name of a module image. In the module-only product, "none" as an MD5 and "x" as
// an order pass because these keys are not checked there.
TEST(BundleManifest, CombinedProfileAndPanelImages) {
  runParse({
      {"compat.nx7.min missing", {.keys = drop("compat.nx7.min")}, "Invalid peer compatibility"},
      {"compat.esp.min of 32 bytes", {.keys = set("compat.esp.min", std::string(32, '2'))},
       "Invalid peer compatibility"},
      {"system.format 2", {.keys = set("system.format", "2")}, kProfile},
      {"update order reversed", {.keys = set("update.order", "esp,nx7")}, kProfile},
      {"another panel board", {.keys = set("nx7.hardware", "vlm-nx7-rp2040-8m")}, kProfile},
      {"nx7.version missing", {.keys = drop("nx7.version")}, kProfile},
      {"nx7.version of 32 bytes", {.keys = set("nx7.version", std::string(32, '2'))}, kProfile},
      {"MD5 in upper case", {.keys = set("nx7.app.md5", std::string(32, 'A'))}, kProfile},
      {"MD5 of 31 digits", {.keys = set("nx7.app.md5", std::string(31, 'a'))}, kProfile},
      {"application of 255 bytes", {.keys = set("nx7.app.size", "255")}, kRPMeta},
      {"UF2 of 7340033 bytes", {.keys = set("nx7.uf2.size", "7340033")}, kRPMeta},
      {"application file missing", {.keys = drop("nx7.app.file")}, kRPMeta},
      {"application named like the module application", {.keys = set("nx7.app.file", "nx7-wifi.bin")}, kRPMeta},
      {"UF2 named like the application", {.keys = set("nx7.uf2.file", "firmware.bin")}, kRPMeta},
      {"application named manifest.txt", {.keys = set("nx7.app.file", "manifest.txt")}, kRPMeta},
      {"UF2 hash of 63 digits", {.keys = set("nx7.uf2.sha256", std::string(63, 'a'))}, kRPMeta},
      // The module-only product ends its manifest with the module images.
      {"module-only product with other panel keys",
       {.info = wifiInfo(), .keys = all({append("nx7.app.md5", "none"), append("update.order", "x")})},
       ""},
  });
}

}  // namespace
}  // namespace nx7::sysbundle
