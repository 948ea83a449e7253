// Facts about other processes, read from /proc: executable, directory,
// arguments, selected environment variables, user, parent, job control and a
// start identifier that tells a process from a later one with the same ID.
//
// Every operation wraps its cause once as "procinfo: <what> of pid N: ...".
// A process that is gone or a zombie gives "no such process"; one the
// server may not read gives "operation not permitted" (test with
// base::Is(err, base::ErrPermission)).
//
// The recognisers of programs, shells and interpreters (recognise.h) need no
// process at all.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace internal::procinfo {

extern const base::Sentinel ErrNoArgs;          // "procinfo: process has no arguments"
extern const base::Sentinel ErrUnsupported;     // "procinfo: unsupported on this platform"
extern const base::Sentinel ErrArgsTooLong;     // "procinfo: command line is longer than 262144 bytes"
extern const base::Sentinel ErrEnvTooLong;      // "procinfo: environment is longer than 1048576 bytes"

inline constexpr size_t kMaxArgsBytes = 262144;
inline constexpr size_t kMaxEnvBytes = 1048576;

struct Process {
  int UID = 0;
  std::string SID;  // no account identifiers here: always empty
  std::string Name;
  int ParentPID = 0;
};

// The three user IDs of a process: whose it is, whose rights it has now, and
// the one a set-uid program may switch back to.
struct UserIDs {
  uint32_t Real = 0;
  uint32_t Effective = 0;
  uint32_t Saved = 0;
  bool operator==(const UserIDs&) const = default;
};

struct JobControl {
  int PGID = 0;
  uint64_t TTY = 0;
};

// The fields of /proc/PID/stat that the server uses.
struct StatFields {
  int pid = 0;
  std::string comm;
  char state = 0;
  int ppid = 0;
  int pgrp = 0;
  int session = 0;
  int tty_nr = 0;
  int tpgid = 0;
  uint64_t starttime = 0;  // clock ticks after boot
  int num_threads = 0;
};

// ParseStat reads a stat line. The command name may hold any byte, ")"
// and spaces included, so the fields are found after the last ")".
base::Result<StatFields> ParseStat(std::string_view line);

struct Invocation {
  std::string exe;     // the executable's path
  std::string argv0;   // the program as the command line names it
  std::string script;  // the script an interpreter runs, or empty
};

// Reader reads one /proc tree; tests point it at fixture trees.
class Reader {
 public:
  explicit Reader(std::string root = "/proc");

  base::Result<std::string> Exe(int pid) const;
  base::Result<std::string> Cwd(int pid) const;
  base::Result<std::vector<std::string>> Args(int pid) const;
  base::Result<std::map<std::string, std::string>> Env(int pid, const std::vector<std::string>& names) const;
  struct ArgsEnv {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
  };
  base::Result<ArgsEnv> ArgsAndEnv(int pid, const std::vector<std::string>& names) const;
  base::Result<Invocation> ReadInvocation(int pid) const;
  base::Result<Process> Stat(int pid) const;
  // Stat's Name alone: the executable's base name, or the command name when
  // the executable cannot be read.
  base::Result<std::string> Name(int pid) const;
  base::Result<std::string> StartID(int pid) const;
  // The real, effective and saved uid from the process's status, a
  // zombie's too; error "procinfo: uids of pid N: ...".
  base::Result<UserIDs> UserIDsOf(int pid) const;
  base::Result<JobControl> JobControlOf(int pid) const;
  base::Result<int> ResponsiblePID(int pid) const;

  // Raw stat of a live process (a zombie counts as gone).
  base::Result<StatFields> ReadStat(int pid) const;
  // The IDs of the process's children, from every thread's "children"
  // list, so a walk down a process tree reads only that tree. A process
  // that is gone gives "no such process"; a kernel without these lists,
  // ErrUnsupported.
  // With threads 1 (from its stat) only the main thread's list is read.
  base::Error AppendChildren(int pid, std::vector<int>& out, int threads = 0) const;
  // The boot time in seconds since 1970, read once per Reader.
  base::Result<uint64_t> BootTime() const;
  // The start time in 100 ns units since 1970.
  base::Result<uint64_t> StartTime100ns(const StatFields& st) const;

  const std::string& root() const { return root_; }

 private:
  std::string Path(int pid, std::string_view leaf) const;
  base::Error CheckOwned(int pid) const;
  base::Result<std::vector<std::string>> ReadArgs(int pid) const;
  base::Result<std::map<std::string, std::string>> ReadEnv(int pid, const std::vector<std::string>& names) const;

  std::string root_;
  mutable std::atomic<uint64_t> btime_{0};
};

// The default reader, over /proc.
const Reader& System();

inline base::Result<std::string> Exe(int pid) { return System().Exe(pid); }
inline base::Result<std::string> Cwd(int pid) { return System().Cwd(pid); }
inline base::Result<std::vector<std::string>> Args(int pid) { return System().Args(pid); }
inline base::Result<std::map<std::string, std::string>> Env(int pid, const std::vector<std::string>& names) {
  return System().Env(pid, names);
}
inline base::Result<Reader::ArgsEnv> ArgsAndEnv(int pid, const std::vector<std::string>& names) {
  return System().ArgsAndEnv(pid, names);
}
inline base::Result<Invocation> ReadInvocation(int pid) { return System().ReadInvocation(pid); }
inline base::Result<Process> Stat(int pid) { return System().Stat(pid); }
inline base::Result<std::string> Name(int pid) { return System().Name(pid); }
inline base::Result<std::string> StartID(int pid) { return System().StartID(pid); }
inline base::Result<UserIDs> UserIDsOf(int pid) { return System().UserIDsOf(pid); }
inline base::Result<JobControl> JobControlOf(int pid) { return System().JobControlOf(pid); }
inline base::Result<int> ResponsiblePID(int pid) { return System().ResponsiblePID(pid); }

}  // namespace internal::procinfo
