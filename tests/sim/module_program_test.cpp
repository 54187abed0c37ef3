// nx7-sim-module as a program: prints its address, serves the module's API with its own
// panel behind it and ends on SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

namespace nx7::sim {
namespace {

// Reads byte by byte so that nothing after the newline is taken from the pipe. End of file ends
// the line too, so a child that dies early gives an empty string.
std::string firstLine(int fd) {
  std::string s;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') s += c;
  return s;
}

TEST(ModuleProgram, ServesItsAddressAndEndsOnSigterm) {
  char self[4096] = {};
  // readlink adds no terminator; the zeroed buffer and the spared last byte supply it.
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  // Goes two levels up, so /b/tests/t leads to /b/sim/programs/nx7-sim-module.
  auto prog = std::filesystem::path(self).parent_path().parent_path() / "sim" / "programs" / "nx7-sim-module";
  ASSERT_TRUE(std::filesystem::exists(prog)) << "nx7-sim-module is not built";
  int out[2];
  // Both ends close on exec, but the copy that dup2 puts on descriptor 1 does not inherit the flag
  // and stays open.
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::execl(prog.c_str(), "nx7-sim-module", "--listen", "127.0.0.1:0", "--product", "3", "--serial", "STANDALONE1",
            nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string address = firstLine(out[0]);
  ASSERT_TRUE(address.starts_with("127.0.0.1:")) << address;
  int port = std::stoi(address.substr(address.rfind(':') + 1));
  ASSERT_GT(port, 0);
  httplib::Client http("127.0.0.1", port);
  auto r = http.Get("/api/state");
  ASSERT_TRUE(r);
  auto state = nlohmann::json::parse(r->body);
  EXPECT_EQ(state["product"], "vlm-nx7-wifi");
  EXPECT_EQ(state["panel"]["serial"], "STANDALONE1");
  EXPECT_EQ(state["panel"]["product"], 3);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A normal exit with 0 shows that the program handled SIGTERM and was not killed by it.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(out[0]);
}

}  // namespace
}  // namespace nx7::sim
