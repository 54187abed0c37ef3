// The package container: USTAR headers, member order, end blocks, sizes, the signature
// and the older ZIP form; and what a parsed package holds.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/encoding.h"
#include "sysbundle/bundle_fixture.h"

namespace nx7::sysbundle {
namespace {

using namespace fixture;
using Members = std::vector<pack::Member>;

const std::string kSizeRange = "Package size outside allowed range";
const std::string kEnd = "Invalid archive end";
const std::string kChecksum = "Invalid TAR header checksum";
const std::string kNotUstar = "Not a valid POSIX USTAR bundle";
const std::string kEntryType = "Unsupported TAR entry type";
const std::string kPath = "Unsupported TAR filename or path";
const std::string kNameOrSize = "Invalid TAR filename or size";
const std::string kPadding = "Invalid or truncated TAR padding";
const std::string kLegacy = "Legacy ZIP .vlm package: use the ESP32-C3 USTAR firmware package";
// Signature failures share this one text, so these cases show that a package is refused, not which
// step refused it.
const std::string kSig(kSignatureError);

// Gives m.size() when the name is not there. Callers use the result as an index at once, so the
// name has to exist in the list.
size_t indexOf(const Members& m, std::string_view name) {
  return size_t(std::find_if(m.begin(), m.end(), [&](const auto& x) { return x.name == name; }) - m.begin());
}

// Place 2 is right behind manifest.txt and manifest.sig. A larger `at` is limited to the size of
// the list, so 99 means last; without the limit the iterator would run past the end.
std::function<void(Members&)> addMember(std::string name, std::string data, size_t at = 2) {
  return [=](Members& m) { m.insert(m.begin() + ptrdiff_t(std::min(at, m.size())), {name, data}); };
}

// A last member of 700 bytes (padding 324) for the truncation cases.
const auto kTail = addMember("tail.bin", std::string(700, 'x'), 99);

// `past` counts from the start of the member's header and the end blocks are lost with the rest.
// For tail.bin, 256 cuts the header, 512 + 600 the 700 bytes of data, and 512 + 800 the padding,
// which runs from 700 to 1024.
std::function<void(std::string&)> cutAt(std::string member, size_t past) {
  return [=](std::string& b) { b.resize(headerOf(b, member) + past); };
}

// Fills the field with zero bytes to its 12 bytes, so the header keeps its length. Octal
// 00040000000 is 8388608, the largest size accepted; 77777777777 is 2^33 - 1, more than 32 bits
// hold.
std::function<void(std::string& h)> sizeField(std::string field) {
  return [=](std::string& h) {
    std::string f = field;
    f.resize(12, '\0');
    h.replace(124, 12, f);
  };
}

// editHeader writes the checksum again after an edit, so the faulty field itself must be found;
// the checksum cases pass false to leave the old sum in place. Edits go by the USTAR offsets: size
// at 124, checksum at 148, type at 156, link name at 157, magic at 257, version at 263, prefix at
// 345. 1536 zero bytes pass the size check and fail as an archive without members. The byte 0xE9
// adds 233 to the checksum, where a signed char would add -23.
TEST(Bundle, ContainerRules) {
  runParse({
      {"a valid package", {}, ""},
      {"images in another order",
       {.members = [](Members& m) { std::swap(m[indexOf(m, "firmware.bin")], m[indexOf(m, "bootloader.bin")]); }},
       ""},
      {"an unknown member after the signature", {.members = addMember("notes.txt", "hello")}, ""},
      {"an unknown member last", {.members = addMember("notes.txt", "hello", 99)}, ""},
      {"an empty member: the next header follows at once", {.members = addMember("empty", "")}, ""},
      {"a member of 512 bytes needs no padding", {.members = addMember("block", std::string(512, 'b'))}, ""},
      {"a member name of 63 bytes", {.members = addMember(std::string(63, 'n'), "x")}, ""},
      {"more zero blocks after the end", {.bytes = [](std::string& b) { b.append(1536, '\0'); }}, ""},
      {"type flag a zero byte", {.bytes = editHeader("manifest.txt", [](std::string& h) { h[156] = '\0'; })}, ""},
      {"size field trimmed of blanks and zero bytes",
       {.bytes = editHeader("manifest.txt",
                            [](std::string& h) {
                              // Drops the leading zeros and sets blanks around the digits, so the
                              // value stays the same and the data is still found. A manifest has
                              // at most 8192 bytes, octal 20000, so the result fits into the 12
                              // bytes.
                              std::string d = h.substr(124, 11);
                              d.erase(0, d.find_first_not_of('0'));
                              std::string f = "  " + d + " ";
                              f.resize(12, '\0');
                              h.replace(124, 12, f);
                            })},
       ""},
      // The checksum counts bytes as unsigned values.
      {"a header byte above 0x7F", {.bytes = editHeader("manifest.txt", [](std::string& h) { h[265] = '\xE9'; })}, ""},

      {"1535 bytes", {.bytes = [](std::string& b) { b.resize(1535); }}, kSizeRange},
      {"8388609 bytes", {.bytes = [](std::string& b) { b.resize(8388609, '\0'); }}, kSizeRange},
      {"8388608 bytes, zero blocks at the end", {.bytes = [](std::string& b) { b.resize(8388608, '\0'); }}, ""},
      {"1536 zero bytes", {.bytes = [](std::string& b) { b.assign(1536, '\0'); }}, kEnd},

      {"no end blocks", {.bytes = [](std::string& b) { b.resize(b.size() - 1024); }}, "Truncated archive"},
      {"half a header", {.members = kTail, .bytes = cutAt("tail.bin", 256)}, "Truncated archive"},
      {"member data cut", {.members = kTail, .bytes = cutAt("tail.bin", 512 + 600)}, "Truncated member"},
      {"padding cut", {.members = kTail, .bytes = cutAt("tail.bin", 512 + 800)}, kPadding},
      {"a non-zero padding byte",
       {.members = kTail, .bytes = [](std::string& b) { b[headerOf(b, "tail.bin") + 512 + 705] = 'p'; }},
       kPadding},

      {"a single end block", {.bytes = [](std::string& b) { b.resize(b.size() - 512); }}, kEnd},
      {"a non-zero byte in the second end block", {.bytes = [](std::string& b) { b.back() = 'z'; }}, kEnd},
      {"trailing non-zero bytes after the end blocks",
       {.bytes = [](std::string& b) { b += "trailing" + std::string(504, '\0'); }},
       kEnd},
      {"length not a multiple of 512", {.bytes = [](std::string& b) { b.append(100, '\0'); }}, kEnd},
      {"the list ends after the manifest", {.members = [](Members& m) { m.resize(1); }}, kEnd},
      {"an image member missing", {.members = [](Members& m) { m.erase(m.begin() + ptrdiff_t(indexOf(m, "firmware.uf2"))); }},
       "Missing firmware member"},

      {"header checksum wrong",
       {.bytes = editHeader("manifest.txt", [](std::string& h) { h[100] ^= 1; }, false)},
       kChecksum},
      {"checksum field not octal",
       {.bytes = editHeader("manifest.txt", [](std::string& h) { h[149] = '9'; }, false)},
       kChecksum},
      {"checksum of an image header wrong",
       {.bytes = editHeader("nx7-wifi.bin", [](std::string& h) { h[0] = 'N'; }, false)},
       kChecksum},
      {"GNU magic", {.bytes = editHeader("manifest.txt", [](std::string& h) { h.replace(257, 8, "ustar  \0", 8); })},
       kNotUstar},
      {"version not 00", {.bytes = editHeader("manifest.txt", [](std::string& h) { h.replace(263, 2, "01"); })},
       kNotUstar},
      {"a directory", {.bytes = editHeader("manifest.txt", [](std::string& h) { h[156] = '5'; })}, kEntryType},
      {"a hard link", {.bytes = editHeader("firmware.bin", [](std::string& h) { h[156] = '1'; })}, kEntryType},
      {"a name of 64 bytes", {.members = addMember(std::string(64, 'n'), "x")}, kPath},
      {"a name without its zero byte",
       {.bytes = editHeader("manifest.txt", [](std::string& h) { h.replace(12, 88, 88, 'n'); })},
       kPath},
      {"an empty name", {.bytes = editHeader("firmware.uf2", [](std::string& h) { h[0] = '\0'; })}, kPath},
      {"a link name", {.bytes = editHeader("manifest.txt", [](std::string& h) { h.replace(157, 4, "file"); })}, kPath},
      {"a path prefix", {.bytes = editHeader("manifest.txt", [](std::string& h) { h.replace(345, 3, "dir"); })},
       kPath},
      {"a name with a slash", {.members = addMember("dir/notes", "x")}, kNameOrSize},
      {"a name starting with a dot", {.members = addMember(".notes", "x")}, kNameOrSize},
      {"a name with a space", {.members = addMember("my notes", "x")}, kNameOrSize},
      {"size field not octal", {.bytes = editHeader("manifest.txt", [](std::string& h) { h[124] = '8'; })},
       kNameOrSize},
      {"a member above 8 MiB", {.members = kTail, .bytes = editHeader("tail.bin", sizeField("00040000001"))},
       kNameOrSize},
      {"a size beyond 32 bits", {.members = kTail, .bytes = editHeader("tail.bin", sizeField("77777777777"))},
       kNameOrSize},
      {"a member of 8 MiB in a short file", {.members = kTail, .bytes = editHeader("tail.bin", sizeField("00040000000"))},
       "Truncated member"},
  });
}

TEST(Bundle, MemberOrderAndImageBinding) {
  // The members hook runs after hashing and signing, so this image no longer matches its signed
  // hash. The same edit in the images hook would give a package that Parse accepts.
  const auto tamperBootloader = [](Members& m) { m[indexOf(m, "bootloader.bin")].data[40] ^= 1; };
  // The rotation moves the third member to the front and keeps the order of the other two. In the
  // size cases the archive is built from the changed data, so header and data agree with each
  // other and it is the manifest that differs.
  runParse({
      {"an image first", {.members = [](Members& m) { std::rotate(m.begin(), m.begin() + 2, m.begin() + 3); }},
       "manifest.txt is not first"},
      {"the signature first", {.members = [](Members& m) { std::swap(m[0], m[1]); }}, "manifest.txt is not first"},
      {"an unknown member first", {.members = addMember("notes.txt", "x", 0)}, "manifest.txt is not first"},
      // No image is hashed before the manifest is proven: the tampered image is not reported.
      {"the signature third, behind a tampered image",
       {.members =
            [&](Members& m) {
              tamperBootloader(m);
              std::swap(m[1], m[2]);
            }},
       "manifest.sig must follow manifest.txt"},
      {"a bad signature before a tampered image",
       {.signature = [](std::string& s) { s[s.size() - 5] ^= 1; }, .members = tamperBootloader},
       kSig},
      {"a second manifest.txt", {.members = addMember("manifest.txt", "vlm.format=1\n", 99)}, "Duplicate manifest member"},
      {"a second manifest.sig",
       {.members = [](Members& m) { m.push_back(m[1]); }},
       "Duplicate manifest member"},
      {"an image twice", {.members = [](Members& m) { m.push_back(m[indexOf(m, "firmware.bin")]); }},
       "Duplicate firmware member"},
      {"an image member longer than the manifest says",
       {.members = [](Members& m) { m[indexOf(m, "partition-table.bin")].data += '\xFF'; }},
       "Firmware size mismatch"},
      {"an image member shorter than the manifest says",
       {.members = [](Members& m) { m[indexOf(m, "firmware.uf2")].data.pop_back(); }},
       "Firmware size mismatch"},
  });
}

TEST(Bundle, OneFlippedByteInAnyMemberIsRefused) {
  const Recipe valid;
  const std::string pkg = valid.build();
  // Proves the package valid before the flips, so each refusal below is due to its one byte.
  ASSERT_TRUE(Parse(pkg, testStore()));
  // The manifest byte sits in the release value, so the manifest still reads and only
  // the signature can tell.
  const size_t manifestByte = pkg.find("vlm.release=") + 12;
  const struct {
    std::string member;
    std::string error;
  } cases[] = {
      {"manifest.txt", kSig},
      {"manifest.sig", kSig},
      {"bootloader.bin", "Firmware SHA-256 mismatch"},
      {"partition-table.bin", "Firmware SHA-256 mismatch"},
      {"ota_data_initial.bin", "Firmware SHA-256 mismatch"},
      {"nx7-wifi.bin", "Firmware SHA-256 mismatch"},
      {"firmware.bin", "Firmware SHA-256 mismatch"},
      {"firmware.uf2", "Firmware SHA-256 mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    const size_t header = headerOf(pkg, c.member);
    ASSERT_NE(header, std::string::npos);
    std::string bad = pkg;
    // Skips the 512-byte header and lands on byte 30 of the data. Header checksums do not cover
    // the data, so the container still reads and the hash or the signature has to find the change.
    const size_t at = c.member == "manifest.txt" ? manifestByte : header + 512 + 30;
    bad[at] ^= 0x01;
    expectResult(Parse(bad, testStore()), c.error);
  }
}

// r and s taken from the envelope, changed, and written back as a canonical envelope.
std::function<void(std::string&)> rawSig(std::function<void(std::string&)> edit) {
  // Changes the 64 raw bytes and not the text around them. The case with an edit that does nothing
  // shows that the rewriting alone is accepted, so the refusals at 63 and 65 bytes come from the
  // length.
  return [=](std::string& env) {
    const auto doc = json::parse(env);
    std::string raw = *core::base64Decode(doc["sig"].get<std::string>());
    edit(raw);
    env = testkeys::envelope(core::base64Encode(raw));
  };
}

// The envelope is held to its exact text: an added space or another member order means the same in
// JSON and is still refused. The last case carries a signature made with the right key, but over
// other text.
TEST(Bundle, SignatureMember) {
  const std::string kid = testkeys::kTestKeyID;
  runParse({
      {"a space after a colon", {.signature = [](std::string& s) { s.insert(s.find(':') + 1, " "); }}, kSig},
      {"members in another order",
       {.signature =
            [](std::string& s) {
              const auto doc = json::parse(s);
              s = "{\"kid\":\"" + doc["kid"].get<std::string>() + "\",\"alg\":\"ES256\",\"sig\":\"" +
                  doc["sig"].get<std::string>() + "\"}\n";
            }},
       kSig},
      {"an unknown key id", {.signature = [&](std::string& s) { s.replace(s.find(kid), kid.size(), "vlm-nx7-test-9"); }},
       kSig},
      {"a 63-byte signature", {.signature = rawSig([](std::string& r) { r.pop_back(); })}, kSig},
      {"a 65-byte signature", {.signature = rawSig([](std::string& r) { r += '\0'; })}, kSig},
      {"the same signature written again", {.signature = rawSig([](std::string&) {})}, ""},
      {"an empty signature member", {.signature = [](std::string& s) { s.clear(); }}, kSig},
      {"a signature of another manifest",
       {.signature = [](std::string& s) { s = testkeys::sign("vlm.format=1\n"); }},
       kSig},
  });
}

TEST(Bundle, TheTestKeyProvesNothingAgainstTheCompiledStore) {
  const std::string pkg = Recipe{}.build();
  ASSERT_TRUE(Parse(pkg, testStore()));
  // As a production key it would prove the package; the compiled store does not hold it.
  EXPECT_TRUE(Parse(pkg, KeyStore{{testkeys::publicKey()}, {}}));
  // Without a store argument Parse uses the compiled one. The package was accepted above with the
  // test key in either list, so what is missing here is the key.
  const auto r = Parse(pkg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kSignatureError);
}

// A ZIP archive of stored members, as the older packages were.
std::string zipOf(const std::vector<std::pair<std::string, std::string>>& files, std::string comment = {}) {
  // Little-endian, as ZIP stores its numbers.
  auto u16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  auto u32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  // The directory is collected apart because it has to follow the last member.
  std::string out, dir;
  for (const auto& [name, data] : files) {
    const uint32_t crc = core::crc32(data);
    // The run of fields that a member's own header and its directory entry share. Members are
    // stored without compression, so both size fields hold the same number.
    const std::string common = u16(20) + u16(0) + u16(0) + u16(0) + u16(0x21) + u32(crc) + u32(uint32_t(data.size())) +
                               u32(uint32_t(data.size())) + u16(uint16_t(name.size())) + u16(0);
    // The entry records where the member's header starts, which is out.size() before the member is
    // added. Swapping this statement with the next would point it behind the member.
    dir += "PK\x01\x02" + u16(20) + common + u16(0) + u16(0) + u16(0) + u32(0) + u32(uint32_t(out.size())) + name;
    out += "PK\x03\x04" + common + name + data;
  }
  // Has to be taken before the directory is appended, as the end record gives the directory's
  // start.
  const uint32_t dirOffset = uint32_t(out.size());
  out += dir;
  out += std::string("PK\x05\x06", 4) + u16(0) + u16(0) + u16(uint16_t(files.size())) + u16(uint16_t(files.size())) +
         u32(uint32_t(dir.size())) + u32(dirOffset) + u16(uint16_t(comment.size())) + comment;
  return out;
}

// The ZIP message takes the place of the usual one. The small archive has 30 + 12 + 3 bytes for
// the member, 58 for the directory and 22 for the end record: 125 in all, far below 1536, and is
// still not answered with the size range. The empty one is just the 22-byte end record.
TEST(Bundle, ZipBytesGetTheLegacyMessage) {
  const std::string small = zipOf({{"firmware.bin", "abc"}});
  const std::string large = zipOf({{"manifest.json", "{}"}, {"firmware.bin", std::string(4000, 'f')}}, "a comment");
  std::string brokenDirectory = large;
  // Breaks the first directory entry and leaves the members and the end record whole. An end
  // record alone is thus not enough for the ZIP message; the bytes are then read as TAR and fail
  // at the first header.
  brokenDirectory[brokenDirectory.find("PK\x01\x02")] = 'X';
  std::string trailing = small;
  trailing.append(2000, '\0');
  std::string outOfReach = small;
  outOfReach.append(70000, '\0');  // the end record lies more than 64 KiB before the end
  const struct {
    const char* what;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"a small ZIP (refused for its size first)", small, kLegacy},
      {"a ZIP with a comment", large, kLegacy},
      {"an empty ZIP", zipOf({}), kLegacy},
      {"a ZIP whose directory does not read", brokenDirectory, kChecksum},
      {"a ZIP followed by other bytes", trailing, kLegacy},
      {"a ZIP end record out of reach of the end", outOfReach, kChecksum},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expectResult(Parse(c.bytes, testStore()), c.error);
  }
}

TEST(Bundle, ParsedCombinedPackage) {
  // The steps of Recipe::build are written out because the test needs the images, the manifest and
  // the signature afterwards to compare with.
  const pack::Info info;
  const pack::Images im = pack::DemoImages(info);
  const std::string manifest = pack::ManifestText(pack::ManifestKeys(info, im));
  const std::string sig = pack::Sign(manifest, testPem(), testkeys::kTestKeyID);
  const std::string pkg = pack::Ustar(pack::Members(manifest, sig, im, info));
  const auto b = Parse(pkg, testStore());
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->Product, "vlm-nx7-system");
  EXPECT_EQ(b->Release, info.release);
  EXPECT_EQ(b->Version, info.espVersion);
  EXPECT_EQ(b->RPVersion, info.rpVersion);
  EXPECT_EQ(b->MinimumRP, info.minimumRP);
  EXPECT_EQ(b->MinimumESP, info.minimumESP);
  EXPECT_EQ(b->RPMD5, pack::Md5Hex(im.rpApp));
  EXPECT_EQ(b->ID, info.bundleID);
  EXPECT_EQ(b->Layout, "nx7-c3-4m-ota-v1");
  // The hash runs over the whole package, signature and end blocks included.
  EXPECT_EQ(b->SHA256, pack::Sha256Hex(pkg));
  EXPECT_EQ(b->Manifest, manifest);
  EXPECT_EQ(b->Signature, sig);
  EXPECT_TRUE(Combined(*b));

  // The expected order is the manifest's flash.0 to flash.3, then the panel's application and UF2.
  // Both panel images have offset 0, as the bootloader has, so an image has to be told by its role
  // and not by its offset. `data` refers to the images above and copies nothing.
  const struct {
    std::string file, role;
    uint32_t offset;
    const std::string& data;
  } want[] = {
      {"bootloader.bin", "bootloader", 0x0, im.bootloader},
      {"partition-table.bin", "partition-table", 0x8000, im.partitionTable},
      {"ota_data_initial.bin", "ota-data", 0x10000, im.otaData},
      {"nx7-wifi.bin", "application", 0x20000, im.espApp},
      {"firmware.bin", "rp-application", 0, im.rpApp},
      {"firmware.uf2", "rp-recovery", 0, im.rpUf2},
  };
  // Stops here when the count is wrong; the loop and the fixed indexes after it would otherwise
  // read past the end.
  ASSERT_EQ(b->Images.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const Image& img = b->Images[i];
    SCOPED_TRACE(img.File);
    EXPECT_EQ(img.File, want[i].file);
    EXPECT_EQ(img.Role, want[i].role);
    EXPECT_EQ(img.Offset, want[i].offset);
    EXPECT_EQ(img.Size, want[i].data.size());
    EXPECT_EQ(img.SHA256, pack::Sha256Hex(want[i].data));
    EXPECT_EQ(img.Data, want[i].data);
    // A view into the package bytes, not a copy.
    EXPECT_GE(img.Data.data(), pkg.data());
    EXPECT_LE(img.Data.data() + img.Data.size(), pkg.data() + pkg.size());
  }
  // Compares addresses, so an accessor that returned a copy with equal bytes would fail.
  EXPECT_EQ(RPApp(*b).data(), b->Images[4].Data.data());
  EXPECT_EQ(RPUF2(*b).data(), b->Images[5].Data.data());
  EXPECT_EQ(ESPApp(*b).data(), b->Images[3].Data.data());
}

TEST(Bundle, ModuleOnlyPackageIsAcceptedByParse) {
  // Kept in a variable because ESPApp and ValidateFlashContent below read the module images
  // through the bundle's views.
  const std::string pkg = Recipe{.info = wifiInfo()}.build();
  const auto b = Parse(pkg, testStore());
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->Product, "vlm-nx7-wifi");
  EXPECT_FALSE(Combined(*b));
  EXPECT_EQ(b->Images.size(), 4u);
  // For a package without panel images the accessors answer with an empty view, so callers can
  // test for that and need not ask Combined first.
  EXPECT_TRUE(RPApp(*b).empty());
  EXPECT_TRUE(RPUF2(*b).empty());
  EXPECT_FALSE(ESPApp(*b).empty());
  EXPECT_TRUE(b->RPVersion.empty());
  EXPECT_TRUE(b->RPMD5.empty());
  EXPECT_TRUE(ValidateFlashContent(*b));
}

TEST(Bundle, ImagesFollowTheManifestNumbering) {
  // flash.0 and flash.3 trade places: the application comes first.
  const auto swap = [](pack::Keys& k) {
    // Position 6 is the digit in "flash.0.". The else keeps a key that has just become flash.3
    // from being turned back. The names change and the lines stay where they are, so it is the
    // number in the key that decides the place in Images.
    for (auto& [key, v] : k) {
      if (key.starts_with("flash.0.")) {
        key[6] = '3';
      } else if (key.starts_with("flash.3.")) {
        key[6] = '0';
      }
    }
  };
  const std::string pkg = Recipe{.keys = swap}.build();
  const auto b = Parse(pkg, testStore());
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->Images[0].Role, "application");
  EXPECT_EQ(b->Images[3].Role, "bootloader");
  // The application is found by its role. An accessor with the fixed index 3 would return the
  // bootloader here.
  EXPECT_EQ(ESPApp(*b).data(), b->Images[0].Data.data());
  // The flash check has to go by role as well, or it would hold the bootloader against the
  // application's version.
  EXPECT_TRUE(ValidateFlashContent(*b));
}

}  // namespace
}  // namespace nx7::sysbundle
