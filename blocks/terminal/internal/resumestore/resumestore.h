// A terminal's program resume records: which programs running in it could
// be started again after a restore, checked against the terminal's own
// processes and judged against the live rule set.
//
//   auto store = resumestore::New(token, terminal, {}, logger, onChange, stopping, rules);
//   store->Apply(payload, captured);          // on the output thread, per OSC 7577 report
//   store->CheckOwners();                     // when the foreground changed
//   auto [records, pick] = store->List(foregroundPID);
//
// At most eight records, keyed by pid. A record belongs to a process that
// runs in the terminal's job as the server's user and descends from the
// terminal's child; it goes a short while after its process exits. Its
// trust is never taken from the report: the owner's real command line is
// read from /proc at the first hand-out and judged against the rules in
// force at each hand-out.
//
// Locks: mu_ guards the tables and is held while onChange runs (which must
// not call back). logMu_ guards the untrusted-log keys and is never taken
// under mu_. /proc reads for launch lines and verdicts run without mu_.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/sync/clock.h"
#include "base/time.h"
#include "internal/procinfo/procinfo.h"
#include "internal/programresume/resumerules/resumerules.h"

namespace internal::pty {
class Primary;
}

namespace blocks::terminal::internal::resumestore {

namespace rr = ::internal::programresume::resumerules;

// Why the store changed.
enum class Reason : uint8_t {
  Report = 1,        // a report set or replaced a record
  Clear = 2,         // a report cleared its pid's record
  Reject = 3,        // a bad or refused report removed its pid's record
  Exited = 4,        // owners stayed gone past the exit wait
  Detected = 5,      // a detected record was set, or a foreground pid's dropped
  RulesChanged = 6,  // detected records no rule recognises any more
};
// "report", "clear", ...; "Reason(N)" for any other value.
std::string String(Reason r);

// The owner check's refusals.
extern const base::Sentinel ErrNoChild;         // "terminal has no child"
extern const base::Sentinel ErrJobUnknown;      // "terminal's job is unknown"
extern const base::Sentinel ErrNotRunning;      // "process is not running"
extern const base::Sentinel ErrOtherUser;       // "process runs as another user"
extern const base::Sentinel ErrOtherTerminal;   // "process runs on another terminal"
extern const base::Sentinel ErrNotDescendant;   // "process does not descend from the terminal's child"
// Launch-line refusals.
extern const base::Sentinel ErrTokenInCommand;  // "the command line holds the terminal's token"
extern const base::Sentinel ErrTokenInEnv;      // "a kept variable holds the terminal's token"

// An owner's real launch line as the system reported it. Built once, then
// shared by the record and all its copies and never changed.
struct launchLine {
  std::vector<std::string> args;
  base::Error err;  // why the line cannot be used; then args, wrappers and env are empty
  std::string exe;  // the owner's executable, only with a wrapper chain
  std::vector<rr::Process> wrappers;  // nearest ancestor first
  std::vector<std::string> env;       // kept variables, "NAME=value", sorted by name
  base::Error envErr;
};

// One program that could be resumed. Copies are deep but for the launch
// line, which is immutable.
struct Record {
  int Pid = 0;
  std::string StartID;
  // Reported: the report's command line. Detected: the trusted resume
  // command, else the program's short name alone.
  std::vector<std::string> Args;
  base::Time Time;  // whole seconds
  std::string Dir;
  bool DirReported = false;
  bool Detected = false;
  bool Wrapped = false;   // something other than a shell stands between it and the terminal's child
  std::string Wrapper;    // the nearest such program's short name; empty when unreadable
  base::Time GoneSince;   // zero while the owner runs
  rr::Verdict Verdict;    // only in handed-out copies

  // The store's own bookkeeping.
  std::shared_ptr<const launchLine> launch;  // absent until first needed
  std::vector<int> ancestors;  // parent first, up to and including the terminal's child
  uint64_t seq = 0;            // unique within the store; grows with each set
};

struct Change {
  resumestore::Reason Reason{};
  std::optional<Record> Set;
  std::vector<int> Removed;
};

// What the store needs of its terminal. All four read values fixed when the
// child started.
class Terminal {
 public:
  virtual ~Terminal() = default;
  virtual bool ChildIsShell() const = 0;
  virtual int ChildPID() const = 0;
  virtual std::shared_ptr<::internal::pty::Primary> Primary() const = 0;
  // Not consulted by the owner checks: a program may open another tty.
  virtual base::Result<uint64_t> ReplicaDevice() const = 0;
};

// TerminalOf adapts a terminal that has the four operations (the local
// terminal). The terminal must outlive the adapter.
template <class T>
class TerminalOf final : public Terminal {
 public:
  explicit TerminalOf(const T& t) : t_(t) {}
  bool ChildIsShell() const override { return t_.ChildIsShell(); }
  int ChildPID() const override { return t_.ChildPID(); }
  std::shared_ptr<::internal::pty::Primary> Primary() const override { return t_.Primary(); }
  base::Result<uint64_t> ReplicaDevice() const override { return t_.ReplicaDevice(); }

 private:
  const T& t_;
};

// Facts reads other processes; the default reads /proc. Tests fake it.
class Facts {
 public:
  virtual ~Facts() = default;
  // The start identity of a running process (a zombie is not running).
  // Refused access is base::ErrPermission.
  virtual base::Result<std::string> Start(int pid) = 0;
  virtual base::Result<::internal::procinfo::UserIDs> UserIDs(int pid) = 0;
  // The server's effective uid, read once.
  virtual base::Result<uint32_t> ServerUID() = 0;
  virtual std::vector<int> Ancestors(int pid, int root) = 0;
  virtual base::Result<std::string> Exe(int pid) = 0;
  virtual base::Result<std::vector<std::string>> Args(int pid) = 0;
  virtual base::Result<std::map<std::string, std::string>> Env(int pid, const std::vector<std::string>& names) = 0;
  virtual base::Result<::internal::procinfo::Reader::ArgsEnv> ArgsAndEnv(int pid,
                                                                         const std::vector<std::string>& names) = 0;
  virtual base::Result<std::string> Cwd(int pid) = 0;
  // Whether pid (or, where processes may leave it, an ancestor) is in the
  // terminal's job; base::ErrUnsupported when the console has none.
  virtual base::Result<bool> InJob(::internal::pty::Primary& console, int pid, std::span<const int> ancestors) = 0;
};
Facts& SystemFacts();

// What a successful owner check found.
struct ownerInfo {
  std::string startID;
  std::string cwd;
  std::vector<int> ancestors;
  bool wrapped = false;
  std::string wrapper;
};

// An owner's executable and its wrapper chain.
struct wrapperChain {
  std::string exe;
  std::vector<rr::Process> chain;
};

using ArgReader = std::function<base::Result<std::vector<std::string>>(int pid)>;

// The store's only ways to reach the system.
struct Slots {
  std::function<base::Result<ownerInfo>(int pid)> checkOwner;
  std::function<bool(const Record&)> ownerGone;
  std::function<std::vector<int>(int pid, int root)> ancestors;
  // The argument list alone, checked against the start identity.
  std::function<base::Result<std::vector<std::string>>(int pid, const std::string& startID)> readLaunchLine;
  std::function<launchLine(int pid, const std::string& startID, const std::vector<std::string>& names)>
      readLaunchLineAndEnv;
  std::function<wrapperChain(const Record&)> wrappersOf;
};

// For tests: the process facts, the clock, and changes to the slots.
struct Hooks {
  Facts* facts = nullptr;       // SystemFacts() when null
  base::Clock* clock = nullptr;  // SystemClock() when null
  std::function<void(Slots&)> slots;
};

class Store;
// exitWait <= 0 means 2 seconds. Any callback may be empty. rules is read
// anew at every use. argReader replaces the reading of argument lists.
std::shared_ptr<Store> New(std::string token, std::shared_ptr<const Terminal> terminal, base::Duration exitWait,
                           std::optional<base::Logger> logger, std::function<void(const Change&)> onChange,
                           std::function<bool()> stopping, std::function<std::shared_ptr<const rr::Set>()> rules,
                           ArgReader argReader = {}, Hooks hooks = {});

inline constexpr size_t kMaxRecords = 8;
inline constexpr size_t kMaxReportTimes = 64;
inline constexpr size_t kMaxLogKeys = 32;

class Store : public std::enable_shared_from_this<Store> {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // Applies one captured report. (pid, true) when it set a record.
  std::pair<int, bool> Apply(std::string_view payload, base::Time now);
  void CheckOwners();
  // The pass, only when a record other than the foreground's own still runs.
  void CheckBackgroundOwners(int foreground);
  void Detect(int foreground, base::Time now);
  bool HasDetected() const;
  // The record to resume now, with its verdict.
  std::optional<Record> Pick(int foreground);
  // Every record newest first with verdicts, and the pick's pid (or 0).
  std::pair<std::vector<Record>, int> List(int foreground);
  std::vector<Record> Records();
  // A copy's verdict under the rules now; zero without rules or launch line.
  rr::Verdict Verdict(const Record& record) const;
  size_t Len() const;
  bool Has(int pid) const;
  void Stop();

  // Only New makes stores.
  struct newKey {};
  Store(newKey, std::string token, std::shared_ptr<const Terminal> terminal, base::Duration exitWait,
        base::Logger logger, std::function<void(const Change&)> onChange, std::function<bool()> stopping,
        std::function<std::shared_ptr<const rr::Set>()> rules, Slots slots, base::Clock& clock);

 private:
  friend struct StoreTestAccess;
  bool noteTimeLocked(int64_t pid, base::Time t, base::Time now);
  void setLocked(Record rec, Reason reason, bool trusted);
  int evictLocked();
  void removeLocked(int pid, Reason reason);
  void checkOwnersLocked(base::Time now);
  void armTimerLocked(base::Duration d);
  std::vector<int> foregroundChain(int foreground) const;
  const Record* pickLocked(int foreground, std::span<const int> chain, const rr::Set& set) const;
  bool pickableLocked(const Record& r, const rr::Set& set) const;
  void logProgramLocked(const Record& rec);
  void logDetectedLocked(const Record& rec, bool trusted);
  void setVerdicts(std::vector<Record>& copies, const std::shared_ptr<const rr::Set>& set);
  void saveLaunchLines(const std::vector<Record>& copies);
  void logUntrusted(const std::vector<Record>& copies);
  void pruneDetectedLocked(const rr::Set& set);
  void markLeftForegroundLocked(int foreground, std::span<const int> chain, base::Time now);
  std::optional<Record> readDetected(int pid, base::Time now);
  bool stoppedNow() const;
  base::Time now() const;

  const std::string token_;
  const std::shared_ptr<const Terminal> terminal_;
  const base::Duration exitWait_;
  const base::Logger logger_;
  const std::function<void(const Change&)> onChange_;
  const std::function<bool()> stopping_;
  const std::function<std::shared_ptr<const rr::Set>()> rules_;
  const Slots slots_;
  base::Clock& clock_;

  mutable std::mutex mu_;
  std::map<int, Record> records_;
  uint64_t seq_ = 0;
  std::unordered_map<int64_t, int64_t> lastTime_;  // pid to newest report time, Unix seconds
  std::optional<base::Timer> timer_;
  bool stopped_ = false;
  std::set<std::string> logged_;

  mutable std::mutex logMu_;
  std::set<std::string> untrustedLogged_;
};

// Orders copies: later Time first, then higher seq.
void newestFirst(std::vector<Record>& records);

// The rule-set view of a record.
rr::Record ruleRecord(const Record& r);

// Program names in log lines.
std::string programName(std::string_view path);  // last element, cut to 64 bytes at a UTF-8 boundary
std::string cutForLog(std::string_view s);         // the same cut without the path step
std::string escapeForLog(std::string_view text);   // a quoted literal's inside
std::string LogName(std::string_view path);
std::string flagForLog(std::string_view flag);

// Owners.
base::Result<ownerInfo> checkOwner(const Terminal& terminal, Facts& facts, int pid);
bool ownerGone(Facts& facts, const Record& record);
wrapperChain wrappersOf(const Terminal& terminal, Facts& facts, const Record& record);
struct exeNames {
  std::string path;
  std::string name;
};
base::Result<exeNames> exeName(Facts& facts, int pid);

// Launch lines.
using StartReader = std::function<base::Result<std::string>(int pid)>;
using ArgsEnvReader =
    std::function<base::Result<::internal::procinfo::Reader::ArgsEnv>(int pid, const std::vector<std::string>& names)>;
base::Result<std::vector<std::string>> readLaunchLineWith(const StartReader& start, const ArgReader& args, int pid,
                                                          const std::string& startID);
launchLine readLaunchLineAndEnvWith(const StartReader& start, const ArgReader& args, const ArgsEnvReader& argsEnv,
                                    int pid, const std::string& startID, const std::vector<std::string>& names);
bool holdsToken(std::span<const std::string> list, std::string_view token);
// The chain, or false when a wrapper that is not a shell holds the token.
std::pair<std::vector<rr::Process>, bool> withoutToken(std::vector<rr::Process> chain, std::string_view token);

}  // namespace blocks::terminal::internal::resumestore
