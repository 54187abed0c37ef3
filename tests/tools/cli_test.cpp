// The nx7-pack program run as a user runs it; its files read back with tar, OpenSSL and a
// JSON parser.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "tools/pack/pack.h"
#include "tools_test.h"

// unistd.h need not declare environ, so it is declared here; nx7pack hands it to posix_spawn,
// which gives the tool the same environment as the test.
extern char** environ;

namespace nx7::toolstest {
namespace {

// The result of one run. A status of -1 stands for a program that could not be started or was
// ended by a signal, so a crash can pass neither for success (0) nor for a reported failure (1).
struct Ran {
  int status = -1;
  std::string out, err;
};

// Runs the tool to its end with stdout and stderr sent to two files in dir, then reads them back.
// Files need no reader while the tool runs, whereas a full pipe could block it. The child keeps
// the test's working directory, so a relative name in args is not looked up in dir.
Ran nx7pack(const TempDir& dir, std::vector<std::string> args) {
  args.insert(args.begin(), NX7_PACK_BIN);
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which is this function's own copy; args must not
  // change from here until the spawn. The list has to end in a null pointer.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string out = (dir / ".out").string(), err = (dir / ".err").string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  Ran r;
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0) {
    int st = 0;
    // Waiting first means both files are complete when they are read below, and no zombie process
    // is left.
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  r.out = readFile(out);
  r.err = readFile(err);
  // Tests count the entries of dir to find stray files, so the two capture files must be gone
  // before this returns.
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  return r;
}

// Member name -> data, read with the header fields only (tar itself reads packages in the
// archive tests).
std::vector<std::pair<std::string, std::string>> members(const std::string& tar) {
  std::vector<std::pair<std::string, std::string>> m;
  size_t at = 0;
  // A zero byte where a name would start marks the blocks that close a tar archive. The size test
  // comes first, so a text that ends without them stops the loop too.
  while (at + 512 <= tar.size() && tar[at] != '\0') {
    const std::string name = tar.substr(at, tar.find('\0', at) - at);
    // The size is eleven octal digits at offset 124 of the header.
    const size_t size = std::stoul(tar.substr(at + 124, 11), nullptr, 8);
    m.push_back({name, tar.substr(at + 512, size)});
    // Data is padded to whole 512-byte blocks: 700 bytes take (700 + 511) / 512 * 512 = 1024, so
    // the next header is 1536 bytes on. An empty member takes its header alone.
    at += 512 + (size + 511) / 512 * 512;
  }
  return m;
}

std::vector<std::string> signer() { return {"--key", privateKeyPath().string(), "--kid", kKid}; }

// The arguments followed by the test key and its id.
std::vector<std::string> keyed(std::vector<std::string> a) {
  const auto k = signer();
  a.insert(a.end(), k.begin(), k.end());
  return a;
}

// The combined package has eight members: the manifest, its signature, four module flash images,
// then the panel application and its UF2. The wifi product ends after the sixth.
TEST(PackTool, SystemWritesASignedPackageFromDemoAndGivenImages) {
  TempDir dir;
  const std::string app = pack::RpApp(700);
  writeFile(dir / "app.bin", app);
  const Ran r = nx7pack(dir, keyed({"system", "--out", (dir / "p.vlm").string(), "--release", "R7", "--rp-version",
                                    "3.0.0", "--esp-version", "3.1.0", "--panel-app", (dir / "app.bin").string()}));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string pkg = readFile(dir / "p.vlm");
  // The whole of stdout is compared, so the size and digest reported must be those of the file on
  // disk, and nothing else may be printed.
  EXPECT_EQ(r.out,
            (dir / "p.vlm").string() + ": " + std::to_string(pkg.size()) + " bytes, sha256 " + sha256Hex(pkg) + "\n");
  const auto m = members(pkg);
  ASSERT_EQ(m.size(), 8u);
  EXPECT_EQ(verifyEnvelope(m[0].second, m[1].second), "");
  // The newlines on both sides make the match cover a whole line, so a longer value or a key that
  // merely ends in this name does not pass.
  EXPECT_NE(m[0].second.find("\nvlm.release=R7\n"), std::string::npos);
  EXPECT_NE(m[0].second.find("\nnx7.version=3.0.0\n"), std::string::npos);
  EXPECT_NE(m[0].second.find("\nesp.version=3.1.0\n"), std::string::npos);
  // The given panel application, and a UF2 made from it.
  EXPECT_EQ(m[6], (std::pair<std::string, std::string>("firmware.bin", app)));
  EXPECT_EQ(m[7], (std::pair<std::string, std::string>("firmware.uf2", pack::Uf2(app))));
  // The demo module application carries the version asked for.
  EXPECT_EQ(m[5].first, "nx7-wifi.bin");
  // The version text starts at byte 48 of the image. The length 6 keeps the closing zero byte in
  // the comparison, so "3.1.01" would fail.
  EXPECT_EQ(m[5].second.substr(48, 6), std::string("3.1.0\0", 6));

  const Ran wifi = nx7pack(
      dir, keyed({"system", "--out", (dir / "w.vlm").string(), "--product", "vlm-nx7-wifi", "--esp-size", "4096"}));
  ASSERT_EQ(wifi.status, 0) << wifi.err;
  const auto w = members(readFile(dir / "w.vlm"));
  ASSERT_EQ(w.size(), 6u);
  EXPECT_EQ(w[5].second.size(), 4096u);
}

TEST(PackTool, SignAndCatalogPublishAFolderTheUpdateClientCanRead) {
  TempDir dir;
  const std::string id = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
  // The id is given here and not to the catalog command, so finding it in the catalog later shows
  // that it was taken from the package.
  const Ran made = nx7pack(dir, keyed({"system", "--out", (dir / "p.vlm").string(), "--bundle-id", id}));
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string pkg = readFile(dir / "p.vlm");

  const Ran s = nx7pack(dir, keyed({"sign", (dir / "p.vlm").string()}));
  ASSERT_EQ(s.status, 0) << s.err;
  EXPECT_EQ(verifyEnvelope(pkg, readFile(dir / "p.vlm.sig")), "");

  // None of these folders exists yet: catalog has to create the whole path, unlike system, which
  // fails when the folder of its output is missing.
  const auto out = dir / "tree" / "nx7" / "firmware" / "beta";
  // The quotes in the release and the line break in the notes must be escaped in the JSON; parsing
  // it has to give back the same text.
  const std::vector<std::string> args = {
      "catalog", "--out", out.string(), "--channel", "beta", "--package", (dir / "p.vlm").string(),
      "--url", "NX7-System-2.1.0.vlm", "--nx7", "2.1.0", "--esp", "2.0.9", "--release", "2.1.0 \"spring\"",
      "--sequence", "42", "--notes", "line one\nline two", "--app-version", "2.0.1", "--app-url", "NX7-Setup.exe"};
  const Ran c = nx7pack(dir, keyed(args));
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(readFile(out / "NX7-System-2.1.0.vlm"), pkg);
  const std::string text = readFile(out / "manifest.json");
  EXPECT_EQ(verifyEnvelope(text, readFile(out / "manifest.json.sig")), "");
  const auto j = nlohmann::json::parse(text);
  EXPECT_EQ(j["schema"], 1);
  EXPECT_EQ(j["product"], "vlm-nx7");
  EXPECT_EQ(j["channel"], "beta");
  EXPECT_EQ(j["release"]["sequence"], 42);
  EXPECT_EQ(j["release"]["version"], "2.1.0 \"spring\"");
  EXPECT_EQ(j["release"]["notes"], "line one\nline two");
  const auto& a = j["release"]["artifacts"];
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0]["kind"], "firmware");
  EXPECT_EQ(a[0]["format"], "vlm-nx7-system-v1");
  EXPECT_EQ(a[0]["url"], "NX7-System-2.1.0.vlm");
  EXPECT_EQ(a[0]["size"], pkg.size());
  EXPECT_EQ(a[0]["sha256"], sha256Hex(pkg));
  EXPECT_EQ(a[0]["versions"], nlohmann::json({{"nx7", "2.1.0"}, {"esp", "2.0.9"}}));
  EXPECT_EQ(a[0]["bundle_id"], id);
  // Comparing the whole object also rules out extra fields: the control panel entry has no size or
  // digest. The installer is named by its address and not copied, as the file count below
  // confirms.
  EXPECT_EQ(a[1], nlohmann::json({{"kind", "control-panel"}, {"version", "2.0.1"}, {"url", "NX7-Setup.exe"}}));
  // Nothing but the three files: no temporary left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out), {}), 3);
}

// Each case must stop before it touches the output: p.vlm keeps its old content, stdout stays
// empty and the reason goes to stderr after the program's name.
TEST(PackTool, FailuresExitWithOneAndLeaveExistingFilesAlone) {
  TempDir dir;
  const std::string out = (dir / "p.vlm").string();
  writeFile(out, "previous");
  writeFile(dir / "f", "data");
  const std::string pub = publicKeyPath().string();
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string error;
  };
  // The limits follow from the image layouts. 264 is a 256-byte boot block plus the two vector
  // words behind it, and 1000 leaves a remainder of 8 when divided by 16. In the url case the
  // package is just the text "previous", so the url has to be refused before the package is read.
  const Case cases[] = {
      {"no command", {}, "no command given"},
      {"unknown command", {"unpack"}, "unknown command unpack"},
      {"unknown option", keyed({"sign", "--force", "1", "f"}), "unknown option --force for sign"},
      {"no key", {"system", "--kid", kKid, "--out", out}, "missing --key"},
      {"public key", {"system", "--key", pub, "--kid", kKid, "--out", out}, "not a PEM private key"},
      {"bad key id", {"system", "--key", privateKeyPath().string(), "--kid", "Upper", "--out", out}, "--kid must be"},
      {"small panel app", keyed({"system", "--out", out, "--rp-size", "100"}), "--rp-size must be at least 264"},
      {"odd module app", keyed({"system", "--out", out, "--esp-size", "1000"}), "--esp-size must be a multiple of 16"},
      {"missing image", keyed({"system", "--out", out, "--bootloader", "nothing.bin"}), "cannot read nothing.bin"},
      {"folder missing", keyed({"system", "--out", (dir / "no" / "p.vlm").string()}), "cannot write"},
      {"url leaves the folder",
       keyed({"catalog", "--out", (dir / "c").string(), "--channel", "beta", "--package", out, "--url", "../x.vlm",
              "--nx7", "1", "--esp", "1"}),
       "--url must be a file name"},
      {"sign without file", keyed({"sign"}), "sign takes one FILE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Ran r = nx7pack(dir, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("nx7-pack: ")) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(readFile(out), "previous");
  }
  // The refused catalog call must not even have created its folder. The two entries left are p.vlm
  // and f, so no temporary or signature file remains either.
  EXPECT_FALSE(std::filesystem::exists(dir / "c"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);

  const Ran help = nx7pack(dir, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("usage:\n  nx7-pack system")) << help.out;
}

}  // namespace
}  // namespace nx7::toolstest
