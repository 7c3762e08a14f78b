#include "cgroup.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>

#include "temp_dir.h"

namespace testkit {
namespace {

// A cgroup made but not opened (out of descriptors) is not left behind. Any folder
// stands for the parent: making and opening a cgroup are a mkdir and an open.
TEST(CaseCgroupTest, OneThatCannotBeOpenedIsRemovedAgain) {
  TempDir parent = TempDir::CreateOwned("kit-cgroup-");
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit tight = before;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  const bool made = CaseCgroup::Create(parent.path()).has_value();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  EXPECT_FALSE(made);
  EXPECT_TRUE(std::filesystem::is_empty(parent.path()));
}

}  // namespace
}  // namespace testkit
