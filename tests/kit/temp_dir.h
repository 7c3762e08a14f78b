#pragma once
// A new, uniquely named directory under $TMPDIR (or /tmp), removed with all its
// contents when its owner is released. A failed removal is ignored.
// Errors: Create() throws std::filesystem::filesystem_error.

#include <filesystem>
#include <string_view>

namespace testkit {

class TempDir {
 public:
  static TempDir Create(std::string_view prefix);

  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  // Absolute.
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
  void Remove() noexcept;

  std::filesystem::path path_;
};

}  // namespace testkit
