// nx7-pack: writes signed system packages, signs files and publishes a firmware catalog
// folder, for tests, the mockup's update server and release work.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tools/pack/pack.h"

namespace fs = std::filesystem;
namespace pack = nx7::pack;

namespace {

// Goes to stdout with exit code 0 for help, and to stderr after the message when parse fails. The
// option names here must stay in step with kKnown in parse, which decides what is accepted.
constexpr const char* kUsage = R"(usage:
  nx7-pack system --key PRIVATE.pem --kid KEYID --out FILE.vlm [--product P] [--release V]
           [--rp-version V] [--esp-version V] [--min-rp V] [--min-esp V] [--bundle-id UUID]
           [--bootloader F] [--partition-table F] [--ota-data F] [--esp-app F]
           [--panel-app F] [--panel-uf2 F] [--rp-size N] [--esp-size N]
      Writes a signed system package. Images not given are demo images; the UF2 is made
      from the panel application when not given. --rp-size and --esp-size set the sizes
      of the demo panel and module applications (--esp-size: a multiple of 16).
  nx7-pack sign --key PRIVATE.pem --kid KEYID FILE
      Writes FILE.sig: the signature envelope over the exact bytes of FILE.
  nx7-pack catalog --key PRIVATE.pem --kid KEYID --out DIR --channel C --package FILE.vlm
           --url NAME --nx7 V --esp V [--release NAME] [--sequence N] [--notes TEXT]
           [--app-version V --app-url U]
      Writes DIR/manifest.json (the firmware catalog), DIR/manifest.json.sig and a copy
      of the package as DIR/NAME.
  nx7-pack --help
)";

using Result = std::expected<void, std::string>;
template <typename T>
using Value = std::expected<T, std::string>;

// The command line after parse: opts is keyed by the option name without its leading dashes, and
// files holds the plain arguments after the command.
struct Args {
  std::string command;
  std::map<std::string, std::string> opts;
  std::vector<std::string> files;

  bool has(const std::string& k) const { return opts.contains(k); }
  // The fallback applies only to an option that was not given. One given with an empty value
  // returns the empty string, and has() is true for it.
  std::string get(const std::string& k, std::string fallback = {}) const {
    auto it = opts.find(k);
    return it == opts.end() ? fallback : it->second;
  }
};

Value<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + path + ": " + std::strerror(errno));
  std::ostringstream s;
  s << in.rdbuf();
  // An empty file sets the fail bit on s, not on in, so it comes back as an empty string and not
  // as an error.
  if (in.bad()) return std::unexpected("cannot read " + path);
  return s.str();
}

// Written beside the target, then renamed over it: a reader sees the old file or the whole
// new one, never a part.
Result writeFile(const fs::path& path, std::string_view data) {
  // The temporary file sits in the target's own folder because rename cannot cross file systems.
  // For out/a.vlm the template is out/.a.vlm.XXXXXX, and mkstemp fills in the last six characters.
  // A bare file name has no parent path, so "." stands in.
  std::string tmp =
      (path.parent_path().empty() ? fs::path(".") : path.parent_path()) / ("." + path.filename().string() + ".XXXXXX");
  const int fd = mkstemp(tmp.data());
  if (fd < 0) return std::unexpected("cannot write " + path.string() + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < data.size()) {
    // write may take only part of the data, so the loop goes on from done, and a call interrupted
    // by a signal is tried again. Empty data skips the loop and makes an empty file.
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  const int err = done == data.size() ? 0 : errno;
  // mkstemp makes the file private; give it the mode a plain create would.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // With a umask of 022 the mode becomes 0644. The fsync comes before the rename so that the new
  // name does not reach the disk ahead of its contents.
  const bool ok = err == 0 && fchmod(fd, 0666 & ~mask) == 0 && fsync(fd) == 0;
  const int closeErr = ::close(fd);
  if (!ok || closeErr != 0 || std::rename(tmp.c_str(), path.c_str()) != 0) {
    // The reason is taken before unlink, which may change errno. err is set only when the write
    // loop stopped short.
    const std::string why = std::strerror(err ? err : errno);
    ::unlink(tmp.c_str());
    return std::unexpected("cannot write " + path.string() + ": " + why);
  }
  return {};
}

// Returns the fallback when the option is absent; one given with an empty value is an error.
Value<uint64_t> number(const Args& a, const std::string& k, uint64_t fallback) {
  if (!a.has(k)) return fallback;
  const std::string v = a.get(k);
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // from_chars stops at the first character that is no digit, so end must reach the end of the
  // text: "4096" passes, "4096x" does not. A sign, a leading space or a value above 64 bits fails
  // too.
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) {
    return std::unexpected("--" + k + " needs a decimal number");
  }
  return n;
}

// An option given with an empty value counts as missing. The first missing key in list order is
// the one reported.
Result require(const Args& a, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    if (a.get(k).empty()) return std::unexpected(std::string("missing --") + k);
  }
  return {};
}

// The private key and a key id that a reader can look up.
Value<std::pair<std::string, std::string>> signer(const Args& a) {
  if (auto r = require(a, {"key", "kid"}); !r) return std::unexpected(r.error());
  const std::string kid = a.get("kid");
  const auto plain = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // The first character is tested without the dash: "a-1" passes, while "-a1" and "A-1" fail.
  if (kid.size() < 3 || kid.size() > 41 || !plain(kid[0]) ||
      !std::all_of(kid.begin(), kid.end(), [&](char c) { return plain(c) || c == '-'; })) {
    return std::unexpected("--kid must be 3 to 41 of a-z, 0-9 and '-', not starting with '-'");
  }
  auto pem = readFile(a.get("key"));
  if (!pem) return std::unexpected(pem.error());
  // Signs an empty text and drops the result, so that an unusable key is reported with its path
  // before any package or catalog work starts.
  if (auto probe = pack::RawSignature("", *pem); !probe) return std::unexpected(a.get("key") + ": " + probe.error());
  return std::pair{*pem, kid};
}

void report(const fs::path& path, std::string_view data) {
  std::printf("%s: %zu bytes, sha256 %s\n", path.c_str(), data.size(), pack::Sha256Hex(data).c_str());
}

// Starts from demo images, puts the given files in their place, then makes the manifest, its
// signature and the archive in that order. The output is written last, so an earlier failure
// leaves an existing package as it was.
Result buildSystem(const Args& a) {
  auto key = signer(a);
  if (!key) return std::unexpected(key.error());
  if (auto r = require(a, {"out"}); !r) return r;
  pack::Info info;
  info.product = a.get("product", info.product);
  info.release = a.get("release", info.release);
  info.rpVersion = a.get("rp-version", info.rpVersion);
  info.espVersion = a.get("esp-version", info.espVersion);
  info.minimumRP = a.get("min-rp", info.minimumRP);
  info.minimumESP = a.get("min-esp", info.minimumESP);
  info.bundleID = a.get("bundle-id", info.bundleID);
  auto rpSize = number(a, "rp-size", 4096);
  if (!rpSize) return std::unexpected(rpSize.error());
  auto espSize = number(a, "esp-size", 0);
  if (!espSize) return std::unexpected(espSize.error());
  // RpApp has the same lower limit: 252 bytes of boot block, its 4-byte CRC, and two 4-byte
  // vectors make 264.
  if (*rpSize < 264) return std::unexpected("--rp-size must be at least 264");
  // Zero, the default, means that no size was asked for. The lower limit matches EspAppImage: 296
  // bytes of headers and descriptor, then 16 + 32 + 8, make 352.
  if (*espSize != 0 && (*espSize % 16 != 0 || *espSize < 352)) {
    return std::unexpected("--esp-size must be a multiple of 16 and at least 352");
  }
  if (*rpSize > 8388608 || *espSize > 8388608)
    return std::unexpected("image sizes above 8388608 bytes make no package");

  pack::Images im = pack::DemoImages(info, *rpSize, *espSize);
  // Each option name is paired with a pointer into im, so the loop overwrites the demo image in
  // place. A new image option needs a row here and its name in kKnown.
  const std::pair<const char*, std::string*> given[] = {
      {"bootloader", &im.bootloader}, {"partition-table", &im.partitionTable},
      {"ota-data", &im.otaData},      {"esp-app", &im.espApp},
      {"panel-app", &im.rpApp},       {"panel-uf2", &im.rpUf2},
  };
  for (const auto& [k, image] : given) {
    if (!a.has(k)) continue;
    auto data = readFile(a.get(k));
    if (!data) return std::unexpected(data.error());
    *image = std::move(*data);
  }
  // Runs after the loop because it needs the final rpApp. A UF2 that was given is kept as it is.
  if (a.has("panel-app") && !a.has("panel-uf2")) im.rpUf2 = pack::Uf2(im.rpApp);

  const std::string manifest = pack::ManifestText(pack::ManifestKeys(info, im));
  // The signature covers the manifest text, and the same string goes into the archive; changing it
  // after this point would break the signature.
  auto sig = pack::TrySign(manifest, key->first, key->second);
  if (!sig) return std::unexpected(sig.error());
  const std::string out = pack::Ustar(pack::Members(manifest, *sig, im, info));
  if (auto r = writeFile(a.get("out"), out); !r) return r;
  report(a.get("out"), out);
  return {};
}

Result signFile(const Args& a) {
  auto key = signer(a);
  if (!key) return std::unexpected(key.error());
  if (a.files.size() != 1) return std::unexpected("sign takes one FILE");
  auto data = readFile(a.files[0]);
  if (!data) return std::unexpected(data.error());
  auto sig = pack::TrySign(*data, key->first, key->second);
  if (!sig) return std::unexpected(sig.error());
  const fs::path out = a.files[0] + ".sig";
  if (auto r = writeFile(out, *sig); !r) return r;
  std::printf("%s\n", out.c_str());
  return {};
}

// The value of `key` in the package's manifest, when its first member is one.
std::string manifestValue(std::string_view pkg, std::string_view key) {
  // The compare includes the zero byte after the name, so a longer name such as manifest.txt.old
  // does not match. At least 1024 bytes also keeps the header reads and the subtraction below in
  // range.
  if (pkg.size() < 1024 || pkg.substr(0, 13) != std::string_view("manifest.txt\0", 13)) return {};
  uint64_t size = 0;
  for (char c : pkg.substr(124, 12)) {
    // The tar size field is octal text, and its zero or space terminators are skipped:
    // "00000000644" gives 6*64 + 4*8 + 4 = 420. Twelve digits make at most 36 bits, so size cannot
    // overflow.
    if (c >= '0' && c <= '7') size = size * 8 + uint64_t(c - '0');
  }
  if (size > pkg.size() - 512) return {};
  const std::string_view text = pkg.substr(512, size);
  // The "=" belongs to the prefix so that a key does not match a longer one that starts with it.
  // The first matching line wins, and the last line needs no newline.
  const std::string prefix = std::string(key) + "=";
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const auto line = text.substr(at, end - at);
    if (line.starts_with(prefix)) return std::string(line.substr(prefix.size()));
    at = end + 1;
  }
  return {};
}

// Everything is checked, read and signed before the folder is touched, so a failure up to that
// point leaves the published files unchanged.
Result publishCatalog(const Args& a) {
  auto key = signer(a);
  if (!key) return std::unexpected(key.error());
  if (auto r = require(a, {"out", "channel", "package", "url", "nx7", "esp"}); !r) return r;
  const std::string url = a.get("url");
  // The name serves both as the link in the catalog and as the file name under the output folder,
  // so it must not lead out of that folder.
  if (url.find('/') != std::string::npos || url == "." || url == "..") {
    return std::unexpected("--url must be a file name inside the catalog folder");
  }
  if (a.has("app-version") != a.has("app-url")) return std::unexpected("--app-version and --app-url go together");
  auto seq = number(a, "sequence", 1);
  if (!seq) return std::unexpected(seq.error());
  // The catalog holds the sequence as a signed 64-bit number; a larger value would turn negative
  // in the cast below.
  if (*seq > uint64_t(INT64_MAX)) return std::unexpected("--sequence is too large");
  auto pkg = readFile(a.get("package"));
  if (!pkg) return std::unexpected(pkg.error());

  pack::CatalogInfo c;
  c.channel = a.get("channel");
  c.release = a.get("release", a.get("nx7"));
  c.sequence = int64_t(*seq);
  c.notes = a.get("notes");
  c.url = url;
  c.size = pkg->size();
  c.sha256 = pack::Sha256Hex(*pkg);
  c.nx7Version = a.get("nx7");
  c.espVersion = a.get("esp");
  // Empty when the package does not start with a manifest or the manifest lacks the key;
  // CatalogJson then leaves bundle_id out.
  c.bundleID = manifestValue(*pkg, "vlm.bundle_id");
  c.appVersion = a.get("app-version");
  c.appURL = a.get("app-url");
  const std::string json = pack::CatalogJson(c);
  auto sig = pack::TrySign(json, key->first, key->second);
  if (!sig) return std::unexpected(sig.error());

  const fs::path dir = a.get("out");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected("cannot make " + dir.string() + ": " + ec.message());
  // The package first, so that a catalog is never published before the file it names.
  const std::vector<std::pair<std::string, const std::string*>> files = {
      {url, &*pkg}, {"manifest.json", &json}, {"manifest.json.sig", &*sig}};
  for (const auto& [name, data] : files) {
    if (auto r = writeFile(dir / name, *data); !r) return r;
  }
  report(dir / "manifest.json", json);
  report(dir / url, *pkg);
  return {};
}

// Splits the arguments first and checks the option names afterwards, since options may stand
// before the command that decides which are known.
Value<Args> parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string s = argv[i];
    // Help wins over everything after it and skips the checks below. As the value of an option it
    // is not seen here, because the option has already consumed it.
    if (s == "--help" || s == "-h") {
      a.command = "help";
      return a;
    }
    if (s.starts_with("--")) {
      if (i + 1 >= argc) return std::unexpected(s + " needs a value");
      // The next argument is taken as the value even if it starts with dashes. A repeated option
      // keeps its last value.
      a.opts[s.substr(2)] = argv[++i];
    } else if (a.command.empty()) {
      a.command = s;
    } else {
      a.files.push_back(s);
    }
  }
  static const std::map<std::string, std::vector<std::string>> kKnown = {
      {"system",
       {"key", "kid", "out", "product", "release", "rp-version", "esp-version", "min-rp", "min-esp", "bundle-id",
        "bootloader", "partition-table", "ota-data", "esp-app", "panel-app", "panel-uf2", "rp-size", "esp-size"}},
      {"sign", {"key", "kid"}},
      {"catalog",
       {"key", "kid", "out", "channel", "package", "url", "nx7", "esp", "release", "sequence", "notes", "app-version",
        "app-url"}},
      {"help", {}},
  };
  const auto known = kKnown.find(a.command);
  if (a.command.empty()) return std::unexpected("no command given");
  if (known == kKnown.end()) return std::unexpected("unknown command " + a.command);
  for (const auto& [k, v] : a.opts) {
    if (std::find(known->second.begin(), known->second.end(), k) == known->second.end()) {
      return std::unexpected("unknown option --" + k + " for " + a.command);
    }
  }
  if (a.command != "sign" && !a.files.empty()) return std::unexpected("unexpected argument " + a.files[0]);
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    auto args = parse(argc, argv);
    if (!args) {
      std::fprintf(stderr, "nx7-pack: %s\n\n%s", args.error().c_str(), kUsage);
      return 1;
    }
    Result r;
    if (args->command == "help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // parse lets only known commands through, so one of these three runs and sets r.
    if (args->command == "system") r = buildSystem(*args);
    if (args->command == "sign") r = signFile(*args);
    if (args->command == "catalog") r = publishCatalog(*args);
    if (!r) {
      std::fprintf(stderr, "nx7-pack: %s\n", r.error().c_str());
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    // The packing code throws for some bad input, such as a version text that is too long for its
    // field; here that becomes a message and exit code 1.
    std::fprintf(stderr, "nx7-pack: %s\n", e.what());
    return 1;
  }
}
