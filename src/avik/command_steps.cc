// Steps shared by several commands (declared in commands.h).
#include <unistd.h>

#include <cerrno>

#include "avik_error.h"
#include "commands.h"
#include "file_io.h"
#include "stale_temps.h"
#include "wall_clock.h"

namespace avik {

std::string ReadBody() {
  std::string body;
  bool over = false;
  if (!TryReadAll(STDIN_FILENO, kMaxBodyBytes, body, &over)) {
    // A closed descriptor 0 gives EBADF. That is a refusal with its own wording; other read
    // failures go out as a system error carrying errno.
    if (errno == EBADF) {
      throw Error(kExitRefused, "avik: standard input is closed; nothing sent");
    }
    throw SystemError("cannot read the message body from standard input", errno);
  }
  // The size is judged before emptiness, and a body of exactly kMaxBodyBytes still passes.
  if (over) {
    throw Error(kExitRefused, "avik: message body exceeds the limit of " +
                                  std::to_string(kMaxBodyBytes) + " bytes (16 MiB); nothing sent");
  }
  if (body.empty())
    throw Error(kExitRefused, "avik: empty message body on standard input; nothing sent");
  return body;
}

int64_t SendTime(const struct timespec& reading) {
  // No value means the reading does not fit. 9223372036 s with 854775807 ns is the largest int64_t
  // and passes; one nanosecond more is refused, as is -1 s with 999999999 ns.
  std::optional<int64_t> nanos = NanosSinceEpoch(reading);
  if (!nanos) {
    throw Error(kExitRefused, "avik: the system clock is out of range; nothing sent (it reads " +
                                  FormatUtcSeconds(reading.tv_sec) +
                                  "; a message carries times from 1970 to 2262-04-11)");
  }
  return *nanos;
}

int64_t SendTime() {
  return SendTime(ClockReading());
}

Error NoPerch(const std::string& id) {
  return Error(kExitRefused, "NO_PERCH:" + id + " (no registered perch with this id)");
}

std::string RegisterPerch(const Registry& registry, const PerchRecord& record) {
  std::string token = registry.Register(record);
  // Opened only after Register. If the perch does not open, the sweep is skipped and the token is
  // still returned.
  UniqueFd perch = registry.OpenPerch(record.avik_id);
  if (perch.valid()) SweepStaleTemps(perch.get(), kStaleTempSeconds);
  return token;
}

void SendTo(const Registry& registry, const std::string& target, const Message& message) {
  UniqueFd perch = registry.OpenPerch(target);
  // Both tests are needed: a stopped perch keeps its directory, so it can open while no longer
  // registered.
  if (!perch.valid() || !registry.IsRegistered(target)) throw NoPerch(target);
  StoreMessage(perch.get(), registry.PerchPath(target), message);
  // Whoever writes to a perch deletes a few printed messages.
  PurgeDone(perch.get(), kPurgePerSend);
}

}  // namespace avik
