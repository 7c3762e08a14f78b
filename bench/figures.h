#pragma once
// The figures that bench/run prints: each figure function measures one part of
// the list and returns its rows of the table. Times are medians of several
// runs; a ratio is taken between runs made alternately in the same stretch of
// time, so load from elsewhere on the machine falls on both sides of it.
// Errors: std::runtime_error (from spawn_floor.h) when a step cannot be done.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "spawn_floor.h"
#include "temp_dir.h"

namespace bench {

struct Row {
  std::string figure;  // "1", "2", ...
  std::string what;
  std::string measured;
  std::string target;       // empty: reported for scale, no target
  std::optional<bool> met;  // nullopt without a target
};

struct Setup {
  std::string avik;           // the avik under measurement
  std::string suite;          // native_avik, bound to that avik
  std::string durable_floor;  // the durable-write floor deliver is measured against
  int rounds = 5;             // repetitions behind each median
};

std::vector<Row> SuiteFigures(const Setup& setup);    // 1, and 6's peak memory
std::vector<Row> HarnessFigures(const Setup& setup);  // 2
std::vector<Row> CommandFigures(const Setup& setup);  // 3
std::vector<Row> WakeFigures(const Setup& setup);     // 4
std::vector<Row> GrowthFigures(const Setup& setup);   // 5
std::vector<Row> IdleFigures(const Setup& setup);     // 6, the idle poll
std::vector<Row> MemoryFigures(const Setup& setup);   // 7

// Shared helpers.
using Clock = std::chrono::steady_clock;
double Seconds(Clock::duration d);
double Median(std::vector<double> values);
// The value below which `fraction` of the values lie (nearest rank).
double Percentile(std::vector<double> values, double fraction);
// "1.234 ms", "12.3 ms", "2.105 s": enough digits to compare, no more.
std::string FormatSeconds(double seconds);
std::string Fixed(double value, int digits);
// "<= 1.10" style target cells.
std::string AtMost(std::string_view bound);

// A throw-away home for avik: $HOME is a new temporary directory, $QVT_HOME its
// .qvt, as the suite sets them. Removed with everything in it when released.
class AvikHome {
 public:
  explicit AvikHome(const Setup& setup);
  const std::filesystem::path& path() const { return dir_.path(); }
  // $QVT_HOME/avikery, where the perches live.
  std::filesystem::path PerchRoot() const { return path() / ".qvt" / "avikery"; }
  char** env() { return env_.get(); }
  // avik followed by `args`.
  std::vector<std::string> Argv(std::vector<std::string> args) const;
  // Runs avik to its end; a failing run is an error.
  Outcome Run(std::vector<std::string> args, std::string_view input = "");

 private:
  std::string avik_;
  testkit::TempDir dir_;
  Environ env_;
};

}  // namespace bench
