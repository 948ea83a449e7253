// The terminal-type guard: ssh configuration that, only for sessions started
// from a terminal announcing TERM=xterm-jov, makes ssh send xterm-256color
// instead, except to hosts recorded as having the entry.
//
// The files are the state. The account's guard lives in the program's
// configuration directory and takes effect through an Include line at the top
// of ~/.ssh/config; the machine-wide drop-in goes into
// /etc/ssh/ssh_config.d, which Debian's main file already includes. Every
// edit of a configuration file keeps each byte it does not own, and every
// file is replaced atomically.
//
//   auto paths = sshconfig::DefaultPaths();
//   sshconfig::Setup setup{.paths = *paths};
//   auto changed = setup.WriteGuard();
//   auto inc = setup.AddInclude();   // inc.status: "added", "already first", ...
//   auto diag = sshconfig::Diagnose(ctx, home, &client, paths->UserConfigFile(), *paths);
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/sync/context.h"
#include "internal/openssh/openssh.h"
#include "internal/sshconfig/sshconfig.h"

namespace internal::sshconfig {

// A host the hosts file cannot record; every validation error wraps it.
extern const base::Sentinel ErrInvalidHost;  // "invalid host"
// AddSystemInclude and RemoveSystemInclude without a main file to edit.
extern const base::Sentinel ErrNoSystemConfig;  // "no machine ssh config to edit: Paths.SystemConfig is empty"

struct Paths {
  std::string ConfigDir;     // the program's configuration directory
  std::string SSHDir;        // the account's ssh directory
  std::string SystemFile;    // the machine-wide drop-in
  std::string SystemConfig;  // the machine's main ssh file to edit; empty: never edited

  std::string GuardFile() const { return ConfigDir + "/ssh_config"; }
  std::string HostsFile() const { return ConfigDir + "/terminfo-hosts"; }
  std::string UserConfigFile() const { return SSHDir + "/config"; }
};

// DefaultPaths: $XDG_CONFIG_HOME (or ~/.config) + "/jov", ~/.ssh, and
// /etc/ssh/ssh_config.d/50-jov.conf. Fails with "locating the home
// directory: ERR".
base::Result<Paths> DefaultPaths();

enum class IncludeStatus : int {
  Unknown = 0,
  Added = 1,
  AlreadyFirst = 2,
  NotFirst = 3,
  Skipped = 4,
  Removed = 5,
  Absent = 6,
};
// "unknown", "added", ... or "IncludeStatus(N)".
std::string String(IncludeStatus s);

struct IncludeResult {
  IncludeStatus status = IncludeStatus::Unknown;
  std::string reason;  // only with Skipped
  base::Error err;
};

struct ChangeResult {
  bool changed = false;
  base::Error err;
};

// Setup writes and removes the guard files and the Include lines. With
// DryRun every operation reports what it would change and writes nothing.
struct Setup {
  Paths paths;
  bool DryRun = false;
  // Whether this account may write the file; access(W_OK) unless a test
  // says otherwise (tests run as root, who may write anything).
  std::function<bool(const std::string& path)> writable;

  ChangeResult WriteGuard() const;
  ChangeResult RemoveGuard() const;
  ChangeResult WriteSystemFile() const;
  ChangeResult RemoveSystemFile() const;
  IncludeResult AddInclude() const;
  IncludeResult RemoveInclude() const;
  IncludeResult AddSystemInclude() const;
  IncludeResult RemoveSystemInclude() const;
};

// GuardFileContent: the account's guard for the recorded hosts. Fails when
// hostsFile holds a character ssh's configuration cannot carry.
base::Result<std::string> GuardFileContent(const std::string& hostsFile, const std::vector<std::string>& hosts);
// SystemFileContent: the drop-in, which stands back for an account that has
// its own guard at ~/.config/jov/ssh_config.
std::string SystemFileContent();
// IncludeLine: `Include "PATH"`, the path quoted with escapes.
std::string IncludeLine(std::string_view path);
// SystemIncludeLine: the include of every "*.conf" beside the drop-in.
std::string SystemIncludeLine(std::string_view systemFile);

// A guard installed by other means (a package manager's module, say).
struct ExternalGuard {
  bool InEffect = false;
  std::string IncludePath;
};

// FindExternalGuard asks ssh whether configFile (empty: the account's
// config) downgrades TERM for this system's terminals only, without the
// account's own guard. prober may be null.
base::Result<ExternalGuard> FindExternalGuard(const base::Context& ctx, const Prober* prober,
                                              const std::string& configFile, const Paths& paths);

// ClientReadsGuard: the client's version, and whether it accepts the guard
// at all (7.8 or later, or unknown). prober may be null: accepted.
std::pair<openssh::Version, bool> ClientReadsGuard(const base::Context& ctx, const Prober* prober);

struct Verification {
  bool Downgrades = false;  // ssh would send TERM=xterm-256color to the probe host
  openssh::Version Client;
  bool SupportsSetEnv() const { return Client.SupportsSetEnv(); }
};

// Verify finds the client on PATH and asks it about the probe host from a
// terminal of this system's type; configFile empty means ssh's usual files.
// A resolve error is returned beside the filled Verification.
std::pair<Verification, base::Error> Verify(const base::Context& ctx, const std::string& configFile);

// Hosts recorded as having the entry.

// ReadHosts gives the records of the hosts file, as written.
base::Result<std::vector<std::string>> ReadHosts(const std::string& hostsFile);
// AddHost records a host (trimmed) unless a line equals it without regard to
// case, then brings an existing guard file up to date. A failed refresh comes
// back beside changed == true: the list change stands.
ChangeResult AddHost(const std::string& hostsFile, std::string_view host);
// RemoveHost drops every line equal to the host without regard to case.
ChangeResult RemoveHost(const std::string& hostsFile, std::string_view host);
// validHost gives the trimmed host or an error wrapping ErrInvalidHost.
base::Result<std::string> validHost(std::string_view host);
// guardHosts splits records into usable hosts (trimmed, first of each case
// variant) and unusable records (as written), both in file order.
std::pair<std::vector<std::string>, std::vector<std::string>> guardHosts(const std::vector<std::string>& records);

// The diagnosis that `terminfo status` prints.
struct Diagnosis {
  Paths paths;
  std::string GuardState;   // "missing", "unreadable", "current", "stale"
  std::string SystemState;  // the same for the drop-in
  IncludeStatus Include = IncludeStatus::Unknown;
  std::string IncludeReason;
  IncludeStatus SystemInclude = IncludeStatus::Unknown;
  std::vector<std::string> Hosts;
  std::vector<std::string> UnusableHosts;
  std::vector<std::string> UnsafeGuards;
  std::string SystemGuardDefersTo;
  bool HasClient = false;
  std::string ClientPath;
  openssh::Version ClientVersion;
  bool Downgraded = false;
  bool Unconditional = false;
  bool GuardWorksAlone = false;
  std::string RecordedHost;
  bool RecordedHostDowngraded = false;
  bool ExternalGuardInEffect = false;
  std::string ExternalGuardInclude;
  base::Error Err;

  bool AccountGuardInEffect() const;
  bool SystemGuardInEffect() const;
  bool SystemGuardDefers() const;
  bool AccountGuardIgnored() const;
};

// SystemGuardDefersTo: the file whose presence makes the drop-in stand back
// for the account with this home directory.
std::string SystemGuardDefersTo(std::string_view home);

// Diagnose never fails as such: the first failure lands in Err and every
// later step is skipped. prober may be null (no client).
Diagnosis Diagnose(const base::Context& ctx, const std::string& home, const Prober* prober,
                   const std::string& configFile, const Paths& paths);

// fileState: "missing", "unreadable", "current" (bytes equal want) or "stale".
std::string fileState(const std::string& path, std::string_view want);
// passesHostToShell: a "Match ... exec" line of the file hands %h or %n to
// a shell, which a client older than 9.6 lets a host name exploit. An
// unreadable file counts as safe.
bool passesHostToShell(const std::string& path);

// Shared by the guard, hosts and diagnosis code.
namespace guardfile {
struct Line {
  std::string text;
  std::string end;  // "\r\n", "\n" or "" for a last line without one
};
std::vector<Line> SplitLines(std::string_view data);
std::string JoinLines(const std::vector<Line>& lines);
// The paths of an include line; empty for any other line, and for one whose
// quote never closes.
std::vector<std::string> IncludePaths(std::string_view line);
// Where the first line including one of wanted stands: Added when none,
// AlreadyFirst when only blanks and comments precede it, else NotFirst.
// index is the line's position (or -1).
std::pair<IncludeStatus, int> FindInclude(const std::vector<Line>& lines, const std::vector<std::string>& wanted);
// "writing PATH: ERR" on failure; the temporary file never outlives it.
base::Error WriteAtomic(const std::string& path, std::string_view data, unsigned mode);
}  // namespace guardfile

}  // namespace internal::sshconfig
