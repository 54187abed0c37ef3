// Starts the control panel: in a desktop window, or with --serve in a browser.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/coordinator.h"
#include "app/platform.h"
#include "backend/ports.h"
#include "backend/real/real.h"
#include "backend/sim/sim.h"
#include "core/json_decode.h"
#include "shell/channel.h"
#include "shell/serve/host.h"
#include "shell/serve/listen.h"
#ifdef NX7_HAVE_WINDOW
#include "shell/window_loader.h"
#endif

namespace {

using nx7::shell::serve::Listen;

constexpr const char* kProgram = "nx7-control-panel";

// Filled by the option table's apply functions while parse() walks the command line. The defaults
// describe a window start on real hardware without packages.
struct Options {
  bool sim = false;
  bool serve = false;
  bool listenGiven = false;
  Listen listen;
  std::optional<Listen> alpaca;  // --alpaca: serve the open panel to Alpaca clients this run
  bool help = false;
  bool version = false;
  // Also steers parsing: once it is set, plain arguments go to callArgs instead of packages.
  std::optional<std::string> call;  // the method --call hands to the running program
  // Kept as raw text here; runCall parses them, so a bad value is reported with its position and
  // ends with exit code 1, not the 2 of a wrong command line.
  std::vector<std::string> callArgs;  // its arguments, one JSON value each
  std::vector<nx7::backend::SerialDevice> serialDevices;
  std::vector<std::string> packages;
};

// Every option, one line each; `arg` names the value an option takes.
struct OptionSpec {
  // The name is compared as a whole, so abbreviations are not accepted. A null arg marks an option
  // that takes no value.
  const char* name;
  const char* arg;
  const char* help;
  std::function<std::string(Options&, const std::string&)> apply;  // "" or an error
  bool optionalArg = false;  // the value may follow "=" only, or be left out
};

// Built once on first use and shared by parse() and usage(), so an option added here is both
// accepted and listed in the help. parse() may hold pointers to entries because the table does not
// change.
const std::vector<OptionSpec>& optionTable() {
  static const std::vector<OptionSpec> table = {
      {"--sim", nullptr, "run the mockup: simulated panels instead of hardware",
       [](Options& o, const std::string&) { o.sim = true; return std::string(); }},
      {"--serve", nullptr, "browser mode: serve the control panel over HTTP and print its address",
       [](Options& o, const std::string&) { o.serve = true; return std::string(); }},
      {"--listen", "HOST:PORT", "address for browser mode (implies --serve; default 127.0.0.1 and a free port)",
       [](Options& o, const std::string& v) {
         auto l = nx7::shell::serve::parseListen(v);
         if (!l) return l.error().message();
         // Stored after the address has parsed, so an error leaves the earlier value in place.
         // Setting serve as well is what makes --listen conflict with --call.
         o.listen = *l;
         o.listenGiven = true;
         o.serve = true;
         return std::string();
       }},
      {"--alpaca", "HOST:PORT",
       "serve the open panel to astronomy software as an ASCOM Alpaca CoverCalibrator for this run (default "
       "127.0.0.1:11111; another host than loopback only when given), with --serve or the window",
       [](Options& o, const std::string& v) {
         // A plain --alpaca arrives with an empty value and keeps this loopback default; a given
         // value replaces host and port together.
         Listen l{"127.0.0.1", 11111};
         if (!v.empty()) {
           auto p = nx7::shell::serve::parseListen(v);
           if (!p) return p.error().message();
           l = *p;
         }
         if (l.port == 80) return std::string("--alpaca cannot use port 80 (the network search takes it for Wi-Fi modules)");
         o.alpaca = l;
         return std::string();
       },
       true},
      {"--serial", "PATH[@VID:PID:SERIAL]",
       "add a serial device by path to the port list (repeatable), e.g. a pseudo-terminal or a serial bridge; it is "
       "listed while the path exists. @VID:PID:SERIAL states its USB identity (hex ids, the USB serial number), so a "
       "panel is found again by its serial after a restart; 2E8A:000A is the panel (\"Velmora NX7\"), e.g. "
       "/dev/ttyS5@2E8A:000A:E6614C311B2A9D35",
       [](Options& o, const std::string& v) {
         auto dev = nx7::backend::parseSerialDevice(v);
         if (!dev) return dev.error().message();
         // Appends, so repeated --serial options add up, whereas a second --listen replaces the
         // first.
         o.serialDevices.push_back(std::move(*dev));
         return std::string();
       }},
      {"--call", "METHOD", "hand one call to the running program and print its JSON result; every argument after METHOD is one JSON value (--call SetBrightness 800); exits 0, 1 when the call failed, 2 when no program runs",
       [](Options& o, const std::string& v) {
         // Reached with "--call=" or an empty argument; a missing one is caught earlier, in
         // parse().
         if (v.empty()) return std::string("--call needs a method name");
         o.call = v;
         return std::string();
       }},
      {"--version", nullptr, "print the program's name and version and exit",
       [](Options& o, const std::string&) { o.version = true; return std::string(); }},
      {"--help", nullptr, "show this help and exit",
       [](Options& o, const std::string&) { o.help = true; return std::string(); }},
  };
  return table;
}

// Goes to stdout for --help and to stderr after a mistake on the command line, so that redirected
// output does not collect error text.
void usage(FILE* to) {
  std::fprintf(to, "Usage: %s [OPTION]... [PACKAGE.vlm]...\n", kProgram);
  std::fprintf(to, "  or:  %s [--sim] --call METHOD [JSON-ARG]...\n", kProgram);
  std::fprintf(to, "Velmora NX7 Control Panel %s. Firmware packages named on the command line are opened at start.\n\n",
               nx7::app::kVersion);
  std::fprintf(to, "Options:\n");
  for (const auto& o : optionTable()) {
    // Builds the left column, with brackets around an optional value. "--alpaca[=HOST:PORT]" is
    // exactly 20 characters and still shares a line with its text; "--serial
    // PATH[@VID:PID:SERIAL]" has 30 and gets its own.
    std::string left = std::string(o.name) + (o.arg ? std::string(o.optionalArg ? "[=" : " ") + o.arg + (o.optionalArg ? "]" : "") : "");
    // A long option form gets a line of its own, so the texts stay in one column.
    if (left.size() > 20) {
      std::fprintf(to, "  %s\n  %-20s %s\n", left.c_str(), "", o.help);
    } else {
      std::fprintf(to, "  %-20s %s\n", left.c_str(), o.help);
    }
  }
#ifndef NX7_HAVE_WINDOW
  std::fprintf(to, "\nThis build has no desktop window; it runs in browser mode only.\n");
#endif
}

// nullopt with a message printed when the command line is wrong.
std::optional<Options> parse(int argc, char** argv) {
  Options o;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    // An empty argument or a single "-" counts as plain too. Before --call, "-5" would be looked
    // up as an option and refused; after it, it is the number -5.
    std::string a = argv[i];
    // After --call METHOD, what is no long option is a JSON argument ("-5" included).
    if (optionsEnded || a.size() < 2 || a[0] != '-' || (o.call && !a.starts_with("--"))) {
      (o.call ? o.callArgs : o.packages).push_back(a);
      continue;
    }
    if (a == "--") {
      // From here on even names beginning with dashes are plain, so "-- --a.vlm" opens a package
      // called "--a.vlm".
      optionsEnded = true;
      continue;
    }
    std::string name = a, value;
    // Tells "--sim=" from "--sim": both have an empty value, but the first is refused because
    // --sim takes none.
    bool inlineValue = false;
    // Splits at the first "=" and leaves later ones in the value: "--serial=/tmp/a=b" gives
    // "/tmp/a=b". Arguments with a single dash are not split.
    if (auto eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      inlineValue = true;
    }
    const OptionSpec* spec = nullptr;
    for (const auto& s : optionTable()) {
      if (name == s.name) spec = &s;
    }
    if (!spec) {
      std::fprintf(stderr, "%s: unknown option %s\n\n", kProgram, name.c_str());
      usage(stderr);
      return std::nullopt;
    }
    if (spec->optionalArg) {
      // The value only after "=", so a package name after the option stays a package.
    } else if (spec->arg && !inlineValue) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s: option %s needs a value (%s)\n\n", kProgram, spec->name, spec->arg);
        usage(stderr);
        return std::nullopt;
      }
      // Takes the next argument whatever it looks like and moves past it, so in "--listen --sim"
      // the text "--sim" is the address and does not switch on the mockup.
      value = argv[++i];
    } else if (!spec->arg && inlineValue) {
      std::fprintf(stderr, "%s: option %s takes no value\n\n", kProgram, spec->name);
      usage(stderr);
      return std::nullopt;
    }
    // Options apply in command-line order, and the first error ends parsing.
    if (auto err = spec->apply(o, value); !err.empty()) {
      std::fprintf(stderr, "%s: %s\n", kProgram, err.c_str());
      return std::nullopt;
    }
  }
  // Packages can be present here just when they came before --call, as in "a.vlm --call M";
  // anything plain after it went to callArgs.
  if (o.call && !o.packages.empty()) {
    std::fprintf(stderr, "%s: --call takes no packages; put the method's arguments after it\n", kProgram);
    return std::nullopt;
  }
  // Checked after the loop so that the order of the two options does not matter.
  if (o.call && o.serve) {
    std::fprintf(stderr, "%s: --call reaches a running program; it cannot be combined with --serve or --listen\n",
                 kProgram);
    return std::nullopt;
  }
  return o;
}

// The mockup and real hardware use different folders, and the folder decides which running program
// is reached: --sim --call talks to a mockup, --call without it to a real run.
std::filesystem::path dataFolder(const Options& o) { return nx7::app::platform::dataFolder(o.sim ? "sim" : "real"); }

// --call: one bound method in the running program; never starts one.
int runCall(const Options& o) {
  nx7::json args = nx7::json::array();
  for (size_t i = 0; i < o.callArgs.size(); ++i) {
    // Each argument must be complete JSON by itself: 800 and true pass, while a bare word such as
    // panel fails, and nothing is sent.
    auto v = nx7::core::ParseJson(o.callArgs[i]);
    if (!v) {
      std::fprintf(stderr, "%s: argument %zu of --call is no JSON value: %s (%s); a text goes in double quotes, e.g. '\"panel:1234\"'\n",
                   kProgram, i + 1, nx7::core::JsonExcerpt(o.callArgs[i]).c_str(), v.error().message().c_str());
      return 1;
    }
    args.push_back(std::move(*v));
  }
  auto answer = nx7::shell::askRunning(dataFolder(o), nx7::json{{"method", *o.call}, {"args", std::move(args)}});
  if (!answer) {
    std::fprintf(stderr, "%s: %s\n", kProgram, answer.error().message().c_str());
    return 1;
  }
  // An empty optional means nobody is listening, which gets its own exit code so that scripts can
  // tell it from a failed call.
  if (!*answer) {
    std::fprintf(stderr, "%s: NX7 Control Panel%s is not running; start it first (--call never starts it)\n", kProgram,
                 o.sim ? " (mockup)" : "");
    return 2;
  }
  const nx7::json& a = **answer;
  // contains() has to come first: on a const json, operator[] with a missing key is undefined.
  // Comparing with true also rejects values such as 1 or "true".
  const bool ok = a.is_object() && a.contains("ok") && a["ok"] == true;
  // The result goes to stdout and the error text to stderr, so a script can capture the JSON
  // alone. A result is printed even when the call is reported as failed.
  if (a.is_object() && a.contains("result")) {
    std::printf("%s\n", a["result"].dump(-1, ' ', false, nx7::json::error_handler_t::replace).c_str());
  }
  if (ok) return 0;
  std::string text = a.is_object() && a.contains("error") && a["error"].is_string() ? a["error"].get<std::string>()
                                                                                      : "the running program answered without a result";
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

// A --serve start while another --serve runs with the same data folder hands its
// packages and working folder over, as a second window start does; true when it
// did. A window may run beside it, as before.
bool handedOver(const Options& o) {
  // With the error_code form, a working folder that has been deleted gives an empty path instead
  // of an exception.
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  nx7::json packages = nx7::json::array();
  for (const auto& p : o.packages) packages.push_back(p);
  // Naming the host kind is what makes a window refuse the request, which then shows up below as
  // an answer without a true "ok".
  auto answer = nx7::shell::askRunning(dataFolder(o), nx7::json{{"open", std::move(packages)}, {"cwd", cwd}, {"host", "serve"}});
  // An error is treated like no program at all: this start carries on by itself, and any lasting
  // trouble with the folder shows up when it sets up its own channel.
  if (!answer || !*answer) return false;
  const nx7::json& a = **answer;
  // A window took nothing: this start serves beside it.
  if (!a.is_object() || !a.contains("ok") || a["ok"] != true) return false;
  std::printf("NX7 Control Panel%s is running already; %zu package(s) handed over to it.\n", o.sim ? " (mockup)" : "",
              o.packages.size());
  return true;
}

// The serial devices and the repository go to the real backend; the simulated one gets just the
// user agent.
std::unique_ptr<nx7::backend::Backend> makeBackend(const Options& o) {
  if (o.sim) return nx7::backend::makeSim(nx7::app::kUserAgent);
  return nx7::backend::makeReal({.serialDevices = o.serialDevices,
                                 .userAgent = nx7::app::kUserAgent,
                                 .defaultRepository = NX7_DEFAULT_REPOSITORY});
}

// The App of either host, started with the packages named on its command line.
std::unique_ptr<nx7::app::App> startApp(const Options& o, nx7::app::Shell& shell, nx7::app::Dialogs& dialogs,
                                        const std::vector<std::string>& packages) {
  auto app = std::make_unique<nx7::app::App>(makeBackend(o), dialogs);
  // Startup comes before the Alpaca server, which works on the App's open panel.
  app->startup(&shell, packages);
  if (o.alpaca) {
    // A failure here is printed and the App is still returned, so the panel stays usable without
    // Alpaca.
    if (auto r = app->serveAlpaca(*o.alpaca); !r) {
      std::fprintf(stderr, "%s: the Alpaca server did not start: %s\n", kProgram, r.error().message().c_str());
    } else {
      // Read back from the App's state, so what is printed is the address the App reports and not
      // the option's text.
      std::string at = app->alpacaState().value("address", "");
      std::printf("Alpaca CoverCalibrator: http://%s/api/v1/covercalibrator/0/\n", at.c_str());
      if (!nx7::shell::serve::isLoopback(o.alpaca->host)) {
        std::fprintf(stderr, "%s: warning: the Alpaca server on %s can be reached from the network; anyone on it can move the cover\n",
                     kProgram, at.c_str());
      }
      // Stdout is block-buffered when it is a pipe or file; without the flush, a program reading
      // the output could wait a long time for the address.
      std::fflush(stdout);
    }
  }
  return app;
}

// Written by the signal handler; a handler, not a blocked-signal fd, because the
// web engine libraries start threads before main() that would not block them.
int gSignalFd = -1;

// Does no more than write to the eventfd, since write is one of the few calls allowed in a signal
// handler. The real shutdown happens in runServe's loop.
void onStopSignal(int) {
  uint64_t one = 1;
  (void)!::write(gSignalFd, &one, sizeof one);
}

int runServe(const Options& o) {
  // Created before the handlers are installed, so a signal cannot find the descriptor still at -1.
  // Non-blocking keeps the handler from ever waiting in write.
  gSignalFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int quitfd = eventfd(0, EFD_CLOEXEC);
  if (gSignalFd < 0 || quitfd < 0) {
    std::fprintf(stderr, "%s: %s\n", kProgram, std::strerror(errno));
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  // Restarts many interrupted system calls on other threads and in libraries. poll is not among
  // them, so the loop below still has to handle EINTR.
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  // Done before a port is bound or an App is made, so a start that hands over leaves the running
  // program's resources alone.
  if (handedOver(o)) return 0;

  nx7::shell::serve::Options so;
  so.listen = o.listen;
  nx7::shell::serve::Host host(so);
  // Binding comes before the App is made, so an address already in use ends the run before any
  // backend starts.
  if (auto r = host.bind(); !r) {
    std::fprintf(stderr, "%s: %s\n", kProgram, r.error().message().c_str());
    return 1;
  }
  if (!nx7::shell::serve::isLoopback(o.listen.host)) {
    std::fprintf(stderr,
                 "%s: warning: listening on %s, which other machines can reach; anyone who has the address with "
                 "its token can control the panel\n",
                 kProgram, nx7::shell::serve::authority(o.listen.host, host.port()).c_str());
  }

  auto app = startApp(o, host, host, o.packages);
  // The callbacks hold a reference to the local app pointer, so the host and the channel must have
  // stopped calling before this function returns.
  host.setCall([&app](const std::string& m, const nx7::json& a) { return app->call(m, a); });
  // Writes to an eventfd instead of quitting directly, which leaves the decision and the shutdown
  // to the main loop.
  host.setQuit([quitfd] {
    uint64_t one = 1;
    (void)!::write(quitfd, &one, sizeof one);
  });
  auto channel = nx7::shell::Channel::serve(
      app->dataDir(), [&app](const std::string& m, const nx7::json& a) { return app->call(m, a); },
      [&app](const std::vector<std::string>& args, const std::string& cwd) { app->secondInstance(args, cwd); },
      {.host = "serve"});
  // Not fatal: the browser page works without the channel. This happens, for example, when a
  // window already serves the same data folder and so holds the socket.
  if (!channel) {
    std::fprintf(stderr, "%s: warning: --call and later starts cannot reach this run: %s\n", kProgram,
                 channel.error().message().c_str());
  }
  // Started last, once the call and quit handlers are set, so the first request from a page finds
  // them.
  if (auto r = host.start(); !r) {
    std::fprintf(stderr, "%s: %s\n", kProgram, r.error().message().c_str());
    if (channel) (*channel)->stop();
    app->shutdown();
    return 1;
  }
  std::printf("NX7 Control Panel: %s\n", host.url().c_str());
  std::printf("Open the address above in a browser on this machine. Press Ctrl+C to stop.\n");
  std::fflush(stdout);

  for (;;) {
    // Two sources end the loop: a signal stops at once, while a quit from the page can be turned
    // down by beforeClose.
    pollfd fds[2] = {{gSignalFd, POLLIN, 0}, {quitfd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents & POLLIN) break;
    if (fds[1].revents & POLLIN) {
      // Reading sets the eventfd's counter back to zero. Without it, a refused quit would leave
      // the descriptor readable and the loop would ask again without pause. Three quick requests
      // add up to 3 and are asked about once.
      uint64_t n;
      (void)!::read(quitfd, &n, sizeof n);
      // Quit from the page honours the same guard as closing the window.
      if (app->beforeClose()) break;
    }
  }
  // Close first, so no new call arrives while the App shuts down; stop then waits for calls
  // already running, which use the App. The host is stopped before the locals are destroyed,
  // because app goes before host.
  if (channel) (*channel)->close();
  app->shutdown();
  if (channel) (*channel)->stop();
  host.stop();
  ::close(quitfd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The hidden mode that puts a downloaded update in place once this program has exited.
  if (argc == 2 && std::strcmp(argv[1], nx7::app::kCoordinatorMode) == 0) return nx7::app::RunCoordinator();
  auto opts = parse(argc, argv);
  // A wrong command line ends with 2; parse() has already printed the reason.
  if (!opts) return 2;
  // Handled after the whole line has parsed, so "--help --bogus" reports the unknown option
  // instead. With both --help and --version, help wins.
  if (opts->help) {
    usage(stdout);
    return 0;
  }
  if (opts->version) {
    std::printf("NX7 Control Panel %s\n", nx7::app::kVersion);
    return 0;
  }
  // The order against --serve does not matter, as parse() refuses the two together.
  if (opts->call) return runCall(*opts);
  if (opts->serve) return runServe(*opts);
#ifdef NX7_HAVE_WINDOW
  // The GUI libraries come in with the window's module, never in browser mode.
  return nx7::shell::runWindow(
      {.backendName = opts->sim ? "sim" : "real",
       .startApp = [o = *opts](nx7::app::Shell& shell, nx7::app::Dialogs& dialogs,
                               const std::vector<std::string>& args) { return startApp(o, shell, dialogs, args); },
       .argv0 = argv[0],
       .packages = opts->packages});
#else
  // Reached in a build without the window when neither --call nor --serve was given; any packages
  // named are not opened.
  std::fprintf(stderr, "%s: this build has no desktop window; start with --serve to use the control panel in a browser\n",
               kProgram);
  return 1;
#endif
}
