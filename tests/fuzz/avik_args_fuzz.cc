// Every avik command parses its arguments through one declared spec; these are
// the shapes the command table uses (required and optional positionals, flags,
// options with values). Arguments come from sessions and scripts, never trusted.
#include <algorithm>

#include "args.h"
#include "fuzz_targets.h"

namespace fuzz {
namespace {

// Five shapes, from no positional at all (list) to a required one followed by an optional one
// (deliver).
const avik::CommandSpec kSpecs[] = {
    {"poll", "p", "", {{"id", "the perch"}}, {{"--setup", ""}, {"--once", ""}, {"--json", ""}}},
    {"deliver", "d", "", {{"target", ""}, {"sender", "", false}}, {{"--deferred", ""}}},
    {"stop", "s", "", {{"id", "", false}}, {{"--all", ""}}},
    {"session-resume", "r", "", {}, {}, {{"--session", ""}}},
    {"list", "l", "", {}, {{"--all", ""}, {"--verbose", ""}}},
};

}  // namespace

void FuzzAvikArgs(std::string_view input) {
  if (input.empty()) return;
  // The first byte picks the spec and the rest becomes the arguments: 'a' is 97, and 97 % 5 = 2
  // selects stop. The unsigned cast keeps bytes above 127 from giving a negative index.
  const avik::CommandSpec& spec = kSpecs[static_cast<unsigned char>(input[0]) % std::size(kSpecs)];
  std::vector<std::string> args = SplitArgs(input.substr(1));
  avik::ParseOutcome outcome;
  try {
    outcome = avik::ParseArgs(spec, args);
  } catch (const std::exception& e) {
    Require(false, "argument parsing never throws", e.what());
  }
  auto has = [&](std::string_view word) { return std::find(args.begin(), args.end(), word) != args.end(); };
  // An exit code means that parsing ended early, so the parsed arguments are not examined. Status
  // 0 is accepted only when a help word was among them.
  if (outcome.exit_code) {
    Require(*outcome.exit_code == 2 || (*outcome.exit_code == 0 && (has("--help") || has("-h"))),
            "parsing ends with 2, or 0 for help");
    return;
  }
  for (const avik::PositionalSpec& p : spec.positionals) {
    std::optional<std::string> value = outcome.args.Get(p.name);
    if (p.required) Require(value.has_value(), "a required positional is there", p.name);
    if (value) {
      // A substring is enough, so a value that the parser cut out of a longer argument also
      // counts.
      Require(std::any_of(args.begin(), args.end(),
                          [&](const std::string& arg) { return arg.find(*value) != std::string::npos; }),
              "a positional's value was on the command line", p.name);
    }
  }
  for (const avik::FlagSpec& f : spec.flags) {
    // Keeps the parser from reporting a flag that is not on the command line.
    if (outcome.args.Has(f.name)) Require(has(f.name), "a flag set was given", f.name);
  }
}

}  // namespace fuzz
