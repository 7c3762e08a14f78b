// ./dev storm: randomized, seedable storms against avik and against the suite's
// runner, each checking the promises their help texts make. See README.md.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>

#include "avik_storm.h"
#include "runner_storm.h"
#include "storm_plan.h"
#include "storm_process.h"

namespace storm {
namespace {

// The command line as Parse leaves it. An optional that stays empty means the option was not
// given, which Storm and main tell apart from a given value, so a seed of 0 is a real seed.
struct Options {
  double seconds = 30;
  std::optional<uint64_t> seed;
  // Run in this order, one after the other; --target replaces the whole list with its single name.
  std::vector<std::string> targets = {"avik", "runner"};
  // When set, the count alone ends a target's loop and the time share is not consulted.
  std::optional<unsigned> rounds;
  std::optional<std::string> steps_file;
  std::set<std::string> with;
  std::set<std::string> leave_out;
  bool all_kinds = false;
  bool reduce = true;
  std::string avik;
  std::string suite;
  std::string real_avik;
  std::string out_dir = ".";
};

constexpr const char* kUsage =
    "usage: storm --avik PATH --suite PATH --real-avik PATH [options]\n"
    "  --seconds N        the whole storm's time, shared by its targets (default 30)\n"
    "  --seed S           replay a storm; round k of seed S is round 0 of seed S+k\n"
    "  --target T         avik or runner (default both)\n"
    "  --rounds N         stop after N rounds per target\n"
    "  --steps FILE       run this step list once (a printed reduction) with --target\n"
    "  --with K,K         draw these kinds too, though known faults leave them out\n"
    "  --all-kinds        draw every kind\n"
    "  --leave-out K,K    never draw these kinds\n"
    "  --no-reduce        report a failure without shortening its step list\n"
    "  --out DIR          where a failing step list is saved (default .)\n";

// Empty items are dropped and duplicates merge: "a,,b,a" gives {a, b}, and an empty text gives an
// empty set.
std::set<std::string> SplitCommas(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) out.insert(item);
  }
  return out;
}

// Returns nullopt for anything it cannot accept, and main answers that with the usage text and
// status 2. A repeated option overwrites its earlier value.
std::optional<Options> Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Advances the loop's own index, so the value taken here is not read again as an option.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    std::optional<std::string> v;
    try {
      if (arg == "--all-kinds") o.all_kinds = true;
      else if (arg == "--no-reduce") o.reduce = false;
      else if (!(v = value())) return std::nullopt;
      else if (arg == "--seconds") o.seconds = std::stod(*v);
      else if (arg == "--seed") o.seed = std::stoull(*v);
      else if (arg == "--target") o.targets = {*v};
      else if (arg == "--rounds") o.rounds = static_cast<unsigned>(std::stoul(*v));
      else if (arg == "--steps") o.steps_file = *v;
      else if (arg == "--with") o.with = SplitCommas(*v);
      else if (arg == "--leave-out") o.leave_out = SplitCommas(*v);
      else if (arg == "--avik") o.avik = *v;
      else if (arg == "--suite") o.suite = *v;
      else if (arg == "--real-avik") o.real_avik = *v;
      else if (arg == "--out") o.out_dir = *v;
      else return std::nullopt;
    } catch (const std::exception&) {
      // std::stod, std::stoull and std::stoul throw on text that is no number or is out of range;
      // that counts as a usage error.
      return std::nullopt;
    }
  }
  for (const std::string& t : o.targets) {
    if (t != "avik" && t != "runner") return std::nullopt;
  }
  // A step list belongs to one target's vocabulary, so the default pair of targets is refused with
  // --steps.
  if (o.steps_file && o.targets.size() != 1) return std::nullopt;
  // Without a count, the loop in Storm would run the same list again until its time is up.
  if (o.steps_file && !o.rounds) o.rounds = 1;
  return o;
}

// What Storm needs of a target. run returns nullopt when the round held, and it is called again
// with the same seed and other steps while a failure is reduced.
struct Target {
  std::string name;
  std::function<Steps(uint64_t)> draw;
  std::function<std::optional<Failure>(uint64_t, const Steps&)> run;
};

// The order decides conflicts: known faults first, then --with takes kinds out, then --leave-out
// adds its own. With known {a, b}, --with a,c and --leave-out c, the result is {b, c}; --leave-out
// also holds under --all-kinds.
Knobs MakeKnobs(const Options& o, const std::set<std::string>& known) {
  Knobs knobs;
  if (!o.all_kinds) knobs.left_out = known;
  for (const std::string& k : o.with) knobs.left_out.erase(k);
  knobs.left_out.insert(o.leave_out.begin(), o.leave_out.end());
  return knobs;
}

std::string Joined(const std::set<std::string>& kinds) {
  std::string text;
  for (const std::string& k : kinds) text += (text.empty() ? "" : ",") + k;
  return text.empty() ? "none" : text;
}

// 0: every invariant held; 1: one broke.
int Storm(const Options& o, const Target& target, uint64_t seed, double seconds) {
  auto start = std::chrono::steady_clock::now();
  auto deadline = start + std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
  unsigned rounds = 0;
  size_t steps_run = 0;
  while (!Interrupted()) {
    // Without --rounds, the deadline is looked at only between rounds and after the first, so even
    // a tiny time share runs one round, and a long round may overrun it.
    if (o.rounds ? rounds >= *o.rounds : (rounds > 0 && std::chrono::steady_clock::now() >= deadline)) break;
    // Seed 100 gives rounds 100, 101, 102, which is why the replay lines below print the round's
    // own seed with --rounds 1.
    uint64_t round_seed = seed + rounds;
    Steps steps;
    // With --steps and --rounds 3, the same list runs under three successive seeds.
    if (o.steps_file) {
      std::ifstream in(*o.steps_file);
      std::stringstream text;
      text << in.rdbuf();
      steps = SplitSteps(text.str());
    } else {
      steps = target.draw(round_seed);
    }
    std::optional<Failure> failure = target.run(round_seed, steps);
    ++rounds;
    steps_run += steps.size();
    // Must come before the failure is looked at: a round cut short by a signal may report a
    // failure that the signal caused.
    if (Interrupted()) break;
    if (!failure) continue;
    double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("storm: FAILED %s round %u (seed %llu) after %.1f s: %s: %s\n", target.name.c_str(),
                rounds - 1, static_cast<unsigned long long>(round_seed), after, failure->invariant.c_str(),
                failure->detail.c_str());
    std::fflush(stdout);
    if (o.reduce && !o.steps_file) {
      std::printf("storm: reducing its %zu steps...\n", steps.size());
      std::fflush(stdout);
      // Each candidate list runs under the failing round's seed, so only the steps differ between
      // tries.
      steps = Reduce(
          steps, failure->invariant, [&](const Steps& s) { return target.run(round_seed, s); },
          std::chrono::seconds(90));
    }
    // Only a reduced list needs running again for its own message; a failing round
    // may take its whole bound, which a caller's time limit must not be spent on
    // twice (a storm killed from outside leaves its round's folder behind).
    if (o.reduce && !o.steps_file) {
      // If this run passes or breaks another invariant, the first failure's message is kept.
      if (std::optional<Failure> last = target.run(round_seed, steps); last && last->invariant == failure->invariant) {
        failure = last;  // the shortest list's own message
      }
    }
    // The name depends only on target and seed, so a second failure of the same pair overwrites
    // the file.
    std::string file = o.out_dir + "/storm-" + target.name + "-" + std::to_string(round_seed) + ".steps";
    std::ofstream(file) << "# " << failure->invariant << ": " << failure->detail << "\n" << JoinSteps(steps);
    std::printf("storm: shortest step list found (%zu steps), saved as %s:\n", steps.size(), file.c_str());
    for (const std::string& s : steps) std::printf("  %s\n", s.c_str());
    std::printf("storm: replay: ./dev storm --target %s --seed %llu --rounds 1\n", target.name.c_str(),
                static_cast<unsigned long long>(round_seed));
    std::printf("storm:         ./dev storm --target %s --seed %llu --steps %s\n", target.name.c_str(),
                static_cast<unsigned long long>(round_seed), file.c_str());
    return 1;
  }
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("storm: %s: %u rounds, %zu steps in %.1f s: every invariant held\n", target.name.c_str(),
              rounds, steps_run, took);
  return 0;
}

}  // namespace
}  // namespace storm

int main(int argc, char** argv) {
  using namespace storm;
  std::optional<Options> options = Parse(argc, argv);
  if (!options) {
    std::fputs(kUsage, stderr);
    std::fprintf(stderr, "kinds (avik): %s\nkinds (runner): %s\n", AvikKinds().c_str(), RunnerKinds().c_str());
    return 2;
  }
  const Options& o = *options;
  InstallSignalHandlers();
  // A drawn seed lies below 1000000000. It is printed and flushed before any round, so that a
  // storm that dies can still be repeated.
  uint64_t seed = o.seed ? *o.seed : std::random_device{}() % 1000000000ULL;
  std::printf("storm: seed %llu\n", static_cast<unsigned long long>(seed));
  std::fflush(stdout);

  // Both configurations must outlive targets, whose lambdas hold them by reference.
  AvikStormConfig avik{o.avik, MakeKnobs(o, AvikKnownFaultKinds())};
  RunnerStormConfig runner{o.suite, o.real_avik, MakeKnobs(o, RunnerKnownFaultKinds())};
  std::vector<Target> targets;
  for (const std::string& name : o.targets) {
    if (name == "avik") {
      std::printf("storm: avik leaves out: %s\n", Joined(avik.knobs.left_out).c_str());
      if (std::string note = AvikNotes(); !note.empty()) std::printf("storm: avik: %s\n", note.c_str());
      targets.push_back({name, [&](uint64_t s) { return DrawAvikRound(s, avik.knobs); },
                         [&](uint64_t s, const Steps& steps) { return RunAvikRound(avik, s, steps); }});
    } else {
      std::printf("storm: runner leaves out: %s\n", Joined(runner.knobs.left_out).c_str());
      targets.push_back({name, [&](uint64_t s) { return DrawRunnerRound(s, runner.knobs); },
                         [&](uint64_t s, const Steps& steps) { return RunRunnerRound(runner, s, steps); }});
    }
  }
  std::fflush(stdout);
  int status = 0;
  for (const Target& target : targets) {
    try {
      // The share is fixed at the start: 30 seconds over two targets is 15 each, and time left by
      // the first is not passed on. A failing target sets status to 1 but the next one still runs.
      status |= Storm(o, target, seed, o.seconds / static_cast<double>(targets.size()));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "storm: %s: cannot run a round: %s\n", target.name.c_str(), e.what());
      // A round that cannot be set up ends the whole storm with 2, whatever status had been
      // reached.
      return 2;
    }
    if (Interrupted()) break;
  }
  // An interruption outranks a failure already found: SIGINT, number 2, would give 130 even if
  // status is 1.
  if (Interrupted()) {
    std::printf("storm: interrupted (seed %llu)\n", static_cast<unsigned long long>(seed));
    return 128 + InterruptSignal();
  }
  return status;
}
