#pragma once
// What the simulator programs share: reading their arguments and receiving their
// stop signals on a descriptor, so shutdown runs on the main thread.
#include <signal.h>
#include <sys/signalfd.h>

#include <cstdlib>
#include <initializer_list>
#include <iostream>
#include <string>

namespace nx7::sim::program {

inline bool parseInt(const std::string& s, long& out) {
  try {
    size_t used = 0;
    out = std::stol(s, &used);
    return used == s.size();
  } catch (...) {
    return false;
  }
}

// The arguments in order; a missing value ends the program with the usage.
class Args {
 public:
  Args(const char* name, const char* usage, int argc, char** argv)
      : name_(name), usage_(usage), argc_(argc), argv_(argv) {}
  bool more() const { return at_ + 1 < argc_; }
  std::string next() { return last_ = argv_[++at_]; }
  std::string value() {
    if (!more()) fail(last_ + " needs a value");
    return next();
  }
  [[noreturn]] void fail(const std::string& why) const {
    std::cerr << name_ << ": " << why << "\n" << usage_;
    std::exit(2);
  }

 private:
  const char* name_;
  const char* usage_;
  int argc_;
  char** argv_;
  int at_ = 0;
  std::string last_;
};

// The signals blocked for every thread and readable on the returned descriptor.
inline int signalFd(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return signalfd(-1, &set, SFD_CLOEXEC);
}

}  // namespace nx7::sim::program
