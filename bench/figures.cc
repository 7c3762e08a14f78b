// figures: measures every figure of the benchmark table and prints it.
//   figures [--only 1,3,...] [--rounds N] [--avik PATH]
// --avik measures another build of avik (the suite stays bound to its own).
// Run through bench/run, which builds the Release tree first.

#include "figures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string_view>

namespace bench {

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Works on its own copy, so the caller's order survives the sort. An even count averages the two
// middle values: {1, 2, 3, 10} gives 2.5. No values give NAN, which fails a <= comparison with a
// target.
double Median(std::vector<double> values) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  // Ranks count from 1: 500 values at 0.99 give rank 495, index 494. The clamp keeps a fraction of
  // 0 at rank 1, since rank 0 would wrap around when 1 is subtracted.
  size_t rank = static_cast<size_t>(std::ceil(fraction * static_cast<double>(values.size())));
  return values[std::clamp<size_t>(rank, 1, values.size()) - 1];
}

std::string Fixed(double value, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, value);
  return buf;
}

std::string FormatSeconds(double seconds) {
  if (seconds >= 1) return Fixed(seconds, 3) + " s";
  double ms = seconds * 1e3;
  // Fewer decimals as the value grows: 0.25 s prints as 250 ms, 0.0123 s as 12.3 ms, 0.0005 s as
  // 0.500 ms.
  return Fixed(ms, ms >= 100 ? 0 : ms >= 10 ? 1 : ms >= 1 ? 2 : 3) + " ms";
}

std::string AtMost(std::string_view bound) {
  return "<= " + std::string(bound);
}

// env_ is built from dir_.path(), so dir_ must stay declared before env_ in the class: members are
// initialised in declaration order.
AvikHome::AvikHome(const Setup& setup)
    : avik_(setup.avik),
      dir_(testkit::TempDir::Create("avik-bench")),
      env_({{"HOME", dir_.path().string()},
            {"USERPROFILE", dir_.path().string()},
            {"QVT_HOME", (dir_.path() / ".qvt").string()}}) {}

std::vector<std::string> AvikHome::Argv(std::vector<std::string> args) const {
  args.insert(args.begin(), avik_);
  return args;
}

Outcome AvikHome::Run(std::vector<std::string> args, std::string_view input) {
  std::vector<std::string> argv = Argv(std::move(args));
  Outcome outcome = SpawnAndWait(argv, env(), input);
  // Fail throws, so callers may use the outcome without checking its status; the error carries the
  // full command line and avik's stderr.
  if (!outcome.success()) {
    std::string line;
    for (const std::string& a : argv) line += " " + a;
    Fail("avik failed:" + line + "\n" + outcome.err);
  }
  return outcome;
}

namespace {

void PrintTable(const std::vector<Row>& rows) {
  // The starting widths are the lengths of the headings; longer cells widen their column.
  size_t what = 6, measured = 8, target = 6;
  for (const Row& r : rows) {
    what = std::max(what, r.what.size());
    measured = std::max(measured, r.measured.size());
    target = std::max(target, r.target.size());
  }
  auto line = [&](std::string_view fig, std::string_view w, std::string_view m, std::string_view t,
                  std::string_view met) {
    // A string_view need not end in NUL, so each cell passes its length as the precision, which
    // printf takes as an int.
    std::printf("%-3.*s %-*.*s  %-*.*s  %-*.*s  %.*s\n", int(fig.size()), fig.data(), int(what),
                int(w.size()), w.data(), int(measured), int(m.size()), m.data(), int(target),
                int(t.size()), t.data(), int(met.size()), met.data());
  };
  line("#", "figure", "measured", "target", "met");
  for (const Row& r : rows) {
    line(r.figure, r.what, r.measured, r.target.empty() ? "-" : r.target,
         r.met ? (*r.met ? "yes" : "NO") : "-");
  }
}

std::set<int> ParseOnly(std::string_view list) {
  std::set<int> only;
  std::stringstream in{std::string(list)};
  for (std::string item; std::getline(in, item, ',');) only.insert(std::stoi(item));
  return only;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  using namespace bench;
  Setup setup{AVIK_BINARY, SUITE_BINARY, DURABLE_FLOOR};
  std::set<int> only;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--only" && i + 1 < argc) {
      only = ParseOnly(argv[++i]);
    } else if (arg == "--avik" && i + 1 < argc) {
      setup.avik = argv[++i];
    } else if (arg == "--rounds" && i + 1 < argc) {
      // atoi turns text that is no number into 0; the floor of 1 leaves every median at least one
      // round.
      setup.rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--only 1,2,...] [--rounds N] [--avik PATH]\n", argv[0]);
      return 2;
    }
  }
  using Figure = std::vector<Row> (*)(const Setup&);
  // Growth goes last: it writes and removes tens of thousands of files, and the
  // file system is still busy with them for a while after.
  const std::vector<std::pair<int, Figure>> figures = {
      {1, SuiteFigures}, {2, HarnessFigures}, {3, CommandFigures}, {4, WakeFigures},
      {6, IdleFigures},  {7, MemoryFigures},  {5, GrowthFigures}};
  std::vector<Row> rows;
  try {
    for (const auto& [number, figure] : figures) {
      // An empty set means no --only was given, and everything runs.
      if (!only.empty() && !only.count(number)) continue;
      std::fprintf(stderr, "figures: measuring %d...\n", number);
      std::vector<Row> more = figure(setup);
      rows.insert(rows.end(), more.begin(), more.end());
    }
  } catch (const std::exception& e) {
    // Rows of the figures finished before the error are still shown, in measuring order; the
    // failing figure's own rows are lost.
    PrintTable(rows);
    std::fprintf(stderr, "figures: %s\n", e.what());
    return 1;
  }
  // Puts figure 5, measured last, back before 6, and moves the suite's memory row, numbered 6,
  // down to the idle rows. Stability keeps the order within a figure. The comparison is by text,
  // so it holds for single digits only: "10" would sort before "2".
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Row& a, const Row& b) { return a.figure < b.figure; });
  PrintTable(rows);
  return 0;
}
