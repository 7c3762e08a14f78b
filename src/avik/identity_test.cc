/*
 * Tests ResolveSelf against a temporary home in which perch records and LIVE_AGENT_IDS.json are
 * planted. Each test seeds records, then calls Resolve, which folds success and failure into one
 * string so that both can be compared the same way. The cases follow the order of precedence:
 * explicit id, session, last_used.
 */
#include "identity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "avik_error.h"
#include "test_home.h"

namespace avik {
namespace {

class IdentityTest : public ::testing::Test {
 protected:
  // Runs a resolution and returns the id, or "error: <message>".
  std::string Resolve(const Environment& env, std::optional<std::string> explicit_id = {},
                      bool live = false) {
    try {
      // The registry is opened anew for each call, so records seeded between two calls in one test
      // are seen.
      return ResolveSelf(Registry::Open(env), env, {explicit_id, live, "avik send t <your-id>"});
    } catch (const Error& e) {
      EXPECT_EQ(e.exit_code(), kExitRefused);
      return std::string("error: ") + e.what();
    }
  }
  void SetLastUsed(const std::string& id) {
    std::filesystem::create_directories(home_.path() + "/.claude");
    std::ofstream(home_.path() + "/.claude/LIVE_AGENT_IDS.json")
        << "{\"ids\":[\"" << id << "\"],\"last_used\":\"" << id << "\"}";
  }

  TestHome home_;
};

// The session alone would give "mine", so getting "someone-else" shows that the explicit id is
// taken first and is not looked up.
TEST_F(IdentityTest, ExplicitIdWinsEvenWhenNotRegistered) {
  home_.Seed("mine", TestHome::Record("mine", ::getpid(), "s1"));
  EXPECT_EQ(Resolve(home_.env("s1"), "someone-else"), "someone-else");
}

TEST_F(IdentityTest, SessionPicksItsOneRegisteredPerch) {
  home_.Seed("mine", TestHome::Record("mine", ::getpid(), "s1"));
  home_.Seed("theirs", TestHome::Record("theirs", ::getpid(), "s2"));
  // Shares session s2 with "theirs". If unregistered records counted, s2 would have two matches
  // and the lookup below would fail as ambiguous.
  home_.Seed("stopped", TestHome::Record("stopped", ::getpid(), "s2"), /*registered=*/false);
  // A record that does not parse must not spoil the lookup of the others.
  home_.Seed("broken", "{not json");
  EXPECT_EQ(Resolve(home_.env("s1")), "mine");
  EXPECT_EQ(Resolve(home_.env("s2")), "theirs");
}

TEST_F(IdentityTest, AmbiguousOrMissingSessionExplainsAndHints) {
  home_.Seed("one", TestHome::Record("one", 1, "dup"));
  home_.Seed("two", TestHome::Record("two", 1, "dup"));
  std::string several = Resolve(home_.env("dup"));
  EXPECT_NE(several.find("Could not determine your perch"), std::string::npos) << several;
  EXPECT_NE(several.find("one, two"), std::string::npos) << several;

  // Two ways to have no match: no session given, and a session that no perch belongs to.
  for (const Environment& env : {home_.env(), home_.env("nobody")}) {
    std::string none = Resolve(env);
    EXPECT_NE(none.find("Could not determine your perch"), std::string::npos) << none;
    EXPECT_NE(none.find("avik send t <your-id>"), std::string::npos) << none;
  }
}

TEST_F(IdentityTest, LastUsedCountsOnlyForLiveAndOnlyWhenRegistered) {
  home_.Seed("livebird", TestHome::Record("livebird", 1, "x"));
  SetLastUsed("livebird");
  EXPECT_EQ(Resolve(home_.env(), {}, /*live=*/true), "livebird");
  // rfind with position 0 matches only at the start, so a result of 0 means the string begins with
  // "error: ".
  EXPECT_EQ(Resolve(home_.env(), {}, /*live=*/false).rfind("error: ", 0), 0u);
  // The session still comes first.
  home_.Seed("sessionbird", TestHome::Record("sessionbird", 1, "s"));
  EXPECT_EQ(Resolve(home_.env("s"), {}, true), "sessionbird");

  SetLastUsed("gone");
  EXPECT_EQ(Resolve(home_.env(), {}, true).rfind("error: ", 0), 0u);
  // A path-like value must be refused just as the unregistered "gone" is.
  SetLastUsed("../escape");
  EXPECT_EQ(Resolve(home_.env(), {}, true).rfind("error: ", 0), 0u);
}

}  // namespace
}  // namespace avik
