// A report that cannot be written once the cases have run fails the run in every
// output still being written then: the last JSON event, the closing lines, the
// exit status.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "run_table_test_support.h"
#include "temp_dir.h"

namespace testkit {
namespace {

namespace fs = std::filesystem;

// Where the report goes; the case takes its folder away, so the report written
// after the cases has nowhere to go.
fs::path report_folder;

void RemovesTheReportFolder() { fs::remove_all(report_folder); }

const CaseRecord kCase[] = {{"a_removes_the_report_folder", &RemovesTheReportFolder, "f.cpp", 1}};

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(RunSessionTest, ReportThatCannotBeWrittenAfterTheRunIsNamedInEveryOutput) {
  TempDir dir = TempDir::CreateOwned("kit-run-session-");
  report_folder = dir.path() / "reports";
  const std::string report = (report_folder / "report.xml").string();
  const std::string error = "cannot write JUnit report to " + report;
  for (const char* format : {"pretty", "json", "terse"}) {
    SCOPED_TRACE(format);
    fs::create_directory(report_folder);
    const TableRun o = RunTableWith({"--junit", report, "--format", format}, kCase);
    EXPECT_EQ(o.status, 3) << o.out << o.err;
    // Told once on stderr, whatever the format.
    EXPECT_EQ(Occurrences(o.err, "error: " + error), 1u) << o.err;
    const std::vector<std::string> lines = LinesOf(o.out);
    ASSERT_FALSE(lines.empty());
    if (std::string_view(format) == "json") {
      const nlohmann::json end = nlohmann::json::parse(lines.back());
      EXPECT_EQ(end["type"], "suite");
      EXPECT_EQ(end["event"], "failed") << lines.back();
      ASSERT_EQ(end["run_failed"].size(), 1u) << lines.back();
      EXPECT_TRUE(Contains(end["run_failed"][0].get<std::string>(), error)) << lines.back();
    } else {
      EXPECT_EQ(lines.back(), "result: 1 passed, 0 failed, run failed: report not written")
          << o.out;
      EXPECT_TRUE(Contains(o.out, "\n" + error)) << o.out;
    }
  }
}

}  // namespace
}  // namespace testkit
