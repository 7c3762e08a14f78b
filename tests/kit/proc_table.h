#pragma once
// What /proc says about the machine's processes: parents, groups, states, command
// lines, and what a process still holds (environment, working directory, open
// files). Everything here may vanish while it is read, so nothing throws: an entry
// that cannot be read is skipped or reads as empty.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testkit {

struct ProcEntry {
  pid_t pid = -1;
  pid_t ppid = -1;
  pid_t pgrp = -1;
  char state = 0;
  unsigned flags = 0;
};

std::optional<ProcEntry> ReadProcEntry(pid_t pid);
// Every process of the machine that this process can see.
std::vector<ProcEntry> ReadProcTable();

// The live descendants of `roots` (the roots themselves left out), children
// before grandchildren, as /proc shows them now.
std::vector<pid_t> DescendantsOf(const std::vector<pid_t>& roots);

// Neither a zombie nor dying: no exit under way and no SIGKILL pending.
bool LiveProcess(const ProcEntry& entry);

// "sleep 20": the arguments joined by spaces.
std::string CommandLine(pid_t pid);
// "sleep 20 (pid 4242)".
std::string NameProcess(pid_t pid);

// True when `pid` carries `dir` as HOME or QVT_HOME (or a folder inside it), as
// its working directory, or as the place of one of its open files.
bool CarriesDirectory(pid_t pid, std::string_view dir);

// Every process but this one that holds an end of the pipe with inode `inode`.
std::vector<pid_t> PipeHolders(ino_t inode);

// Names each process as NameProcess() does, followed by `why`, kills it, and
// awaits and reaps it as AwaitGoneAndReap() does.
std::vector<std::string> NameAndKill(const std::vector<pid_t>& pids, std::string_view why = {});
// The two halves of NameAndKill(), for a caller that kills more in between.
std::vector<std::string> NameProcesses(const std::vector<pid_t>& pids, std::string_view why = {});
void KillAndAwait(const std::vector<pid_t>& pids);

// A SIGKILL lands when the target next runs, so a killed process may linger for a
// moment on a loaded machine. Waits, for a bounded time, until `pid` has ended,
// and reaps it when it is this process's child (which a subreaper inherits).
// The caller makes sure no handle waits for it.
void AwaitGoneAndReap(pid_t pid);

}  // namespace testkit
