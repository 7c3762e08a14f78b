/*
 * Checks the reading of cpu.max texts against a table, and the final processor count against this
 * process's own affinity mask.
 */
#include "available_cpus.h"

#include <gtest/gtest.h>
#include <sched.h>

namespace testkit {
namespace {

TEST(AvailableCpusTest, CpuMaxQuotaRoundsUpAndNoLimitIsNone) {
  const struct {
    const char* text;
    std::optional<unsigned> cpus;
  } cases[] = {
      {"max 100000\n", std::nullopt}, {"100000 100000\n", 1u},    {"150000 100000", 2u},
      {"50000 100000\n", 1u},         {"400000 100000\n", 4u},    {"", std::nullopt},
      {"garbage", std::nullopt},      {"0 100000", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(CpuMaxLimit(c.text), c.cpus) << '"' << c.text << '"';
}

// A cgroup quota may lower the count below the mask, so the test checks bounds and not equality.
TEST(AvailableCpusTest, NeverMoreThanTheAffinityAllows) {
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  const unsigned cpus = AvailableCpus();
  EXPECT_GE(cpus, 1u);
  EXPECT_LE(cpus, static_cast<unsigned>(CPU_COUNT(&set)));
}

}  // namespace
}  // namespace testkit
