#pragma once
// A program to run and what a blocking run of it gave. Plain data, below the
// process layer, so the transcript and the spawning code can take a command
// without taking in the Child that runs it. No errors.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "exit_status.h"

namespace testkit {

struct RunResult {
  ExitStatus status;
  std::string out;
  std::string err;
};

// A program with its arguments, environment changes and optional input text.
// The environment is the caller's own with `env_changes` applied in order; a
// change without a value removes the variable. The caller's environment is
// never modified.
struct Command {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::optional<std::string>>> env_changes;
  std::optional<std::string> input;

  Command& Arg(std::string arg);
  Command& Env(std::string name, std::string value);
  Command& Unset(std::string name);
  Command& Input(std::string text);
};

}  // namespace testkit
