#include "app/coordinator.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/fd.h"
#include "core/text.h"

extern char** environ;

namespace nx7::app {

namespace fs = std::filesystem;
using core::fail;
using core::Result;
using core::UniqueFd;

namespace {

constexpr size_t kReadyLineLimit = 65536;

std::string errnoText() { return std::strerror(errno); }

// This process's environment without the given names, plus the extra entries.
std::vector<std::string> environmentWith(const std::vector<std::string>& drop, const std::vector<std::string>& add) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool dropped = false;
    for (const auto& name : drop) {
      if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') dropped = true;
    }
    if (!dropped) out.emplace_back(entry);
  }
  out.insert(out.end(), add.begin(), add.end());
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Writes all of data to fd.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

// ---- the hidden mode ----

void say(const std::string& text) {
  std::string line = "nx7 install coordinator: " + text + "\n";
  (void)writeAll(2, line);
}

// Copies the file at from into a new file of the folder `dir` with mode 0755, flushed;
// answers the new file's path.
Result<fs::path> copyBeside(const fs::path& from, const fs::path& dir, const std::string& stem) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (in.fd < 0) return fail("cannot read " + from.string() + ": " + errnoText());
  std::string tmpl = (dir / ("." + stem + ".nx7-new-XXXXXX")).string();
  UniqueFd out(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (out.fd < 0) return fail("cannot write in " + dir.string() + ": " + errnoText());
  const fs::path made = tmpl;
  auto failed = [&](const std::string& why) {
    ::unlink(made.c_str());
    return fail(why);
  };
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed("cannot read " + from.string() + ": " + errnoText());
    if (n == 0) break;
    if (!writeAll(out.fd, std::string_view(buf, size_t(n)))) return failed("cannot write " + made.string() + ": " + errnoText());
  }
  if (::fchmod(out.fd, 0755) != 0 || ::fsync(out.fd) != 0) return failed("cannot finish " + made.string() + ": " + errnoText());
  return made;
}

// Starts the image without a shell and without waiting; fails when it could not be run.
Result<> startImage(const fs::path& image) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail("cannot start " + image.string() + ": " + errnoText());
  UniqueFd readEnd(report[0]), writeEnd(report[1]);
  std::vector<std::string> argv = {image.string()};
  // The new copy is a run of its own: nothing of this hand-over or of the old
  // image's mount goes with it.
  std::vector<std::string> env =
      environmentWith({kInstallerNameVar, kParentPidVar, "APPIMAGE", "APPDIR", "ARGV0", "OWD"}, {});
  auto args = pointers(argv);
  auto envp = pointers(env);
  const std::string home = image.parent_path().string();
  pid_t pid = ::fork();
  if (pid < 0) return fail("cannot start " + image.string() + ": " + errnoText());
  if (pid == 0) {
    ::setsid();
    if (::chdir(home.c_str()) != 0) {
      // The folder of the image exists: it was just written there.
    }
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::execve(args[0], args.data(), envp.data());
    int err = errno;
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  writeEnd.reset();
  int err = 0;
  ssize_t n;
  do {
    n = ::read(readEnd.fd, &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  if (n == sizeof err) {
    reap(pid);
    return fail("cannot start " + image.string() + ": " + std::strerror(err));
  }
  // Running: it outlives this process, which ends now and leaves it to init.
  return {};
}

}  // namespace

int RunCoordinator() {
  const char* pidText = std::getenv(kParentPidVar);
  const char* nameText = std::getenv(kInstallerNameVar);
  const char* imageText = std::getenv("APPIMAGE");
  if (pidText == nullptr || nameText == nullptr || imageText == nullptr) {
    say("started without its parent, installer or image");
    return 1;
  }
  pid_t parent = 0;
  const std::string_view pidView(pidText);
  auto [end, ec] = std::from_chars(pidView.data(), pidView.data() + pidView.size(), parent);
  const std::string name = nameText;
  if (ec != std::errc() || end != pidView.data() + pidView.size() || parent <= 1 || name.empty() || name == "." ||
      name == ".." || name.find('/') != std::string::npos || imageText[0] != '/') {
    say("started with an unusable parent, installer or image");
    return 1;
  }
  // A handle on the process itself, taken while it waits for us: once held, no later
  // process that reuses the id can pass for it. The id must name our own parent
  // right now, or it is not the program that started us.
  UniqueFd pidfd(int(::syscall(SYS_pidfd_open, parent, 0)));
  if (pidfd.fd < 0 || ::getppid() != parent) {
    say("the process " + std::string(pidText) + " is not the program that started the update");
    return 1;
  }
  if (!writeAll(1, "READY\n")) return 1;
  // Nothing more to say: the program stops reading at once.
  if (int devnull = ::open("/dev/null", O_WRONLY); devnull >= 0) {
    ::dup2(devnull, 1);
    ::close(devnull);
  }

  pollfd pf{pidfd.fd, POLLIN, 0};
  while (::poll(&pf, 1, -1) < 0 && errno == EINTR) {
  }

  std::error_code fec;
  const fs::path staging = fs::current_path(fec);
  const fs::path staged = staging / name;
  // A link names the image the user starts: the file behind it is replaced.
  const fs::path target = fs::canonical(imageText, fec);
  auto leaveStaging = [&] {
    // Out of the folder first, then only what we put there; anything else keeps it.
    fs::current_path(fs::temp_directory_path(fec), fec);
    ::unlink(staged.c_str());
    ::rmdir(staging.c_str());
  };
  if (fec || staging.empty()) {
    say(std::string("cannot find the image to replace: ") + imageText);
    return 1;
  }
  const fs::path old = target.string() + kReplacedSuffix;
  auto fresh = copyBeside(staged, target.parent_path(), target.filename().string());
  if (!fresh) {
    // The files stay where they are: the verified image can still be put in place by hand.
    say(fresh.error().message() + "; the verified image is " + staged.string());
    return 1;
  }
  // The replaced image stays beside the new one until the new one has run.
  ::unlink(old.c_str());
  if (::link(target.c_str(), old.c_str()) != 0) {
    auto copy = copyBeside(target, target.parent_path(), old.filename().string());
    if (!copy || ::rename(copy->c_str(), old.c_str()) != 0) {
      if (copy) ::unlink(copy->c_str());
      ::unlink(fresh->c_str());
      say("cannot keep the running image as " + old.string() + "; the verified image is " + staged.string());
      return 1;
    }
  }
  if (::rename(fresh->c_str(), target.c_str()) != 0) {
    say("cannot put the new image in place of " + target.string() + ": " + errnoText());
    ::unlink(fresh->c_str());
    return 1;
  }
  if (UniqueFd dir(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.fd >= 0) {
    ::fsync(dir.fd);
  }
  if (auto started = startImage(target); !started) {
    // A new image that cannot run must not leave the user without a program.
    say(started.error().message() + "; the previous version is put back");
    if (::rename(old.c_str(), target.c_str()) == 0) (void)startImage(target);
    leaveStaging();
    return 1;
  }
  leaveStaging();
  return 0;
}

Result<> StartCoordinator(const std::string& program, const std::string& installerPath,
                          std::chrono::milliseconds readyLimit, pid_t* started) {
  const fs::path installer(installerPath);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return fail(kNotPrepared);
  UniqueFd readEnd(out[0]), writeEnd(out[1]);
  std::vector<std::string> argv = {program, kCoordinatorMode};
  std::vector<std::string> env =
      environmentWith({kInstallerNameVar, kParentPidVar},
                      {std::string(kInstallerNameVar) + "=" + installer.filename().string(),
                       std::string(kParentPidVar) + "=" + std::to_string(::getpid())});
  auto args = pointers(argv);
  auto envp = pointers(env);
  const std::string folder = installer.parent_path().string();
  pid_t pid = ::fork();
  if (pid < 0) return fail(kNotPrepared);
  if (pid == 0) {
    // Only calls that are safe between fork and exec. A session of its own: closing
    // the terminal the program was started from does not end the hand-over.
    ::setsid();
    if (::chdir(folder.c_str()) != 0) ::_exit(126);
    ::dup2(out[1], 1);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  writeEnd.reset();
  // The first line, up to its limit, within the time allowed.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + readyLimit;
  bool complete = false;
  while (!complete && line.size() <= kReadyLineLimit) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pf{readEnd.fd, POLLIN, 0};
    int r = ::poll(&pf, 1, int(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[4096];
    ssize_t n = ::read(readEnd.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of output
    std::string_view piece(buf, size_t(n));
    auto nl = piece.find('\n');
    line.append(piece.substr(0, nl));
    complete = nl != std::string_view::npos;
  }
  if (complete && line.size() <= kReadyLineLimit && core::TrimSpace(line) == "READY") {
    if (started != nullptr) *started = pid;
    return {};
  }
  ::kill(pid, SIGKILL);
  reap(pid);
  return fail(kNotPrepared);
}

Result<std::string> ReplaceableImage(bool selfUpdate, const char* appImage) {
  if (!selfUpdate) return fail(kPackagedUpdates);
  if (appImage == nullptr || appImage[0] != '/') return fail(kNotAppImage);
  std::error_code ec;
  if (!fs::is_regular_file(appImage, ec)) return fail(kNotAppImage);
  const fs::path folder = fs::path(appImage).parent_path();
  if (::access(folder.c_str(), W_OK) != 0) {
    return fail("cannot replace " + std::string(appImage) + ": its folder is not writable; get the new version from the download page");
  }
  return std::string(appImage);
}

void RemoveReplacedImage(const std::string& image) {
  std::error_code ec;
  const fs::path target = fs::canonical(image, ec);
  if (ec) return;
  const fs::path old = target.string() + kReplacedSuffix;
  if (fs::is_regular_file(fs::symlink_status(old, ec))) fs::remove(old, ec);
}

}  // namespace nx7::app
