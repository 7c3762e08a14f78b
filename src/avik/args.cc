#include "args.h"

#include <CLI/CLI.hpp>
#include <deque>

#include "avik_error.h"
#include "output.h"

namespace avik {

std::optional<std::string> ParsedArgs::Get(const std::string& name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

ParseOutcome ParseArgs(const CommandSpec& spec, const std::vector<std::string>& args) {
  CLI::App app{spec.summary, "avik " + spec.name};
  if (!spec.details.empty()) app.footer(spec.details);
  // Deques keep the bound variables where CLI11 was told they are.
  std::deque<std::string> values;
  std::deque<int> counts;
  std::vector<std::pair<std::string, CLI::Option*>> named;
  for (const PositionalSpec& p : spec.positionals) {
    CLI::Option* option = app.add_option(p.name, values.emplace_back(), p.help);
    if (p.required) option->required();
    named.emplace_back(p.name, option);
  }
  for (const OptionSpec& o : spec.options) {
    named.emplace_back(o.name, app.add_option(o.name, values.emplace_back(), o.help));
  }
  std::vector<std::pair<std::string, int*>> flags;
  for (const FlagSpec& f : spec.flags) {
    app.add_flag(f.name, counts.emplace_back(0), f.help);
    flags.emplace_back(f.name, &counts.back());
  }

  // CLI11 takes the arguments last one first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  ParseOutcome outcome;
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    PrintOut(app.help());
    outcome.exit_code = kExitOk;
    return outcome;
  } catch (const CLI::ParseError& e) {
    PrintErr("avik " + spec.name + ": " + e.what() + "\nRun `avik " + spec.name +
             " --help` for its arguments.\n");
    outcome.exit_code = kExitUsage;
    return outcome;
  }
  size_t i = 0;
  for (const auto& [name, option] : named) {
    if (option->count() > 0) outcome.args.Set(name, values[i]);
    ++i;
  }
  for (const auto& [name, count] : flags) {
    if (*count > 0) outcome.args.SetFlag(name);
  }
  return outcome;
}

}  // namespace avik
