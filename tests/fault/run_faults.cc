// Faults of how a tool is run rather than of what one command prints: a run that
// fails the first time in a new home, a variable set but empty, a session id in
// the environment. Each answers differently to a run that the suite's cases give
// in another form, with another history in the home or in another environment,
// so rows can prove that the cases give exactly the runs they do.

#include <fcntl.h>
#include <sys/file.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "faults.h"
#include "fd.h"
#include "real_tool.h"
#include "run_error.h"

namespace avik_fault {
namespace {

namespace fs = std::filesystem;
using testkit::ExitStatus;
using testkit::RunResult;

// The arguments as one text, each followed by one space.
std::string FormOf(const Invocation& inv) {
  std::string form;
  for (const std::string& arg : inv.args) form += arg + ' ';
  return form;
}

// AVIK_FAULT_FORM (the arguments separated by single spaces), or "" for every run.
std::string ChosenForm() {
  const char* form = std::getenv("AVIK_FAULT_FORM");
  return form == nullptr || *form == '\0' ? std::string() : std::string(form) + ' ';
}

bool IsChosenForm(const Invocation& inv) {
  const std::string chosen = ChosenForm();
  return chosen.empty() || chosen == FormOf(inv);
}

// The record of first runs lives in the home itself, so it goes with the home,
// and a home that two cases shared would show: only one of them would meet the
// failure.
fs::path FirstRunsSeen() {
  return HomeDir() / ".avik_faulty-first-runs";
}

std::string FirstRunLine(const Invocation& inv) {
  return ChosenForm().empty() ? std::string("any") : FormOf(inv);
}

// Claims the run's line in the record, under a lock: two cases that share a home
// run at once, and a check apart from the write would let both of them be first.
bool ClaimFirstRun(const Invocation& inv) {
  const testkit::Fd fd(
      ::open(FirstRunsSeen().c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!fd.valid() || ::flock(fd.get(), LOCK_EX) != 0) {
    throw testkit::RunError("cannot lock " + FirstRunsSeen().string());
  }
  const std::string line = FirstRunLine(inv);
  std::ifstream in(FirstRunsSeen());
  for (std::string done; std::getline(in, done);) {
    if (done == line) return false;
  }
  if (!testkit::WriteAll(fd, line + '\n')) {
    throw testkit::RunError("cannot write " + FirstRunsSeen().string());
  }
  return true;
}

// Decided once, since the stand-in asks again whether its fault concerns the run;
// a process of the stand-in serves one run.
bool IsFirstRun(const Invocation& inv) {
  static const bool first = IsChosenForm(inv) && ClaimFirstRun(inv);
  return first;
}

// The first run of the chosen form in a home (of any form, without a choice)
// fails as a tool would whose parser is set up lazily and late: with its usage
// text. Later runs there are the real tool's.
RunResult FirstRunFails(const Invocation&) {
  return {ExitStatus::Exited(2), "", "Usage: avik <command> [<args>]\n"};
}

constexpr std::string_view kOwnVariables[] = {"HOME", "USERPROFILE", "QVT_HOME", "AVIK_SESSION_ID"};

// A variable set to the empty text refused, where the real tool takes it as unset.
RunResult EmptyVariableRefused(const Invocation& inv) {
  for (std::string_view name : kOwnVariables) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value != nullptr && *value == '\0') {
      return {ExitStatus::Exited(2), "",
              "avik: " + std::string(name) + " is set but empty; unset it or give a value\n"};
    }
  }
  ExecReal(inv.args);
}

bool SessionIdSet() {
  const char* value = std::getenv("AVIK_SESSION_ID");
  return value != nullptr && *value != '\0';
}

// cleanup-session of a session that holds no perch fails, where nothing to do
// should end with exit 0; without a session it is the real tool's.
RunResult CleanupOfEmptySessionFails(const Invocation& inv) {
  if (!SessionIdSet()) ExecReal(inv.args);
  RunResult r = RunReal(inv.args);
  if (r.err.starts_with("Nothing to clean up")) r.status = ExitStatus::Exited(1);
  return r;
}

constexpr Fault kFaults[] = {
    {"first_run_fails", IsFirstRun, FirstRunFails},
    {"empty_variable_refused", [](const Invocation&) { return true; }, EmptyVariableRefused},
    {"cleanup_of_empty_session_fails",
     [](const Invocation& i) { return i.Command() == "cleanup-session"; },
     CleanupOfEmptySessionFails},
};

}  // namespace

std::span<const Fault> RunFaults() {
  return kFaults;
}

}  // namespace avik_fault
