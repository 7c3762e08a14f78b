#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace testkit {
namespace {

namespace fs = std::filesystem;

TEST(TempDirTest, NewUniqueDirectoryRemovedWithItsContents) {
  fs::path first_path;
  {
    TempDir first = TempDir::Create("kit-temp-");
    TempDir second = TempDir::Create("kit-temp-");
    first_path = first.path();
    EXPECT_TRUE(first_path.is_absolute());
    EXPECT_TRUE(fs::is_directory(first_path));
    EXPECT_EQ(first_path.filename().string().rfind("kit-temp-", 0), 0u);
    EXPECT_NE(first_path, second.path());
    EXPECT_TRUE(fs::is_empty(first_path));
    fs::create_directories(first_path / ".claude/deep");
    std::ofstream(first_path / ".claude/deep/file") << "x";
  }
  EXPECT_FALSE(fs::exists(first_path));
}

TEST(TempDirTest, MovesHandOverOwnership) {
  TempDir a = TempDir::Create("kit-temp-");
  TempDir b = TempDir::Create("kit-temp-");
  fs::path a_path = a.path();
  fs::path b_path = b.path();
  TempDir c = std::move(a);
  EXPECT_EQ(c.path(), a_path);
  b = std::move(c);  // b's own directory goes, a's lives on in b
  EXPECT_FALSE(fs::exists(b_path));
  EXPECT_TRUE(fs::exists(a_path));
  { TempDir gone = std::move(b); }
  EXPECT_FALSE(fs::exists(a_path));
}

}  // namespace
}  // namespace testkit
