#pragma once
// The rows of the fault matrix: each names a fault of avik_faulty (or none), the
// cases the suite runs, and which of them must fail with what message.
// To add a fault: give avik_faulty the fault, then add one row in fault_rows.cc.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fault_matrix {

enum class Suite { kFaulty, kMissingTool };

// The cases that more than one table of rows names.
inline const std::string kResolveDeliver = "native_deliver_without_from_arg_resolution_error";
inline const std::string kResolveReply = "native_reply_without_my_id_resolution_error";
inline const std::string kResolveSend = "native_send_without_from_resolution_error";
inline const std::string kResolveReboot = "native_reboot_without_id_resolution_error";
inline const std::string kPsyche = "native_live_psyche_download_without_self_id_resolution_error";
inline const std::string kSignoff = "native_live_signoff_with_true_as_first_arg";
inline const std::string kCommuneNoId = "native_live_commune_without_self_id_resolution_error";
inline const std::string kCommuneId = "native_live_commune_with_explicit_id";
inline const std::string kDeferred = "deferred_send_does_not_wake_idle_poll";
inline const std::string kBackCompat = "native_deliver_with_both_args_backward_compat";
inline const std::string kSpool = "native_spool_fallback";
inline const std::string kPollDeliver = "native_poll_and_deliver";

// A case that must fail, and the whole message it must fail with, byte for byte:
// a message is the case's contract with whoever reads a red run. kAnyNumber in
// it stands for one decimal number that differs from run to run (the suite's own
// process id, which the perch records of the listing cases carry).
struct Failing {
  std::string name;
  std::string message;
};

inline constexpr std::string_view kAnyNumber = "{number}";

// True when `message` is `expected` exactly, each kAnyNumber in `expected`
// matching one or more decimal digits.
bool MessageMatches(std::string_view expected, std::string_view message);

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

// The rows of how the cases run the tool: forms, first runs, environment.
std::vector<Row> RunRows();

}  // namespace fault_matrix
