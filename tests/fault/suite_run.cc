#include "suite_run.h"

#include <filesystem>

#include "leftovers.h"
#include "temp_dir.h"

namespace suite_probe {

SuiteRun RunSuite(const std::string& suite, std::vector<std::string> args,
                  const std::vector<std::pair<std::string, std::string>>& env) {
  testkit::TempDir scratch = testkit::TempDir::Create("suite_probe-");
  const std::filesystem::path tmpdir = scratch.path() / "tmp";
  const std::filesystem::path report = scratch.path() / "report.xml";
  std::filesystem::create_directory(tmpdir);

  testkit::Command cmd;
  cmd.program = suite;
  cmd.args = std::move(args);
  cmd.Arg("--junit").Arg(report.string());
  cmd.Env("TMPDIR", tmpdir.string());
  for (const auto& [name, value] : env) {
    if (value.empty()) {
      cmd.Unset(name);
    } else {
      cmd.Env(name, value);
    }
  }

  SuiteRun run;
  run.result = testkit::Run(cmd);
  if (std::filesystem::exists(report)) run.verdicts = ReadJunitVerdicts(report);
  run.left_in_tmpdir = EntriesOf(tmpdir);
  run.stray_processes = ProcessesWithEnvEntry("TMPDIR=" + tmpdir.string());
  return run;
}

std::string Describe(const SuiteRun& run) {
  return "suite ended with " + run.result.status.Describe() + "\n--- stdout\n" + run.result.out +
         "\n--- stderr\n" + run.result.err;
}

}  // namespace suite_probe
