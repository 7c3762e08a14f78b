/*
 * Checks which perch ids are accepted, how a refused one is reported and which variable decides
 * the root.
 */
#include "avik_paths.h"

#include <gtest/gtest.h>

#include <vector>

#include "avik_error.h"

namespace avik {
namespace {

TEST(IdTest, AcceptsOnlySinglePlainComponents) {
  for (std::string id :
       std::vector<std::string>{"a", "testbird-w1", "A.b_c-9", "0", std::string(64, 'x')}) {
    EXPECT_TRUE(IsValidId(id)) << id;
  }
  // The explicit length 3 keeps the NUL inside the string; without it the id would be just "a",
  // which is valid. The 65 x's are one past kMaxIdLength.
  for (std::string id :
       std::vector<std::string>{"", ".", "..", "../x", "a/b", "/etc", "-x", ".hidden", "_a", "a b",
                                "a\n", std::string("a\0b", 3), std::string(65, 'x'), "é"}) {
    EXPECT_FALSE(IsValidId(id)) << QuoteForMessage(id);
  }
}

TEST(IdTest, RefusalIsAUsageErrorNamingTheId) {
  try {
    RequireValidId("../x\n", "perch id");
    FAIL() << "accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.exit_code(), kExitUsage);
    // Error escapes its whole message again, which leaves the already printable \x0a as it is.
    EXPECT_NE(std::string(e.what()).find("\"../x\\x0a\""), std::string::npos) << e.what();
  }
}

TEST(RootTest, QvtHomeWinsOverHome) {
  EXPECT_EQ(PerchRootPath(Environment{"/q", "/h", std::nullopt}), "/q/avikery");
  EXPECT_EQ(PerchRootPath(Environment{std::nullopt, "/h", std::nullopt}), "/h/.qvt/avikery");
  EXPECT_THROW(QvtRoot(Environment{}), Error);
}

}  // namespace
}  // namespace avik
