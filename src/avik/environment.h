#pragma once
// The part of the process environment the tool reads, captured once so the rest of
// the code (and its tests) take it as a plain value.

#include <optional>
#include <string>

namespace avik {

struct Environment {
  std::optional<std::string> qvt_home;    // $QVT_HOME
  std::optional<std::string> home;        // $HOME
  std::optional<std::string> session_id;  // $AVIK_SESSION_ID; empty counts as unset

  static Environment FromProcess();
};

}  // namespace avik
