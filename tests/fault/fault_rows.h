#pragma once
// The rows of the fault matrix: each names a fault of avik_faulty (or none), the
// cases the suite runs, and which of them must fail with what message.
// To add a fault: give avik_faulty the fault, then add one row in fault_rows.cc.

#include <string>
#include <utility>
#include <vector>

namespace fault_matrix {

enum class Suite { kFaulty, kMissingTool };

// A case that must fail, with what its message must hold and must not hold.
struct Failing {
  std::string name;
  std::vector<std::string> holds;
  std::string lacks = {};
};

struct Row {
  // AVIK_FAULT; none for the sound tool.
  std::string fault;
  std::vector<Failing> failing;
  // The cases the suite runs; all of them when empty.
  std::vector<std::string> cases = {};
  // Set in the suite's own environment, beyond TMPDIR.
  std::vector<std::pair<std::string, std::string>> env = {};
  Suite suite = Suite::kFaulty;
  // What the row shows as, where the fault alone does not tell it apart.
  std::string name = {};
};

// Every row, in the order the matrix runs them.
std::vector<Row> AllRows();

}  // namespace fault_matrix
