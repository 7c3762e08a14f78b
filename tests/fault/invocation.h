#pragma once
// What the fault-injecting stand-in was asked to do, and in which sandbox home.
// No errors: a missing argument reads as an empty text.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace avik_fault {

struct Invocation {
  // The arguments after the program name, in order.
  std::vector<std::string> args;

  static Invocation FromArgv(int argc, char** argv);

  // The first argument, the tool's command ("" without one).
  std::string_view Command() const;
  bool Has(std::string_view arg) const;
  // The i-th argument after the command that is not an option ("" when absent).
  std::string Positional(std::size_t i) const;
  // The arguments with every `arg` removed, or with `arg` added last.
  std::vector<std::string> Without(std::string_view arg) const;
  std::vector<std::string> With(std::string arg) const;
};

// The sandbox home the suite bound this run to ($HOME).
std::filesystem::path HomeDir();
// Where the tool keeps its perches: $QVT_HOME/avikery, or $HOME/.qvt/avikery.
std::filesystem::path PerchRoot();

}  // namespace avik_fault
