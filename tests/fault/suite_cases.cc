/*
 * Defines the list of case names that the command-line tests hold the suite's listing, run order
 * and shard coverage against.
 */
#include "suite_cases.h"

namespace suite_probe {

// The header's extern declaration gives this const array external linkage; without it the name
// would be local to this file. With fewer than 24 names it would still compile, ending in empty
// ones.
const std::array<std::string_view, 24> kSuiteCases = {
    "deferred_send_does_not_wake_idle_poll",
    "native_cleanup_session_empty",
    "native_deliver",
    "native_deliver_no_target",
    "native_deliver_with_both_args_backward_compat",
    "native_deliver_without_from_arg_resolution_error",
    "native_list_empty",
    "native_list_one_default_terse",
    "native_list_one_verbose_full",
    "native_live_commune_with_explicit_id",
    "native_live_commune_without_self_id_resolution_error",
    "native_live_psyche_download_without_self_id_resolution_error",
    "native_live_signoff_with_true_as_first_arg",
    "native_poll_and_deliver",
    "native_reboot_without_id_resolution_error",
    "native_reply",
    "native_reply_without_my_id_resolution_error",
    "native_send_without_from_resolution_error",
    "native_session_resume_empty",
    "native_session_resume_skip_worker",
    "native_setup",
    "native_spool_fallback",
    "native_stop_all",
    "native_stop_nonexistent",
};

}  // namespace suite_probe
