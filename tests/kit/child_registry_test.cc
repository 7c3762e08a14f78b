#include "child_registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "cgroup.h"
#include "child_process.h"

namespace testkit {
namespace {

using namespace std::chrono_literals;

// A case paused (Ctrl-Z) just after its tool ended, while what the tool left still
// held its output: the holder was stopped too, so the pause is no time it had to
// let go in. Without cgroups the holder is stopped by signal; with them, frozen.
TEST(ChildRegistryTest, PauseDoesNotCountTowardTheLeakTimeout) {
  std::string why_not;
  const std::optional<std::filesystem::path> parent = UsableCgroupParent(why_not);
  for (bool cgroup : {false, true}) {
    SCOPED_TRACE(cgroup ? "frozen in its cgroup" : "stopped by signal");
    if (cgroup && !parent) {
      std::cerr << "skipped with a cgroup: " << why_not << '\n';
      continue;
    }
    ChildRegistry registry(1s, cgroup ? parent : std::nullopt);
    std::thread pauser([&registry] {
      std::this_thread::sleep_for(100ms);
      registry.Pause(true);
      std::this_thread::sleep_for(2s);
      registry.Pause(false);
    });
    RunResult r;
    {
      ChildRegistry::Scope scope(registry);
      r = testkit::Run(Command{"/bin/sh", {"-c", "(sleep 0.6; echo held) & echo gone"}, {}, {}});
    }
    pauser.join();
    EXPECT_EQ(r.out, "gone\nheld\n");
    EXPECT_EQ(registry.KillLeftovers(), std::vector<std::string>{});
    EXPECT_GE(registry.PausedSoFar(), 2s);
  }
}

}  // namespace
}  // namespace testkit
