// Alpaca discovery with its real targets (the limited broadcast and every interface's
// directed broadcast), which may only ever go out inside a network namespace of the
// test's own: each test runs again in a child process that made one (a user namespace
// too when not root) and set up a veth pair there. Where no namespace can be had (no
// privileges, no user namespaces, no `ip`, no veth driver) the tests are skipped.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/module.h"
#include "sim/panel.h"
#include "reports.h"
#include "wifi/discovery.h"

extern char** environ;

namespace nx7::wifi {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kUA = "VLM-NX7-ControlPanel/2.0.0";

// Set in the child: the namespace it must not be in ("dev:inode"), and the descriptor
// that carries its word back to the parent.
constexpr const char* kOutsideEnv = "NX7_NETNS_OUTSIDE";
constexpr const char* kReportEnv = "NX7_NETNS_REPORT";

struct NsId {
  dev_t dev;
  ino_t ino;
  bool operator==(const NsId&) const = default;
};

std::optional<NsId> netnsId() {
  struct stat st{};
  if (::stat("/proc/self/ns/net", &st) != 0) return std::nullopt;
  return NsId{st.st_dev, st.st_ino};
}

std::string text(const NsId& id) { return std::to_string(id.dev) + ":" + std::to_string(id.ino); }

// Only async-signal-safe calls between fork and exec: the parent may have threads.
void sayErrno(int fd, const char* what, int err) {
  char digits[16];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + err % 10);
    err /= 10;
  } while (err > 0 && n < 15);
  [[maybe_unused]] ssize_t w = ::write(fd, what, std::strlen(what));
  w = ::write(fd, " ", 1);
  while (n > 0) w = ::write(fd, &digits[--n], 1);
  w = ::write(fd, "\n", 1);
}

bool writeFile(const char* path, const char* text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const auto len = static_cast<ssize_t>(std::strlen(text));
  const bool ok = ::write(fd, text, static_cast<size_t>(len)) == len;
  ::close(fd);
  return ok;
}

// In the forked child: a network namespace of its own, else a word to the parent and out.
void unshareOrLeave(int report, const std::string& uidMap, const std::string& gidMap) {
  if (::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0) return;
  // Without root (or without the right to use it here): a user namespace in which
  // this process is root, and the network namespace inside it.
  if (::unshare(CLONE_NEWUSER) != 0) {
    sayErrno(report, "unshare(CLONE_NEWUSER)", errno);
    ::_exit(0);
  }
  if (!writeFile("/proc/self/setgroups", "deny") || !writeFile("/proc/self/uid_map", uidMap.c_str()) ||
      !writeFile("/proc/self/gid_map", gidMap.c_str())) {
    sayErrno(report, "writing the user namespace's id maps", errno);
    ::_exit(0);
  }
  if (::unshare(CLONE_NEWNET) != 0) {
    sayErrno(report, "unshare(CLONE_NEWNET)", errno);
    ::_exit(0);
  }
}

// The child's word: "ran", "skip <why>", or "<step> <errno>" when it got no namespace.
void tellParent(const std::string& line) {
  const char* fd = std::getenv(kReportEnv);
  if (!fd) return;
  const std::string text = line + "\n";
  [[maybe_unused]] auto n = ::write(std::atoi(fd), text.data(), text.size());
}

bool dropFromChildEnv(std::string_view var) {
  std::string name(var.substr(0, var.find('=')));
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  // The child runs one test and writes no report files; a proxy would take the probes elsewhere.
  return name.starts_with("gtest_") || name.ends_with("_proxy") || name == kOutsideEnv || name == kReportEnv;
}

// True in the child, inside its own network namespace, where the test goes on. In the
// calling process: runs the current test in such a child, waits for it, carries its
// skip or failure over, and returns false.
bool enterPrivateNetwork() {
  const auto here = netnsId();
  if (const char* outside = std::getenv(kOutsideEnv)) {
    // Never broadcast on the machine's own network.
    if (!here || text(*here) == outside) std::abort();
    tellParent("ran");
    return true;
  }
  const auto skip = [](const std::string& why) { GTEST_SKIP() << why; };
  if (!here) {
    skip("no private network namespace: /proc/self/ns/net is not readable");
    return false;
  }
  char self[4096] = {};
  if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) {
    ADD_FAILURE() << "cannot read /proc/self/exe: " << std::strerror(errno);
    return false;
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return false;
  }
  // Everything the child needs is made before the fork.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (!dropFromChildEnv(*e)) env.emplace_back(*e);
  env.push_back(std::string(kOutsideEnv) + "=" + text(*here));
  env.push_back(std::string(kReportEnv) + "=" + std::to_string(pipeFds[1]));
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = self, arg1 = filter;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  const std::string uidMap = "0 " + std::to_string(::geteuid()) + " 1";
  const std::string gidMap = "0 " + std::to_string(::getegid()) + " 1";

  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return false;
  }
  if (pid == 0) {
    ::fcntl(pipeFds[1], F_SETFD, 0);  // inherited by the test run exec'd below
    unshareOrLeave(pipeFds[1], uidMap, gidMap);
    struct stat st{};
    if (::stat("/proc/self/ns/net", &st) != 0 || NsId{st.st_dev, st.st_ino} == *here) std::abort();
    ::execve(self, argv, envp.data());
    sayErrno(pipeFds[1], "exec", errno);
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    said.append(buf, static_cast<size_t>(n));
  }
  ::close(pipeFds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }

  bool ran = false;
  std::istringstream lines(said);
  for (std::string line; std::getline(lines, line);) {
    if (line == "ran") {
      ran = true;
    } else if (line.starts_with("skip ")) {
      skip(line.substr(5));
      return false;
    } else if (!ran) {
      // "<step> <errno>" from before the exec.
      const size_t sp = line.rfind(' ');
      const std::string step = line.substr(0, sp);
      const std::string why = sp == std::string::npos ? line : std::strerror(std::atoi(line.c_str() + sp + 1));
      if (step == "exec") {
        ADD_FAILURE() << "cannot run " << self << " in the private network namespace: " << why;
      } else {
        skip("no private network namespace (needs root or user namespaces): " + step + ": " + why);
      }
      return false;
    }
  }
  if (!ran) {
    ADD_FAILURE() << "the test did not run in its private network namespace (status " << status << ")";
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "the test failed in its private network namespace (its output is above; status " << status
                  << ")";
  }
  return false;
}

// Skips the test in the child and in the parent that waits for it.
#define SKIP_IN_NAMESPACE(why)    \
  do {                            \
    const std::string why_ = why; \
    tellParent("skip " + why_);   \
    GTEST_SKIP() << why_;         \
  } while (0)

// The `ip` program, run with its arguments split at spaces; true when it succeeded.
class Ip {
 public:
  Ip() {
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
      if (::access(p, X_OK) == 0) {
        path_ = p;
        break;
      }
    }
  }
  bool found() const { return !path_.empty(); }
  bool operator()(const std::string& args) const {
    std::vector<std::string> words{path_};
    std::istringstream in(args);
    for (std::string w; in >> w;) words.push_back(w);
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, path_.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  std::string path_;
};

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 1000 && !cond(); ++i) std::this_thread::sleep_for(5ms);
  return cond();
}

// An Alpaca device: listens on the discovery port of every address (broadcasts
// included), notes each query with the address it was sent to, and answers from its
// own address.
class Responder {
 public:
  Responder(const std::string& address, std::string answer) : answer_(std::move(answer)) {
    listen_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    EXPECT_EQ(::setsockopt(listen_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on), 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(kAlpacaPort);
    at.sin_addr.s_addr = htonl(INADDR_ANY);
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
    // A socket bound to a unicast address hears no broadcast, so the answers have one of their own.
    speak_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    at.sin_port = 0;
    EXPECT_EQ(::inet_pton(AF_INET, address.c_str(), &at.sin_addr), 1);
    EXPECT_EQ(::bind(speak_, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
    thread_ = std::jthread([this](std::stop_token st) { loop(st); });
  }
  ~Responder() {
    thread_.request_stop();
    thread_.join();
    ::close(listen_);
    ::close(speak_);
  }
  // How many queries reached it, by the address they were sent to.
  std::map<std::string, int> queriesByDestination() {
    std::lock_guard lk(mu_);
    return byDestination_;
  }
  std::vector<std::string> oddQueries() {
    std::lock_guard lk(mu_);
    return odd_;
  }

 private:
  void loop(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      char buf[2048];
      char control[CMSG_SPACE(sizeof(in_pktinfo))];
      sockaddr_in from{};
      iovec iov{buf, sizeof buf};
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(listen_, &msg, 0);
      if (n < 0) continue;
      std::string to = "?";
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
        in_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &info.ipi_addr, text, sizeof text);
        to = text;
      }
      {
        std::lock_guard lk(mu_);
        const std::string query(buf, static_cast<size_t>(n));
        if (query == kAlpacaQuery) {
          ++byDestination_[to];
        } else {
          odd_.push_back(query);
        }
      }
      ::sendto(speak_, answer_.data(), answer_.size(), 0, reinterpret_cast<sockaddr*>(&from), msg.msg_namelen);
    }
  }

  const std::string answer_;
  int listen_ = -1, speak_ = -1;
  std::mutex mu_;
  std::map<std::string, int> byDestination_;
  std::vector<std::string> odd_;
  std::jthread thread_;
};

using testing::Reports;

constexpr std::string_view kNoBroadcastText =
    "the network search could not send its discovery broadcast (no network connection?)";

TEST(AlpacaPrivateNetwork, VethBroadcastsReachTheDeviceAndItIsReportedOncePerRound) {
  if (!enterPrivateNetwork()) return;
  const Ip ip;
  if (!ip.found()) SKIP_IN_NAMESPACE("no `ip` program (iproute2) to set up the private network");
  ASSERT_TRUE(ip("link set lo up"));
  if (!ip("link add nx7a type veth peer name nx7b")) SKIP_IN_NAMESPACE("cannot create a veth pair (no veth driver?)");
  for (const char* cmd : {
           // Two addresses on one end, one on the other: the directed broadcasts are per address.
           "addr add 10.77.0.1/24 brd + dev nx7a", "addr add 172.20.5.1/16 brd + dev nx7a",
           "addr add 10.77.0.2/24 brd + dev nx7b", "link set nx7a up", "link set nx7b up",
           // Linux sends the limited broadcast where the default route points; without
           // one it refuses it (ENETUNREACH) and only the directed ones go out.
           "route add default dev nx7a",
           // A pair left down: its broadcast is no target.
           "link add nx7c type veth peer name nx7d", "addr add 10.88.0.1/24 brd + dev nx7c"}) {
    ASSERT_TRUE(ip(cmd)) << "ip " << cmd;
  }
  const std::vector<std::string> targets{"10.77.0.255", "172.20.255.255", "255.255.255.255"};
  // Checked before anything is sent.
  ASSERT_EQ(sorted(BroadcastTargets()), targets);

  Responder device("10.77.0.2", R"({"AlpacaPort": 80})");
  {
    // The default targets and port; shorter rounds than a search's.
    AlpacaOptions o;
    o.rounds = {0ms, 600ms, 1200ms};
    o.window = 500ms;
    Reports reports;
    ASSERT_TRUE(alpacaStream(core::Context::background(), reports.fn(), o));
    // Every query of a round is answered, several copies reach the round: one report a round.
    EXPECT_EQ(reports.get(), (std::vector<std::string>{"10.77.0.2", "10.77.0.2", "10.77.0.2"}));
    // Three rounds of three sends reached the device on every target.
    EXPECT_TRUE(eventually([&] {
      const auto q = device.queriesByDestination();
      return q.size() == targets.size() &&
             std::all_of(q.begin(), q.end(), [](const auto& kv) { return kv.second >= 9; });
    }));
    std::vector<std::string> seen;
    for (const auto& [to, n] : device.queriesByDestination()) seen.push_back(to);
    EXPECT_EQ(seen, targets);
    EXPECT_TRUE(device.oddQueries().empty());
  }
  {
    // The program's own search: the answer's address is probed on port 80, where a module
    // listens. It is cancelled at its first find, so the later rounds do not hold it up.
    sim::ModuleOptions mo;
    mo.host = "10.77.0.2";
    mo.port = 80;
    auto module = sim::Module::Start(std::make_shared<sim::Panel>(sim::PanelOptions{}), mo);
    ASSERT_TRUE(module) << module.error().message();
    const auto ctx = core::Context::background().withCancel();
    std::mutex mu;
    std::vector<core::NetDevice> found;
    const auto res = Discover(ctx, {}, Reach::HostsAndBroadcast, kUA, [&](const core::NetDevice& d) {
      {
        std::lock_guard lk(mu);
        found.push_back(d);
      }
      ctx.cancel();
    });
    (*module)->Stop();
    ASSERT_EQ(res.Devices.size(), 1u);
    EXPECT_EQ(res.Devices[0].Host, "10.77.0.2");
    EXPECT_EQ(res.Devices[0].MAC, "nx7w-3c71bf0a12e4");
    EXPECT_TRUE(res.Devices[0].V2);
    EXPECT_EQ(found, res.Devices);
    ASSERT_FALSE(res.err);
    EXPECT_TRUE(res.err.error().is(core::kCancelled));
  }
}

TEST(AlpacaPrivateNetwork, WithoutABroadcastInterfaceNothingCanBeSent) {
  if (!enterPrivateNetwork()) return;
  const Ip ip;
  if (!ip.found()) SKIP_IN_NAMESPACE("no `ip` program (iproute2) to set up the private network");
  struct Step {
    std::string what;
    std::vector<std::string> ip;
    std::vector<std::string> targets;
    bool sends;
  };
  const Step steps[] = {
      // The limited broadcast has no route: Linux refuses it (ENETUNREACH).
      {"a new namespace, lo down", {}, {"255.255.255.255"}, false},
      // The loopback interface cannot broadcast.
      {"lo up", {"link set lo up"}, {"255.255.255.255"}, false},
      {"an interface with an address, down",
       {"link add nx7a type veth peer name nx7b", "addr add 10.77.0.1/24 brd + dev nx7a"},
       {"255.255.255.255"},
       false},
      // Up without a carrier (its peer is down): the directed broadcast goes out to no
      // one, which is no error.
      {"an interface up without a carrier", {"link set nx7a up"}, {"10.77.0.255", "255.255.255.255"}, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    for (const auto& cmd : step.ip) {
      if (!ip(cmd)) {
        if (cmd.find("veth") != std::string::npos) SKIP_IN_NAMESPACE("cannot create a veth pair (no veth driver?)");
        FAIL() << "ip " << cmd;
      }
    }
    ASSERT_EQ(sorted(BroadcastTargets()), step.targets);
    Reports reports;
    const auto r = alpacaRound(core::Context::background(), 100ms, reports.fn());
    EXPECT_TRUE(reports.get().empty());
    if (step.sends) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(kNoBroadcast));
      EXPECT_EQ(r.error().message(), kNoBroadcastText);
    }
  }
}

TEST(AlpacaPrivateNetwork, OnlyLoopbackUpTheSearchReturnsTheHostsFindWithTheError) {
  if (!enterPrivateNetwork()) return;
  const Ip ip;
  if (!ip.found()) SKIP_IN_NAMESPACE("no `ip` program (iproute2) to set up the private network");
  ASSERT_TRUE(ip("link set lo up"));
  ASSERT_EQ(BroadcastTargets(), std::vector<std::string>{"255.255.255.255"});
  auto module = sim::Module::Start(std::make_shared<sim::Panel>(sim::PanelOptions{}));
  ASSERT_TRUE(module) << module.error().message();
  AlpacaOptions o;
  o.rounds = {0ms, 50ms, 100ms};
  o.window = 50ms;
  std::mutex mu;
  std::vector<core::NetDevice> found;
  const auto res = discover(
      core::Context::background(), {(*module)->address()}, kSearchLimit,
      [](const core::Context& ctx, const std::string& host) { return probeHost(ctx, host, kUA); },
      [&o](const core::Context& ctx, const ReportAddress& report) { return alpacaStream(ctx, report, o); },
      [&](const core::NetDevice& d) {
        std::lock_guard lk(mu);
        found.push_back(d);
      });
  (*module)->Stop();
  ASSERT_EQ(res.Devices.size(), 1u);
  EXPECT_EQ(res.Devices[0].Host, (*module)->address());
  EXPECT_EQ(found, res.Devices);
  ASSERT_FALSE(res.err);
  EXPECT_TRUE(res.err.error().is(kNoBroadcast));
  EXPECT_EQ(res.err.error().message(), kNoBroadcastText);
}

}  // namespace
}  // namespace nx7::wifi
