// Alpaca discovery over UDP: the query broadcast on the limited and every directed
// broadcast address, and the answers of devices that serve their API on port 80.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "core/fd.h"
#include "core/json_decode.h"
#include "core/tasks.h"
#include "core/text.h"
#include "wifi/discovery.h"

namespace nx7::wifi {

namespace {

using core::Error;
using core::Result;

// Copies the text because inet_pton needs a terminating NUL, which a string_view need not have. A
// short form such as "10.1" is refused.
std::optional<in_addr> parse4(std::string_view text) {
  in_addr a{};
  if (inet_pton(AF_INET, std::string(text).c_str(), &a) != 1) return std::nullopt;
  return a;
}

std::string text4(in_addr a) {
  char buf[INET_ADDRSTRLEN];
  if (!inet_ntop(AF_INET, &a, buf, sizeof buf)) return "";
  return buf;
}

// An answer counts when it is a JSON object whose "AlpacaPort" is 80: the module's
// API. Members match without regard to case, as in the module's other answers.
bool answersOnPort80(std::string_view datagram) {
  const auto j = core::ParseJson(datagram);
  if (!j || !j->is_object()) return false;
  std::optional<int64_t> port;
  // If members differ only in case, the one visited last decides, even when its value cannot be
  // read as an integer.
  for (const auto& [key, value] : j->items()) {
    if (core::ToLower(key) != "alpacaport") continue;
    port = core::JsonInteger<int64_t>(value, core::JsonForms::Tolerant);
  }
  // An empty optional never equals 80, so a missing or unreadable port is a plain no.
  return port == 80;
}

Error readError(int err) {
  return Error::withMessage(fmt::format("the network search stopped: {}", std::strerror(err)),
                            Error(std::strerror(err)));
}

// Rounds up, so 0.4 ms left polls for 1 ms instead of spinning on zero timeouts. A deadline
// already passed gives 0, and the upper bound keeps the cast to int in range; the read loop simply
// polls again after it.
int pollMs(core::Clock::time_point until) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - core::Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
}

}  // namespace

std::string DirectedBroadcast(std::string_view address, std::string_view netmask) {
  auto a = parse4(address), m = parse4(netmask);
  if (!a || !m) return "";
  in_addr b{};
  b.s_addr = a->s_addr | ~m->s_addr;
  return text4(b);
}

std::vector<std::string> BroadcastTargets() {
  std::vector<std::string> out{"255.255.255.255"};
  ifaddrs* list = nullptr;
  // Without an interface list the limited broadcast address alone is still worth trying.
  if (getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !i->ifa_netmask || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_BROADCAST)) continue;
    in_addr b{};
    b.s_addr = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr |
               ~reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr;
    std::string t = text4(b);
    // Two interfaces on one subnet give the same address, which must get the query only once per
    // send.
    if (!t.empty() && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(std::move(t));
  }
  freeifaddrs(list);
  return out;
}

// Runs one query window and blocks until it ends. Setup failures and a first send that reaches no
// target all end in kNoBroadcast; a socket that breaks later gives readError instead. The report
// callback runs on the calling thread.
Result<> alpacaRound(const core::Context& ctx, core::Duration window, const ReportAddress& report,
                     const AlpacaOptions& options) {
  core::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.fd < 0) return core::fail(kNoBroadcast);
  const int on = 1;
  if (setsockopt(sock.fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) return core::fail(kNoBroadcast);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  // The port is left at zero, so the system picks a free one, and devices answer to it.
  if (bind(sock.fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return core::fail(kNoBroadcast);
  // Wakes the reader when the search is cancelled. Shared with the cancel hook, which
  // may still be running on the cancelling thread after this round has returned.
  auto wake = std::make_shared<core::UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake->fd < 0) return core::fail(kNoBroadcast);

  std::vector<sockaddr_in> targets;
  for (const auto& t : options.targets ? options.targets() : BroadcastTargets()) {
    auto a = parse4(t);
    // A target that is not an IPv4 address is skipped rather than failing the round.
    if (!a) continue;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(options.port);
    to.sin_addr = *a;
    targets.push_back(to);
  }
  // Counts the targets that took the whole query. One is enough to go on, since an interface may
  // refuse while another works. The resend task calls this too, so sock and targets must outlive
  // that task and stay unchanged while it runs.
  const auto sendAll = [&sock, &targets] {
    int sent = 0;
    for (const auto& to : targets) {
      if (sendto(sock.fd, kAlpacaQuery.data(), kAlpacaQuery.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to) == static_cast<ssize_t>(kAlpacaQuery.size()))
        ++sent;
    }
    return sent;
  };
  if (sendAll() == 0) return core::fail(kNoBroadcast);

  const core::Context round = ctx.withTimeout(window);
  const auto hook = round.onCancel([wake] {
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake->fd, &one, sizeof one);
  });
  core::TaskGroup resend{"nx7-alpaca"};
  // Datagrams get lost: the query goes out twice more during the window.
  resend.spawn([&round, &sendAll, window] {
    for (int i = 0; i < 2; ++i) {
      // Sends again after about a quarter and a half of the window: at 0.5 s and 1 s for a window
      // of 2 s. Later answers still have time to arrive.
      if (!round.sleepFor(window / 4)) return;
      sendAll();
    }
  });

  const auto read = [&]() -> Result<> {
    std::set<std::string> reported;
    const auto until = round.deadline().value_or(core::Clock::now() + window);
    while (!round.done()) {
      pollfd fds[2] = {{sock.fd, POLLIN, 0}, {wake->fd, POLLIN, 0}};
      const int n = ::poll(fds, 2, pollMs(until));
      if (n < 0) {
        if (errno == EINTR) continue;
        return core::fail(readError(errno));
      }
      // A timeout or a wake-up only leads back to the loop condition, where round.done() decides
      // whether to stop.
      if (n == 0 || fds[1].revents != 0) continue;
      if (fds[0].revents & POLLNVAL) return {};
      char buf[kAlpacaAnswerLimit];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      // A datagram longer than buf is cut off, and an object without its closing brace is then
      // dropped as invalid JSON.
      const ssize_t got = recvfrom(sock.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return core::fail(readError(errno));
      }
      if (from.sin_family != AF_INET || !answersOnPort80(std::string_view(buf, static_cast<size_t>(got)))) continue;
      std::string address = text4(from.sin_addr);
      // Senders are easily faked: past the bound, new addresses are ignored.
      if (address.empty() || reported.size() >= kAlpacaRoundAddresses) continue;
      // A device answers each repeated query, so the set limits it to one report per round. A
      // later round starts with an empty set and may report the same address again.
      if (reported.insert(address).second) report(address);
    }
    return {};
  };
  auto r = read();
  // Cancelling before the join cuts short the task's sleep; otherwise an early read error would
  // still wait for the remaining resends.
  round.cancel();
  resend.join();
  return r;
}

// Runs the rounds one after another and returns the first round's result only. Cancellation before
// the first round returns success with nothing reported.
Result<> alpacaStream(const core::Context& ctx, const ReportAddress& report, const AlpacaOptions& options) {
  const auto start = core::Clock::now();
  Result<> first;
  for (size_t i = 0; i < options.rounds.size(); ++i) {
    // The offsets count from the start of the search, not from the previous round's end. With
    // rounds at 0 s and 3 s and a window of 2 s, the second waits about 1 s; a round already
    // overdue starts at once.
    const auto wait = start + options.rounds[i] - core::Clock::now();
    if (wait > core::Duration::zero() && !ctx.sleepFor(wait)) break;
    if (ctx.done()) break;
    auto r = alpacaRound(ctx, options.window, report, options);
    if (i == 0) first = std::move(r);
  }
  return first;
}

}  // namespace nx7::wifi
