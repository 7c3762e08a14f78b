/*
 * Resolves the caller's id by falling through its sources: a step either returns an id or leaves
 * its reason in `why`. Several registered matches for the session stop the search at once, so
 * last_used cannot settle an ambiguous session. A search that runs out throws through Unresolved,
 * with the collected reasons and the caller's hint.
 */
#include "identity.h"

#include "avik_error.h"
#include "avik_paths.h"
#include "live_ids.h"

namespace avik {
namespace {

std::string Join(const std::vector<std::string>& ids) {
  std::string out;
  for (const std::string& id : ids) out += (out.empty() ? "" : ", ") + id;
  return out;
}

[[noreturn]] void Unresolved(const std::string& why, const ResolveRequest& request) {
  throw Error(kExitRefused, "avik: Could not determine your perch: " + why +
                                ". Pass your id explicitly, e.g. `" + request.hint + "`.");
}

}  // namespace

std::string ResolveSelf(const Registry& registry, const Environment& env,
                        const ResolveRequest& request) {
  // Returned without asking the registry, so an id that is not registered passes too.
  if (request.explicit_id) return *request.explicit_id;
  std::string why;
  // A malformed id is the caller's mistake to fix, as a malformed argument is.
  if (env.session_id) RequireValidSessionId(*env.session_id, "AVIK_SESSION_ID");
  if (env.session_id) {
    std::vector<std::string> matches = registry.RegisteredInSession(*env.session_id);
    if (matches.size() == 1) return matches.front();
    if (matches.size() > 1) {
      Unresolved("several registered perches belong to session " +
                     QuoteForMessage(*env.session_id) + " (" + Join(matches) + ")",
                 request);
    }
    why = "no id given and no registered perch belongs to session " +
          QuoteForMessage(*env.session_id);
  } else {
    why = "no id given and AVIK_SESSION_ID is not set";
  }
  if (request.consult_live_ids) {
    std::string trouble;
    std::optional<std::string> last = ReadLastUsed(env, &trouble);
    // The id comes from a file that may be stale, so one that is malformed or no longer registered
    // falls through to the error.
    if (last && IsValidId(*last) && registry.IsRegistered(*last)) return *last;
    why += trouble.empty() ? ", and LIVE_AGENT_IDS.json names no registered perch as last_used"
                           : ", and " + trouble;
  }
  Unresolved(why, request);
}

}  // namespace avik
