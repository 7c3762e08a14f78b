// A case running when a stop comes passes only if the stop cut none of its tool
// runs short: one whose run was killed did not finish, whatever it made of the
// run's error (a clean-up step that discards it, say).

#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "run_error.h"
#include "run_table_test_support.h"

namespace testkit {
namespace {

StopRequest* g_stop = nullptr;

Command Sleep() { return Command{"/bin/sleep", {"60"}, {}, {}}; }

void KilledWhileItRan() {
  Child child = Spawn(Sleep());
  g_stop->Request(SIGINT);
  try {
    std::move(child).Collect();
  } catch (const RunError&) {
  }
}

void KilledAtItsStart() {
  g_stop->Request(SIGINT);
  try {
    Run(Sleep());
  } catch (const RunError&) {
  }
}

void EndedBeforeTheStop() {
  Run(Command{"/bin/true", {}, {}, {}});
  g_stop->Request(SIGINT);
}

TEST(CasePoolStopTest, CaseWhoseRunTheStopKilledIsInterruptedNotPassed) {
  const struct {
    const char* name;
    void (*function)();
    const char* event;
  } rows[] = {
      {"a run killed while it ran, its error discarded", &KilledWhileItRan, "failed"},
      {"a run killed at its start, its error discarded", &KilledAtItsStart, "failed"},
      {"every run ended before the stop", &EndedBeforeTheStop, "ok"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    StopRequest stop;
    g_stop = &stop;
    const CaseRecord cases[] = {{"c", row.function, "f.cpp", 1}};
    const TableRun o = RunTableWith({"--format", "json"}, cases, {.stop = &stop});
    EXPECT_EQ(o.status, 128 + SIGINT) << o.out << o.err;
    nlohmann::json end;
    for (const std::string& line : LinesOf(o.out)) {
      const nlohmann::json event = nlohmann::json::parse(line);
      if (event["type"] == "test" && event["event"] != "started") end = event;
    }
    ASSERT_FALSE(end.is_null()) << o.out;
    EXPECT_EQ(end["event"], row.event) << o.out;
    if (std::string_view(row.event) == "failed") {
      EXPECT_EQ(end["interrupted"], true) << o.out;
      EXPECT_TRUE(Contains(end.value("stdout", ""), "interrupted by SIGINT")) << o.out;
    }
  }
}

}  // namespace
}  // namespace testkit
