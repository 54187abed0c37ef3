// The archive writer read back by GNU tar and by the header rules themselves.
#include <cstdio>
#include <vector>

#include "tools/pack/pack.h"
#include "tools_test.h"

namespace nx7::toolstest {
namespace {

// One line of tar's own listing, so the size is what tar read from the header, not what the writer
// was given.
struct Listed {
  std::string name;
  uint64_t size;
};

// `tar -tvf` of a file: names and sizes in archive order, plus what tar said on stderr.
std::vector<Listed> tarList(const std::filesystem::path& file, std::string& errors) {
  // popen with "r" carries standard output alone, so error text goes to a file beside the archive
  // and is read back afterwards.
  const std::string err = file.string() + ".err";
  const std::string cmd = "tar -tvf '" + file.string() + "' 2>'" + err + "'";
  std::vector<Listed> out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char line[1024];
  while (std::fgets(line, sizeof line, p)) {
    // -rw-r--r-- 0/0   1574 1970-01-01 00:00 manifest.txt
    char perms[32], owner[64], date[32], time[32], name[512];
    unsigned long long size = 0;
    // Each width is one less than its buffer, leaving room for the closing null. %s stops at white
    // space, so this suits only member names without spaces, and a line that does not yield all
    // six fields is dropped.
    if (std::sscanf(line, "%31s %63s %llu %31s %31s %511s", perms, owner, &size, date, time, name) == 6) {
      out.push_back({name, size});
    }
  }
  // pclose waits for tar to end, so the error file is complete when it is read. Its text is added
  // even after a zero exit status, which lets callers that expect "" catch warnings too.
  if (pclose(p) != 0) errors += "tar failed; ";
  errors += readFile(err);
  return out;
}

std::string tarExtract(const std::filesystem::path& file, const std::string& member) {
  // -O sends the member's content to standard output instead of creating a file. It is read by
  // count, not by line, so null bytes in images survive.
  const std::string cmd = "tar -xOf '" + file.string() + "' '" + member + "'";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

uint64_t octalField(std::string_view f) {
  uint64_t v = 0;
  for (char c : f) {
    // Other characters are skipped, so the null or space that closes a header field does no harm:
    // "0000644" and a null give 6*64 + 4*8 + 4 = 420.
    if (c >= '0' && c <= '7') v = v * 8 + uint64_t(c - '0');
  }
  return v;
}

// Every header of the archive: its checksum (bytes 148..155 read as spaces) and the fixed
// fields of a plain regular file; data padding and the two end blocks are zero.
void expectWellFormed(const std::string& tar, const std::vector<pack::Member>& members) {
  // Offset of the next header. It grows by 512 and by the padded data size, so it stays a multiple
  // of 512.
  size_t at = 0;
  for (const auto& m : members) {
    SCOPED_TRACE(m.name);
    // Must be fatal, since the view below would otherwise reach past the end of a short archive.
    ASSERT_LE(at + 512, tar.size());
    const std::string_view h(tar.data() + at, 512);
    uint32_t sum = 0;
    // The eight checksum bytes count as spaces, 256 in total, because the sum is made before the
    // field is filled. The cast keeps bytes above 127 from counting as negative.
    for (size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? 32u : uint8_t(h[i]);
    EXPECT_EQ(octalField(h.substr(148, 8)), sum);
    // The length is given because a view made from the bare literal would stop before the null,
    // which is part of the field.
    EXPECT_EQ(h.substr(257, 6), std::string_view("ustar\0", 6));
    EXPECT_EQ(h.substr(263, 2), "00");
    EXPECT_EQ(h[156], '0');
    EXPECT_EQ(h.substr(0, m.name.size() + 1), std::string(m.name) + '\0');
    EXPECT_EQ(h.substr(157, 100), std::string(100, '\0'));  // link name
    EXPECT_EQ(h.substr(345, 155), std::string(155, '\0'));  // prefix
    EXPECT_EQ(octalField(h.substr(124, 12)), m.data.size());
    at += 512;
    EXPECT_EQ(tar.substr(at, m.data.size()), m.data);
    // Rounds up to whole blocks: 0 stays 0, 1 and 512 give 512, and 513 gives 1024.
    const size_t padded = (m.data.size() + 511) / 512 * 512;
    EXPECT_EQ(tar.substr(at + m.data.size(), padded - m.data.size()), std::string(padded - m.data.size(), '\0'));
    at += padded;
  }
  // The archive ends right after the two zero blocks, without the filling up to 10240 bytes that
  // GNU tar adds by default.
  EXPECT_EQ(tar.size(), at + 1024);
  EXPECT_EQ(tar.substr(at), std::string(1024, '\0'));
}

TEST(PackArchive, TarListsAndExtractsMembersOfEverySize) {
  // Sizes around the block edge: none, one byte, a block less one, one block exactly, one more.
  std::vector<pack::Member> members;
  for (size_t size : {0, 1, 511, 512, 513, 1536}) {
    std::string data(size, '\0');
    // The letter depends on both position and size, so the non-empty members begin differently (b,
    // r, s, t, c). The pattern repeats every 26 bytes, which does not divide 512, so data shifted
    // by a block would show.
    for (size_t i = 0; i < size; ++i) data[i] = char('a' + (i * 7 + size) % 26);
    members.push_back({"m" + std::to_string(size) + ".bin", data});
  }
  const std::string tar = pack::Ustar(members);
  expectWellFormed(tar, members);

  TempDir dir;
  writeFile(dir / "a.tar", tar);
  std::string errors;
  const auto listed = tarList(dir / "a.tar", errors);
  EXPECT_EQ(errors, "");
  // Fatal, because the loop indexes both lists by the same i.
  ASSERT_EQ(listed.size(), members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    EXPECT_EQ(listed[i].name, members[i].name);
    EXPECT_EQ(listed[i].size, members[i].data.size());
    EXPECT_EQ(tarExtract(dir / "a.tar", members[i].name), members[i].data) << members[i].name;
  }
}

TEST(PackArchive, ASystemPackageIsTheManifestItsSignatureAndTheImagesInOrder) {
  struct Case {
    const char* product;
    std::vector<std::string> names;
  };
  // Both products share the first six members; the system package adds the two firmware files at
  // the end.
  const Case cases[] = {
      {"vlm-nx7-system",
       {"manifest.txt", "manifest.sig", "bootloader.bin", "partition-table.bin", "ota_data_initial.bin", "nx7-wifi.bin",
        "firmware.bin", "firmware.uf2"}},
      {"vlm-nx7-wifi",
       {"manifest.txt", "manifest.sig", "bootloader.bin", "partition-table.bin", "ota_data_initial.bin",
        "nx7-wifi.bin"}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.product);
    pack::Info info;
    info.product = c.product;
    const auto images = pack::DemoImages(info);
    const std::string pkg = pack::SystemPackage(info, images, privateKey(), kKid);
    writeFile(dir / "p.vlm", pkg);
    std::string errors;
    const auto listed = tarList(dir / "p.vlm", errors);
    EXPECT_EQ(errors, "");
    ASSERT_EQ(listed.size(), c.names.size());
    const std::string manifest = tarExtract(dir / "p.vlm", "manifest.txt");
    // Checks the two members as tar extracts them, so the signature has to match the manifest
    // bytes that were really packed. An empty text means the envelope holds.
    EXPECT_EQ(verifyEnvelope(manifest, tarExtract(dir / "p.vlm", "manifest.sig")), "");
    for (size_t i = 0; i < listed.size(); ++i) EXPECT_EQ(listed[i].name, c.names[i]);
    // The images the manifest describes are the members, byte for byte.
    const std::pair<const char*, const std::string*> image[] = {
        {"bootloader.bin", &images.bootloader},    {"partition-table.bin", &images.partitionTable},
        {"ota_data_initial.bin", &images.otaData}, {"nx7-wifi.bin", &images.espApp},
        {"firmware.bin", &images.rpApp},           {"firmware.uf2", &images.rpUf2}};
    // The first two members are the manifest and its signature, so member i pairs with image[i -
    // 2]. For the wifi package the loop stops at nx7-wifi.bin and the two firmware entries go
    // unused.
    for (size_t i = 2; i < listed.size(); ++i) {
      EXPECT_EQ(listed[i].size, image[i - 2].second->size());
      EXPECT_EQ(tarExtract(dir / "p.vlm", listed[i].name), *image[i - 2].second);
    }
    EXPECT_EQ(pkg.size() % 512, 0u);
    EXPECT_TRUE(pkg.ends_with(std::string(1024, '\0')));
  }
}

}  // namespace
}  // namespace nx7::toolstest
