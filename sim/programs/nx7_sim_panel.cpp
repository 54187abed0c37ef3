// nx7-sim-panel: a simulated NX7 panel on a pseudo-terminal, for trying the serial code
// without hardware. The first line on standard output is the device path to open.
// Lines on standard input flip switches while it runs; end of input stops it.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "program.h"
#include "sim/pty_panel.h"

namespace {

// Covers both the options parsed in main and the switches handled by control; a change to either
// needs one here.
constexpr const char* kUsage =
    "usage: nx7-sim-panel --pty [options]\n"
    "  --product N        product number 1-5 (default 1)\n"
    "  --legacy           firmware 1.0.14.2 without protocol v2\n"
    "  --version V        firmware version text\n"
    "  --serial S         panel serial number\n"
    "  --speed U          cover speed in units per second (default 90)\n"
    "  --not-calibrated   the cover needs a calibration\n"
    "  --no-presets | --no-staging | --no-bridge\n"
    "  --missing CMD,...  commands this firmware lacks\n"
    "  --delay MS         delay before every reply\n"
    "  --mute | --garbage | --half | --noise   start with that fault\n"
    "standard input, one per line: mute|garbage|half|noise on|off, delay MS, status TEXT,\n"
    "  status (back to normal), restart, vanish, quit\n";

using nx7::sim::program::parseInt;

// One switch line from standard input; false for "quit".
bool control(nx7::sim::Panel& p, const std::string& line) {
  // The first word picks the switch and the rest of the line is its argument.
  std::istringstream in(line);
  std::string word, arg;
  in >> word;
  // Skips the blanks after the word but keeps inner ones, so "status A B" gives "A B". For a lone
  // word arg stays empty.
  std::getline(in >> std::ws, arg);
  using nx7::sim::Fault;
  // The match is exact: "mute ON" or a trailing blank prints the hint and leaves the fault as it
  // was.
  auto fault = [&](Fault f) {
    if (arg == "on" || arg == "off") p.SetFault(f, arg == "on");
    else std::cerr << "nx7-sim-panel: say on or off\n";
  };
  long n = 0;
  if (word == "quit") return false;
  // A delay that is no number or is negative fails its condition and ends in the unknown switch
  // message. A bare status passes nullopt, which removes the override. Blank lines match nothing
  // and are ignored.
  if (word == "mute") fault(Fault::Mute);
  else if (word == "garbage") fault(Fault::Garbage);
  else if (word == "half") fault(Fault::HalfReply);
  else if (word == "noise") fault(Fault::Noise);
  else if (word == "vanish") p.SetFault(Fault::Vanished, true);
  else if (word == "restart") p.Restart();
  else if (word == "delay" && parseInt(arg, n) && n >= 0) p.SetReplyDelay(std::chrono::milliseconds(n));
  else if (word == "status") p.SetStatusLine(arg.empty() ? std::nullopt : std::optional<std::string>(arg));
  else if (!word.empty()) std::cerr << "nx7-sim-panel: unknown switch: " << line << "\n";
  // Unknown or malformed switches don't end the program; just quit returns false.
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  nx7::sim::PanelOptions opt;
  bool pty = false;
  // Collected here because the panel is built only after all options are parsed.
  std::vector<std::pair<nx7::sim::Fault, bool>> faults;
  long delay = 0;
  nx7::sim::program::Args args("nx7-sim-panel", kUsage, argc, argv);
  // Called inside the conditions below, so an option's value is consumed even when it doesn't
  // parse: "--speed 0" then falls through the chain to the bad argument message.
  auto value = [&] { return args.value(); };
  while (args.more()) {
    std::string a = args.next();
    long n = 0;
    if (a == "--pty") pty = true;
    else if (a == "--product" && parseInt(value(), n)) opt.product = static_cast<int>(n);
    else if (a == "--legacy") opt.legacy = true;
    else if (a == "--version") opt.version = value();
    else if (a == "--serial") opt.serial = value();
    else if (a == "--speed" && parseInt(value(), n) && n > 0) opt.speed = static_cast<double>(n);
    else if (a == "--not-calibrated") opt.calibrated = false;
    else if (a == "--no-presets") opt.namedPresets = false;
    else if (a == "--no-staging") opt.staging = false;
    else if (a == "--no-bridge") opt.bridge = false;
    else if (a == "--missing") {
      // Splits at commas and skips empty pieces, so "A,,B" adds A and B.
      std::istringstream in(value());
      for (std::string c; std::getline(in, c, ',');)
        if (!c.empty()) opt.missing.insert(c);
    } else if (a == "--delay" && parseInt(value(), delay) && delay >= 0) opt.replyDelay = std::chrono::milliseconds(delay);
    else if (a == "--mute") faults.push_back({nx7::sim::Fault::Mute, true});
    else if (a == "--garbage") faults.push_back({nx7::sim::Fault::Garbage, true});
    else if (a == "--half") faults.push_back({nx7::sim::Fault::HalfReply, true});
    else if (a == "--noise") faults.push_back({nx7::sim::Fault::Noise, true});
    else if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    } else {
      args.fail("bad argument " + a);
    }
  }
  if (!pty) args.fail("--pty is required");

  // Shutdown runs on this thread, after the serving thread has stopped.
  const int sfd = nx7::sim::program::signalFd({SIGTERM, SIGINT, SIGHUP});

  auto panel = std::make_shared<nx7::sim::Panel>(opt);
  // Applied before the terminal is opened, so the first command already meets these faults.
  for (auto [f, on] : faults) panel->SetFault(f, on);
  auto served = nx7::sim::PtyPanel::Open(panel);
  if (!served) {
    std::cerr << "nx7-sim-panel: " << served.error().message() << "\n";
    return 1;
  }
  // endl flushes, so a program reading this through a pipe gets the path at once.
  std::cout << (*served)->Path() << std::endl;

  // Keeps an unfinished line between reads.
  std::string line;
  char buf[512];
  bool running = true;
  while (running) {
    pollfd fds[2] = {{0, POLLIN, 0}, {sfd, POLLIN, 0}};
    // An interrupted poll leaves revents without meaning, so start over.
    if (poll(fds, 2, -1) < 0) continue;
    // Checked first, so a signal wins over switches waiting on standard input.
    if (fds[1].revents & POLLIN) break;
    // A closed pipe can report POLLHUP without POLLIN. Without that bit the loop would spin, as
    // poll would return at once each time; with it, read returns 0 and the loop ends.
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      auto n = read(0, buf, sizeof buf);
      // End of input also drops a last line that has no newline.
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
      // One read may hold several lines or part of one: "mute on\nqu" runs the first and leaves
      // "qu" for the next read to complete.
      for (auto at = line.find('\n'); at != std::string::npos; at = line.find('\n')) {
        std::string one = line.substr(0, at);
        line.erase(0, at + 1);
        // Accepts input with CRLF line ends.
        if (!one.empty() && one.back() == '\r') one.pop_back();
        if (!control(*panel, one)) running = false;
      }
    }
  }
  (*served)->Stop();
  return 0;
}
