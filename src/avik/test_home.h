#pragma once
// Unit-test fixture: a temporary home with the environment that points avik at it.
// Only *_test.cc files include this.

#include <fstream>
#include <string>

#include "environment.h"
#include "perch_registry.h"
#include "temp_dir.h"

namespace avik {

class TestHome {
 public:
  TestHome() : dir_(testkit::TempDir::CreateOwned("avik-unit-")) {}

  std::string path() const { return dir_.path().string(); }
  std::string perch_root() const { return path() + "/.qvt/avikery"; }
  Environment env(std::optional<std::string> session = std::nullopt) const {
    return Environment{path() + "/.qvt", path(), std::move(session)};
  }

  // Writes a perch as a host or an older tool would: inbox/, ready when
  // registered, and the record text as given.
  void Seed(const std::string& id, const std::string& record_text, bool registered = true) const {
    std::string dir = perch_root() + "/" + id;
    std::filesystem::create_directories(dir + "/inbox");
    if (registered) std::ofstream(dir + "/ready").flush();
    std::ofstream(dir + "/info.json") << record_text;
  }

  static std::string Record(const std::string& id, long pid, const std::string& session,
                            const std::string& state = "listener") {
    return "{\"avik_id\":\"" + id + "\",\"pid\":" + std::to_string(pid) +
           ",\"mode\":\"listen\",\"started\":\"2026-01-01T00:00:00Z\",\"session_id\":\"" + session +
           "\",\"state\":\"" + state + "\"}";
  }

 private:
  testkit::TempDir dir_;
};

}  // namespace avik
