// A main for Google Benchmark programs that, after the usual report, prints
// each speed target with the figure measured in the same run, the ratio of
// figure to target and whether it was met.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace qf::bench {

struct Target {
  std::string run;      // benchmark name as reported, e.g. "BM_SessionSeal/64"
  std::string what;     // the target as people say it
  double limit = 0;     // the target figure
  bool at_most = true;  // true: time per iteration in ns must not exceed it
  std::string counter;  // when set, this counter is the figure instead of the time
  // When set, the target is `limit` times this run's figure (a ratio target).
  std::string relative_to;
};

class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, Run> runs;
  void ReportRuns(const std::vector<Run>& report) override {
    for (const auto& r : report) runs[r.benchmark_name()] = r;
    ConsoleReporter::ReportRuns(report);
  }
};

inline double figure_of(const benchmark::BenchmarkReporter::Run& r, const Target& t) {
  if (!t.counter.empty()) {
    auto it = r.counters.find(t.counter);
    return it == r.counters.end() ? 0 : double(it->second);
  }
  return r.GetAdjustedRealTime() * benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
         benchmark::GetTimeUnitMultiplier(r.time_unit);
}

inline void print_targets(const CollectingReporter& rep, const std::vector<Target>& targets) {
  std::printf("\n%-50s %14s %14s %8s  %s\n", "target", "figure", "target", "ratio", "met");
  for (const auto& t : targets) {
    auto it = rep.runs.find(t.run);
    if (it == rep.runs.end()) {
      std::printf("%-50s %14s %14.1f %8s  not run\n", t.what.c_str(), "-", t.limit, "-");
      continue;
    }
    const double f = figure_of(it->second, t);
    double limit = t.limit;
    if (!t.relative_to.empty()) {
      auto base = rep.runs.find(t.relative_to);
      limit = base == rep.runs.end() ? 0 : t.limit * figure_of(base->second, t);
    }
    const bool met = t.at_most ? f <= limit : f >= limit;
    std::printf("%-50s %14.1f %14.1f %8.2f  %s\n", t.what.c_str(), f, limit, limit > 0 ? f / limit : 0.0,
                met ? "yes" : "NO");
  }
}

inline int run_with_targets(int argc, char** argv, const std::vector<Target>& targets) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  CollectingReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  print_targets(rep, targets);
  return 0;
}

}  // namespace qf::bench
