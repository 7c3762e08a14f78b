#pragma once
// RunCases() with its surroundings passed in, so tests can run a case table against
// their own streams and environment.

#include <chrono>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "containment.h"
#include "case_record.h"
#include "interruption.h"
#include "job_control.h"
#include "output_writer.h"
#include "selection.h"

namespace testkit {

struct RunnerIo {
  OutputWriter::Sink out;  // the report, the listing, --help
  OutputWriter::Sink err;  // usage and setup errors, warnings
  bool colour = false;     // the report goes to a terminal: colour under --color auto
  EnvLookup getenv;        // sharding, XML_OUTPUT_FILE and colour
  std::chrono::milliseconds notice_interval{60000};
  StopRequest* stop = nullptr;  // a request stops the run; the exit status is then 128 + signal
  std::filesystem::path rerun_record = {};  // where --rerun-failed looks; empty: none kept
  // How the cases' processes are held; nullptr: their process groups alone.
  const Containment* containment = nullptr;
  // Set when `out` is a terminal: how wide it is now. Pretty output with colour
  // then takes the terminal's face, with a live status line (where $TERM can
  // take one); plain lines otherwise.
  std::function<unsigned()> terminal_width = {};
  // How much output may wait for a slow reader before the cases' reporting waits too.
  size_t output_limit = OutputWriter::kDefaultLimit;
  // Whether this process is in the terminal's foreground now: the live line is
  // drawn only then. Empty: always.
  std::function<bool()> in_foreground = {};
  // Paused while the run is stopped for job control (Ctrl-Z); nullptr: never.
  JobControl* job_control = nullptr;
};

// `args` is the whole command line, the program name first.
int RunCasesWith(std::span<const std::string> args, std::span<const CaseRecord> cases,
                 const RunnerIo& io);

}  // namespace testkit
