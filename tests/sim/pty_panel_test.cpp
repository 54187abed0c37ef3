// The panel served on a pseudo-terminal, reached with plain termios as the serial code does.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "sim/pty_panel.h"
#include "sim_helpers.h"

namespace nx7::sim {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

int openRaw(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fd;
  termios t{};
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  cfsetspeed(&t, B115200);
  tcsetattr(fd, TCSANOW, &t);
  return fd;
}

// Reads until the text ends with `end` or a second passes; errors end it early.
std::string readUntil(int fd, std::string_view end) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + 1s;
  while (!got.ends_with(end) && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[256];
    auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

TEST(PtyPanel, AnswersOverTheSlaveDevice) {
  auto panel = std::make_shared<Panel>(PanelOptions{.product = 3});
  auto pty = PtyPanel::Open(panel);
  ASSERT_TRUE(pty) << pty.error().message();
  ASSERT_TRUE((*pty)->Path().starts_with("/dev/pts/"));
  int fd = openRaw((*pty)->Path());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "[GPRD]", 6), 6);
  EXPECT_EQ(readUntil(fd, ")"), "(3)");
  // Stale bytes wait in the port until the client flushes them.
  panel->InjectStale("(999)");
  ASSERT_TRUE(eventually([&] {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }));
  tcflush(fd, TCIFLUSH);
  ASSERT_EQ(::write(fd, "[GPOS]", 6), 6);
  EXPECT_EQ(readUntil(fd, ")"), "(270)");
  // A long reply arrives whole.
  ASSERT_EQ(::write(fd, "[DEBG]", 6), 6);
  EXPECT_TRUE(readUntil(fd, "(OK)").ends_with("(OK)"));
  // Reopening the port works like replugging the cable.
  ::close(fd);
  fd = openRaw((*pty)->Path());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "[GLON]", 6), 6);
  EXPECT_EQ(readUntil(fd, ")"), "(0)");
  ::close(fd);
}

TEST(PtyPanel, VanishedPanelClosesTheMaster) {
  auto panel = std::make_shared<Panel>();
  auto pty = PtyPanel::Open(panel);
  ASSERT_TRUE(pty);
  int fd = openRaw((*pty)->Path());
  ASSERT_GE(fd, 0);
  panel->SetFault(Fault::Vanished, true);
  ASSERT_TRUE(eventually([&] { return (*pty)->Gone(); }));
  char c;
  EXPECT_LE(::read(fd, &c, 1), 0);
  EXPECT_EQ(::write(fd, "[GPOS]", 6), -1);
  ::close(fd);

  // Back on the bus under a new device; stopping the old one leaves the new one served.
  panel->SetFault(Fault::Vanished, false);
  auto again = PtyPanel::Open(panel);
  ASSERT_TRUE(again);
  (*pty)->Stop();
  (*pty)->Stop();
  panel->SetFault(Fault::Vanished, true);
  EXPECT_TRUE(eventually([&] { return (*again)->Gone(); }));
}

TEST(PtyPanel, ProgramServesUntilItsInputEnds) {
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  auto prog = std::filesystem::path(self).parent_path().parent_path() / "sim" / "programs" / "nx7-sim-panel";
  ASSERT_TRUE(std::filesystem::exists(prog)) << "nx7-sim-panel is not built";
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execl(prog.c_str(), "nx7-sim-panel", "--pty", "--product", "2", "--legacy", nullptr);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  std::string path = readUntil(out[0], "\n");
  ASSERT_TRUE(path.ends_with("\n")) << path;
  path.pop_back();
  int fd = openRaw(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "[GCAP]", 6), 6);
  EXPECT_EQ(readUntil(fd, ")"), "!100)");
  ASSERT_EQ(::write(in[1], "status Hello there\n", 19), 19);
  EXPECT_TRUE(eventually([&] {
    if (::write(fd, "[GSTA]", 6) != 6) return false;
    return readUntil(fd, ")") == "(Hello there)";
  }));
  ::close(fd);
  ::close(in[1]);  // end of input stops it
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(out[0]);
}

}  // namespace
}  // namespace nx7::sim
