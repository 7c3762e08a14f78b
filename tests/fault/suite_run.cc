/*
 * Builds the command for a suite binary, runs it in a scratch folder and gathers what can be seen
 * from outside into one SuiteRun. RunSuite takes its command from SuiteCommand, adds the report
 * path and TMPDIR, and puts a wrapper in front if given. The report and the leftovers are read
 * once the run has returned.
 */
#include "suite_run.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "leftovers.h"
#include "temp_dir.h"

namespace suite_probe {

testkit::Command SuiteCommand(const std::string& suite, std::vector<std::string> args,
                              const std::vector<std::pair<std::string, std::string>>& env) {
  testkit::Command cmd;
  cmd.program = suite;
  cmd.args = std::move(args);
  // The suite speaks the sharding and report protocols of test runners, so what
  // this test inherited from its own runner must not reach it unasked.
  for (const char* inherited :
       {"GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX", "GTEST_SHARD_STATUS_FILE", "TEST_TOTAL_SHARDS",
        "TEST_SHARD_INDEX", "TEST_SHARD_STATUS_FILE", "XML_OUTPUT_FILE", "AVIK_FAULT",
        "AVIK_FAULT_ALSO", "AVIK_FAULT_FORM", "AVIK_SESSION_ID"}) {
    cmd.Unset(inherited);
  }
  // Applied after the removals, so a caller can deliberately hand back a variable from the list
  // above.
  for (const auto& [name, value] : env) {
    if (value.empty()) {
      cmd.Unset(name);
    } else {
      cmd.Env(name, value);
    }
  }
  return cmd;
}

SuiteRun RunSuite(const std::string& suite, std::vector<std::string> args,
                  const std::vector<std::pair<std::string, std::string>>& env,
                  const std::vector<std::string>& wrapper) {
  // Owned, so a later run sweeps the folder of a matrix killed at its time limit.
  testkit::TempDir scratch = testkit::TempDir::CreateOwned("suite_probe-");
  const std::filesystem::path tmpdir = scratch.path() / "tmp";
  // Beside tmp, not inside it, so the report is not counted among the run's leftovers.
  const std::filesystem::path report = scratch.path() / "report.xml";
  std::filesystem::create_directory(tmpdir);

  testkit::Command cmd = SuiteCommand(suite, std::move(args), env);
  cmd.Arg("--junit").Arg(report.string());
  cmd.Env("TMPDIR", tmpdir.string());
  if (!wrapper.empty()) {
    // Each insert goes to the front, so the suite goes in before the wrapper's arguments: wrapper
    // {w, -a} around suite S with argument x runs w -a S x --junit and the report path.
    cmd.args.insert(cmd.args.begin(), cmd.program);
    cmd.args.insert(cmd.args.begin(), wrapper.begin() + 1, wrapper.end());
    cmd.program = wrapper.front();
  }

  SuiteRun run;
  run.result = testkit::Run(cmd);
  if (std::filesystem::exists(report)) {
    run.verdicts = ReadJunitVerdicts(report);
    std::ifstream in(report, std::ios::binary);
    run.report_text.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Read while scratch is still in scope, since tmpdir lies inside its folder.
  run.left_in_tmpdir = EntriesOf(tmpdir);
  run.stray_processes = ProcessesWithEnvEntry("TMPDIR=" + tmpdir.string());
  return run;
}

// Leaves out verdicts and leftovers, so a test about those must print them itself.
std::string Describe(const SuiteRun& run) {
  return "suite ended with " + run.result.status.Describe() + "\n--- stdout\n" + run.result.out +
         "\n--- stderr\n" + run.result.err;
}

}  // namespace suite_probe
