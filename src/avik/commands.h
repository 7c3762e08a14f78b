#pragma once
// The handlers of avik's commands, one per table entry in cli.cc, and the steps
// several of them share.
// Error policy: handlers return the exit code of a normal end and throw
// avik::Error for refusals; cli.cc prints those.

#include <time.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "avik_error.h"
#include "environment.h"
#include "message_store.h"
#include "perch_registry.h"

namespace avik {

struct CommandContext {
  std::string_view name;
  std::string_view summary;
  const std::vector<std::string>& args;  // after the command's name
  const Environment& env;
};

int RunSetup(const CommandContext& ctx);
int RunStop(const CommandContext& ctx);
int RunReboot(const CommandContext& ctx);
int RunList(const CommandContext& ctx);
int RunDeliver(const CommandContext& ctx);  // also `send`
int RunReply(const CommandContext& ctx);
int RunPoll(const CommandContext& ctx);
int RunSessionResume(const CommandContext& ctx);
int RunCleanupSession(const CommandContext& ctx);
int RunLive(const CommandContext& ctx);

// The message body on standard input; refuses an empty or oversized one.
std::string ReadBody();
// The send time of a message written now. A clock before 1970 or past 2262
// gives a time no message can carry, which every poll would set aside as
// corrupt: refused (exit 1) before anything is stored.
int64_t SendTime();
// The same for a given clock reading.
int64_t SendTime(const struct timespec& reading);
// "NO_PERCH:<id>", exit 1.
Error NoPerch(const std::string& id);
// Registers the perch (keeping pending messages) and clears stale temp files;
// returns the registration's token.
std::string RegisterPerch(const Registry& registry, const PerchRecord& record);
// Stores the message for a registered target; NO_PERCH when it is not registered.
void SendTo(const Registry& registry, const std::string& target, const Message& message);

}  // namespace avik
