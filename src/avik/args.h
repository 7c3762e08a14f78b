#pragma once
// Command-line parsing for one command, declared as data. Only this file's .cc
// includes CLI11, so its cost is paid once per build and only by the command
// that runs.
// Error policy: ParseArgs prints help (stdout) or the parse error (stderr) itself
// and returns the exit code to end with; it never throws.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace avik {

struct PositionalSpec {
  std::string name;
  std::string help;
  bool required = true;
};

struct FlagSpec {
  std::string name;  // "--all"
  std::string help;
};

struct OptionSpec {
  std::string name;  // "--session"
  std::string help;
};

struct CommandSpec {
  std::string name;     // "deliver"
  std::string summary;  // one line, also shown by `avik --help`
  std::string details;  // shown after the options by `avik <command> --help`
  std::vector<PositionalSpec> positionals = {};
  std::vector<FlagSpec> flags = {};
  std::vector<OptionSpec> options = {};
};

class ParsedArgs {
 public:
  // A positional or option's value, when it was given (possibly empty).
  std::optional<std::string> Get(const std::string& name) const;
  bool Has(const std::string& flag) const { return flags_.count(flag) > 0; }

  void Set(const std::string& name, std::string value) { values_[name] = std::move(value); }
  void SetFlag(const std::string& flag) { flags_.insert(flag); }

 private:
  std::map<std::string, std::string> values_;
  std::set<std::string> flags_;
};

struct ParseOutcome {
  std::optional<int> exit_code;  // set when the command must end now (help, error)
  ParsedArgs args;
};

// `args` excludes the program and command names.
ParseOutcome ParseArgs(const CommandSpec& spec, const std::vector<std::string>& args);

}  // namespace avik
