/*
 * Formats points in time and durations as text. The local-time stamps share split(), which breaks
 * a time into calendar fields plus the fraction of its second; utcStamp goes through gmtime_r
 * instead, and durationText works on the nanosecond count alone. The functions keep no state, and
 * milliseconds in stamps are cut, not rounded.
 */
#include "core/timefmt.h"

#include <ctime>

#include <fmt/format.h>

namespace nx7::core {

namespace {

struct Parts {
  std::tm tm{};
  long ms = 0;
  long ns = 0;
};

Parts split(SysTime t) {
  Parts p;
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  // The cast rounds toward zero, so a time before 1970 can land after t. For -1.5 s it gives -1,
  // the step back gives -2, and the fraction is a positive 0.5 s.
  if (secs > t) secs -= std::chrono::seconds(1);
  auto frac = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  p.ns = static_cast<long>(frac);
  p.ms = p.ns / 1000000;
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  localtime_r(&tt, &p.tm);
  return p;
}

}  // namespace

std::string logStamp(SysTime t) {
  auto p = split(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", p.tm.tm_year + 1900, p.tm.tm_mon + 1, p.tm.tm_mday,
                     p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec, p.ms);
}

std::string clockStamp(SysTime t) {
  auto p = split(t);
  return fmt::format("{:02}:{:02}:{:02}.{:03}", p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec, p.ms);
}

std::string fileStamp(SysTime t) {
  auto p = split(t);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", p.tm.tm_year + 1900, p.tm.tm_mon + 1, p.tm.tm_mday,
                     p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec);
}

std::string dateStamp(SysTime t) {
  auto p = split(t);
  return fmt::format("{:04}-{:02}-{:02}", p.tm.tm_year + 1900, p.tm.tm_mon + 1, p.tm.tm_mday);
}

std::string rfc3339(SysTime t) {
  auto p = split(t);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", p.tm.tm_year + 1900, p.tm.tm_mon + 1,
                                p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec);
  if (p.ns != 0) {
    // Padding to nine digits keeps the leading zeros: 5 ms is 005000000 and ends up as ".005".
    std::string frac = fmt::format("{:09}", p.ns);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  long off = p.tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // Made positive so that the sign appears once: -12600 s gives "-03:30".
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

std::string utcStamp(SysTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::string durationText(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  auto ns = d.count();
  if (ns == 0) return "0s";
  // The decimal point stops the loop, so 250.000000000 loses its decimals but keeps its last 0.
  auto trim = [](double v) {
    std::string s = fmt::format("{:.9f}", v);
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s;
  };
  if (ns < 1000) return fmt::format("{}ns", ns);
  if (ns < 1000000) return trim(ns / 1e3) + "µs";
  if (ns < 1000000000) return trim(ns / 1e6) + "ms";
  auto totalSec = ns / 1e9;
  if (totalSec < 60) return trim(totalSec) + "s";
  // From one minute on, minutes are always written, even when 0: 3601.5 s gives "1h0m1.5s" and 120
  // s gives "2m0s".
  auto h = ns / 3600000000000LL;
  auto m = (ns / 60000000000LL) % 60;
  double s = (ns % 60000000000LL) / 1e9;
  std::string out;
  if (h > 0) out += fmt::format("{}h", h);
  out += fmt::format("{}m", m);
  return out + trim(s) + "s";
}

}  // namespace nx7::core
