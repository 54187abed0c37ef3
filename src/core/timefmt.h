#pragma once
// Local-time texts used in logs, events and file names.
#include <chrono>
#include <string>

namespace nx7::core {

using SysTime = std::chrono::system_clock::time_point;

// "2026-12-15 09:05:03.120" (activity log lines).
std::string logStamp(SysTime t = std::chrono::system_clock::now());
// "09:05:03.120" (LogLine.Time).
std::string clockStamp(SysTime t = std::chrono::system_clock::now());
// "20261215-090503" (default file names).
std::string fileStamp(SysTime t = std::chrono::system_clock::now());
// "2026-12-15" (daily log file names).
std::string dateStamp(SysTime t = std::chrono::system_clock::now());
// RFC 3339, local, fractional seconds without trailing zeros, with offset.
std::string rfc3339(SysTime t = std::chrono::system_clock::now());
// RFC 3339 in UTC to the second: "2026-12-14T13:05:09Z".
std::string utcStamp(SysTime t = std::chrono::system_clock::now());
// A duration as a short text such as "1.5s", "250ms", "2m0s".
std::string durationText(std::chrono::nanoseconds d);

}  // namespace nx7::core
