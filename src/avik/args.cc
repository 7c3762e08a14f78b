/*
 * Builds a CLI11 parser from a command's spec, runs it once and copies out what was given.
 * UnknownOption looks through the words first, so that a mistyped option is named in the error;
 * CLI11 then parses into variables that live only as long as the call. Help and errors are printed
 * here and come back as an exit code with no arguments set.
 */
#include "args.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <deque>
#include <string_view>

#include "avik_error.h"
#include "avik_paths.h"
#include "output.h"

namespace avik {

std::optional<std::string> ParsedArgs::Get(const std::string& name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

namespace {

bool TakesValue(const CommandSpec& spec, std::string_view arg) {
  for (const OptionSpec& o : spec.options) {
    if (arg == o.name) return true;
  }
  return false;
}

bool IsKnown(const CommandSpec& spec, std::string_view arg) {
  if (arg == "--help" || arg == "-h") return true;
  for (const FlagSpec& f : spec.flags) {
    if (arg == f.name) return true;
  }
  for (const OptionSpec& o : spec.options) {
    // The '=' is part of the comparison: with an option "--session", the word "--session=ab" is
    // known and "--sessions" is not.
    if (arg == o.name ||
        (arg.size() > o.name.size() && arg.substr(0, o.name.size() + 1) == o.name + "=")) {
      return true;
    }
  }
  return false;
}

// A dash-led word that is no option would otherwise reach CLI11 as a missing
// positional ("id is required"), which hides what was typed.
std::optional<std::string> UnknownOption(const CommandSpec& spec,
                                         const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Whatever follows "--" is positional, even when it starts with a dash.
    if (arg == "--") return std::nullopt;
    if (TakesValue(spec, arg)) {
      // Steps over the option's value, so a value that starts with a dash is not reported as an
      // unknown option.
      ++i;
      continue;
    }
    // A lone "-" is an ordinary word, hence the size test.
    if (arg.size() < 2 || arg[0] != '-' || IsKnown(spec, arg)) continue;
    std::string what = "an option";
    if (!spec.positionals.empty()) {
      const std::string& name = spec.positionals[0].name;
      // The article follows the first letter: a positional "id" gives "an id or an option",
      // "perch" gives "a perch or an option".
      what = (std::string_view("aeiou").find(name[0]) == std::string_view::npos ? "a " : "an ") +
             name + " or " + what;
    }
    return QuoteForMessage(arg) + " is not " + what;
  }
  return std::nullopt;
}

}  // namespace

ParseOutcome ParseArgs(const CommandSpec& spec, const std::vector<std::string>& args) {
  CLI::App app{spec.summary, "avik " + spec.name};
  if (!spec.details.empty()) app.footer(spec.details);
  // Deques keep the bound variables where CLI11 was told they are.
  std::deque<std::string> values;
  std::deque<int> counts;
  // Entry i here belongs to values[i]: each positional, then each option, adds one element to
  // both. The copying loop at the end relies on that order.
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
    // Being checked before the parse, an unknown option is reported even when --help is given too.
    if (std::optional<std::string> why = UnknownOption(spec, args)) {
      throw UsageError(spec.name, *why);
    }
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // CallForHelp is itself a ParseError, so its handler must stay ahead of the next one, or
    // asking for help would end as a usage error.
    PrintOut(app.help());
    outcome.exit_code = kExitOk;
    return outcome;
  } catch (const CLI::ParseError& e) {
    std::string why = e.what();
    std::replace(why.begin(), why.end(), '\n', ' ');
    // The text continues a line after "avik <command>: ", hence the small letter. The cast matters
    // because tolower is undefined for negative values other than EOF.
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    PrintErr(std::string(UsageError(spec.name, why).what()) + "\n");
    outcome.exit_code = kExitUsage;
    return outcome;
  } catch (const Error& e) {
    PrintErr(std::string(e.what()) + "\n");
    outcome.exit_code = e.exit_code();
    return outcome;
  }
  size_t i = 0;
  for (const auto& [name, option] : named) {
    // Testing the count rather than the value keeps an option given as empty apart from one not
    // given.
    if (option->count() > 0) outcome.args.Set(name, values[i]);
    ++i;
  }
  for (const auto& [name, count] : flags) {
    if (*count > 0) outcome.args.SetFlag(name);
  }
  return outcome;
}

}  // namespace avik
