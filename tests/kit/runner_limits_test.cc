// What the runner says of the machine's limits is measured against what the run
// will actually do at once.

#include <gtest/gtest.h>

#include "run_table_test_support.h"

namespace testkit {
namespace {

void Passes() {}

TEST(RunnerLimitsTest, DescriptorNoteComparesWithTheCasesThatRunAtOnce) {
  const CaseRecord cases[] = {{"a", &Passes, "f", 1}, {"b", &Passes, "f", 2}, {"c", &Passes, "f", 3}};
  // No limit takes 16 descriptors for each of 4294967295 cases; three need 48.
  const TableRun o = RunTableWith({"--test-threads", "4294967295"}, cases);
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_FALSE(Contains(o.err, "RLIMIT_NOFILE")) << o.err;
  EXPECT_EQ(LinesOf(o.out).back(), "result: 3 passed, 0 failed");
}

}  // namespace
}  // namespace testkit
