// avik_faulty: the real avik with one fault injected, for proving that the suite
// catches it. AVIK_FAULT names the fault, AVIK_FAULT_ALSO optionally more (comma-
// separated), each for the invocations that those before it do not concern; an
// invocation that none concerns, or a run without AVIK_FAULT, becomes the real
// avik itself.

#include <cstdlib>
#include <exception>
#include <iostream>
#include <sstream>
#include <string>

#include "faults.h"
#include "invocation.h"
#include "modifiers.h"
#include "real_tool.h"

namespace {

// Set apart from every exit code of the tool, so a broken stand-in is never
// mistaken for a fault it was asked to inject.
constexpr int kStandInBroken = 125;

const char* Getenv(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace avik_fault;
  const Invocation inv = Invocation::FromArgv(argc, argv);
  try {
    const char* name = std::getenv("AVIK_FAULT");
    if (name == nullptr || *name == '\0') ExecReal(inv.args);
    const Fault* fault = FindFault(name);
    // A misspelt fault must not pass quietly as the sound tool.
    if (fault == nullptr) {
      std::cerr << "avik_faulty: no fault named '" << name << "'\n";
      return kStandInBroken;
    }
    // Further faults, for the runs the first leaves to the real tool, so that a
    // row can show a step that matters only to a tool broken in two ways.
    std::istringstream also(Getenv("AVIK_FAULT_ALSO"));
    for (std::string next; !fault->concerns(inv) && std::getline(also, next, ',');) {
      fault = FindFault(next);
      if (fault == nullptr) {
        std::cerr << "avik_faulty: no fault named '" << next << "'\n";
        return kStandInBroken;
      }
    }
    if (!fault->concerns(inv)) ExecReal(inv.args);
    const testkit::RunResult result = Modified(fault->inject(inv));
    Emit(1, result.out);
    Emit(2, result.err);
    EndAs(result.status);
  } catch (const std::exception& e) {
    std::cerr << "avik_faulty: " << e.what() << '\n';
    return kStandInBroken;
  }
}
