// Figures 1 to 3: the suite against its sleeps, testkit's blocking run against a
// bare spawn, and avik's one-shot commands against /bin/true.

#include <fcntl.h>
#include <unistd.h>

#include <map>

#include "child_process.h"
#include "figures.h"
#include "message_store.h"

namespace bench {
namespace {

// The fixed sleeps of the deferred-send case, the longest, and of all cases.
constexpr double kLongestCaseSleeps = 2.0;
constexpr double kAllSleeps = 2.5;
constexpr double kSuiteTarget = 1.10;
constexpr double kHarnessTarget = 1.20;
constexpr int kHarnessPairs = 200;
constexpr int kCommandCycles = 100;
constexpr double kDeliverTarget = 1.20;

double TimeOne(const std::vector<std::string>& argv, char** env, std::string_view input,
               Outcome* keep = nullptr) {
  Clock::time_point start = Clock::now();
  Outcome outcome = SpawnAndWait(argv, env, input);
  double elapsed = Seconds(Clock::now() - start);
  if (!outcome.success()) Fail(argv[0] + " failed:\n" + outcome.out + outcome.err);
  if (keep) *keep = std::move(outcome);
  return elapsed;
}

// setup and stop leave their small writes to the kernel, and the journal commit of
// the next fsync on the same file system flushes them: whichever durable writer ran
// first after them would pay for their writes. Each starts from a flushed one.
void FlushFileSystem(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) Fail("cannot open " + folder.string());
  ::syncfs(fd);
  ::close(fd);
}

Row RatioRow(std::string figure, std::string what, double ratio, std::string scale, double target) {
  return {std::move(figure), std::move(what), Fixed(ratio, 2) + " (" + scale + ")",
          AtMost(Fixed(target, 2)), ratio <= target};
}

}  // namespace

std::vector<Row> SuiteFigures(const Setup& setup) {
  Environ env;
  std::vector<double> parallel, serial, maxrss_kib;
  for (int round = 0; round < setup.rounds; ++round) {
    Outcome outcome;
    parallel.push_back(TimeOne({setup.suite}, env.get(), "", &outcome));
    maxrss_kib.push_back(static_cast<double>(outcome.usage.ru_maxrss));
    serial.push_back(TimeOne({setup.suite, "--test-threads", "1"}, env.get(), "", &outcome));
    maxrss_kib.push_back(static_cast<double>(outcome.usage.ru_maxrss));
  }
  double p = Median(parallel), s = Median(serial);
  return {
      RatioRow("1", "suite wall, default threads / 2.0 s", p / kLongestCaseSleeps, FormatSeconds(p),
               kSuiteTarget),
      {"1", "suite wall, --test-threads 1 / 2.5 s",
       Fixed(s / kAllSleeps, 2) + " (" + FormatSeconds(s) + ")", "", std::nullopt},
      {"6", "suite peak memory (maxrss, wait4)", Fixed(Median(maxrss_kib) / 1024, 1) + " MiB", "",
       std::nullopt},
  };
}

std::vector<Row> HarnessFigures(const Setup& setup) {
  const std::string input = "hello\n";
  testkit::Command command{"/bin/true", {}, {}, {}};
  command.Input(input);
  Environ env;
  const std::vector<std::string> argv = {"/bin/true"};
  std::vector<double> ratios, bare_times;
  for (int round = 0; round < setup.rounds; ++round) {
    double kit = 0, bare = 0;
    for (int pair = 0; pair < kHarnessPairs; ++pair) {
      // Which of the two goes first alternates, so neither always finds the
      // other's exit still being cleaned up.
      for (int side : {pair % 2, 1 - pair % 2}) {
        Clock::time_point start = Clock::now();
        if (side == 0) {
          testkit::RunResult r = testkit::Run(command);
          if (!r.status.success()) Fail("/bin/true failed under testkit::Run");
          kit += Seconds(Clock::now() - start);
        } else {
          TimeOne(argv, env.get(), input);
          double t = Seconds(Clock::now() - start);
          bare += t;
          bare_times.push_back(t);
        }
      }
    }
    ratios.push_back(kit / bare);
  }
  return {RatioRow("2", "testkit::Run(/bin/true) / bare spawn", Median(ratios),
                   "bare " + FormatSeconds(Median(bare_times)), kHarnessTarget)};
}

std::vector<Row> CommandFigures(const Setup& setup) {
  struct Step {
    std::string name;
    std::vector<std::string> args;
    std::string input;
    double target;  // against /bin/true; 0: information only
  };
  const std::string kMessage = "a message of a usual size\n";
  const std::vector<Step> steps = {
      {"setup", {"setup", "bench"}, "", 1.5},
      {"deliver", {"deliver", "bench", "sender"}, kMessage, 0},
      {"list", {"list"}, "", 1.5},
      {"stop", {"stop", "bench"}, "", 1.5},
  };
  // deliver's own floor: a process that stores the bytes deliver stores, durably,
  // in a folder of its own beside the perches.
  const std::string stored =
      avik::EncodeMessage({"sender", 0, avik::MessageKind::kMessage, false, kMessage});
  std::map<std::string, std::vector<double>> ratios, times;
  std::vector<double> durable_ratios;
  for (int round = 0; round < setup.rounds; ++round) {
    AvikHome home(setup);
    std::filesystem::path folder = home.path() / "durable";
    std::filesystem::create_directories(folder / "tmp");
    std::filesystem::create_directories(folder / "inbox");
    const std::vector<std::string> floor = {"/bin/true"};
    const std::vector<std::string> durable = {setup.durable_floor, folder.string()};
    std::map<std::string, double> command_sum, floor_sum;
    double durable_sum = 0, deliver_sum = 0;
    for (int cycle = 0; cycle < kCommandCycles; ++cycle) {
      for (const Step& step : steps) {
        // deliver's floor joins the pair; who goes first turns with the cycle,
        // so none always follows another's exit or flush.
        bool durable_too = step.name == "deliver";
        int sides = durable_too ? 3 : 2;
        double floor_time = 0, command_time = 0, durable_time = 0;
        for (int k = 0; k < sides; ++k) {
          int side = (cycle + k) % sides;
          if (durable_too) FlushFileSystem(home.path());
          if (side == 0) {
            floor_time = TimeOne(floor, home.env(), step.input);
          } else if (side == 1) {
            command_time = TimeOne(home.Argv(step.args), home.env(), step.input);
          } else {
            durable_time = TimeOne(durable, home.env(), stored);
          }
        }
        floor_sum[step.name] += floor_time;
        command_sum[step.name] += command_time;
        times[step.name].push_back(command_time);
        times["true"].push_back(floor_time);
        if (!durable_too) continue;
        durable_sum += durable_time;
        deliver_sum += command_time;
        times["durable"].push_back(durable_time);
      }
    }
    for (const Step& step : steps) {
      ratios[step.name].push_back(command_sum[step.name] / floor_sum[step.name]);
    }
    durable_ratios.push_back(deliver_sum / durable_sum);
  }
  std::vector<Row> rows;
  for (const Step& step : steps) {
    std::string what = "avik " + step.name + " / /bin/true";
    double ratio = Median(ratios[step.name]);
    std::string scale = FormatSeconds(Median(times[step.name]));
    if (step.target > 0) {
      rows.push_back(RatioRow("3", what, ratio, scale, step.target));
    } else {
      rows.push_back({"3", what, Fixed(ratio, 2) + " (" + scale + ")", "", std::nullopt});
    }
  }
  rows.push_back(RatioRow("3", "avik deliver / durable-write floor", Median(durable_ratios),
                          "floor " + FormatSeconds(Median(times["durable"])), kDeliverTarget));
  rows.push_back({"3", "/bin/true spawned the same way", FormatSeconds(Median(times["true"])), "",
                  std::nullopt});
  return rows;
}

}  // namespace bench
