#pragma once
// One row of a case table, as the runner and every layer below it see a case.
// Plain data, built into the executable, never changed. No errors.

#include <string_view>

namespace testkit {

enum class CaseKind { kUnit, kIntegration };

struct SourcePos {
  std::string_view file;
  int line;
};

struct CaseRecord {
  std::string_view name;
  void (*function)();
  std::string_view source_file;
  int start_line = 0;
  int start_column = 0;
  int end_line = 0;
  int end_column = 0;
  CaseKind kind = CaseKind::kIntegration;
  bool ignored = false;
  bool should_fail = false;
  bool compile_only = false;
  bool no_run = false;
  std::string_view ignore_reason = {};  // shown with an ignored case
};

}  // namespace testkit
