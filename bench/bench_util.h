#pragma once
// What the benchmarks share: a fatal set-up error, an event sink that drops everything,
// and a console reporter that ends with the ratios of pairs of benchmarks.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/device.h"

namespace nx7::bench {

// The program's name on every message, for a run of several benchmarks.
inline const char* program = "bench";

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program, what.c_str());
  std::exit(1);
}

class NullEmitter final : public core::Emitter {
 public:
  void Device(const core::DeviceInfo&) override {}
  void Log(const core::LogLine&) override {}
  void Lost(const std::string&) override {}
  void Status(const core::Status&) override {}
};

// One ratio: label, the benchmark measured, the baseline it is divided by. Names are
// the function name, with "/" and the arguments when a benchmark has them.
struct Ratio {
  std::string label;
  std::string measured;
  std::string baseline;
};

// The console table, then each ratio of real time per iteration (the median when
// repetitions run).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(std::vector<Ratio> ratios) : ratios_(std::move(ratios)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      std::string key = r.run_name.function_name;
      if (!r.run_name.args.empty()) key += "/" + r.run_name.args;
      // Per iteration, in seconds, whatever unit the table shows.
      times_[key] = r.real_accumulated_time / static_cast<double>(r.iterations);
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    size_t width = 0;
    for (const auto& r : ratios_) width = std::max(width, r.label.size());
    for (const auto& r : ratios_) {
      if (!times_.contains(r.measured) || !times_.contains(r.baseline)) continue;
      std::printf("%-*s %.3fx\n", static_cast<int>(width), r.label.c_str(), times_[r.measured] / times_[r.baseline]);
    }
  }

 private:
  std::vector<Ratio> ratios_;
  std::map<std::string, double> times_;
};

}  // namespace nx7::bench
