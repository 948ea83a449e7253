// Who may own a record: a process of the server's user that runs in the
// terminal's job and descends from its child. Every fact read about another
// process is bracketed by its start identity, so a pid that a new process
// took over meanwhile never passes for the old one.
#include <unistd.h>

#include <algorithm>

#include "base/fs/files.h"
#include "blocks/terminal/internal/proctree/proctree.h"
#include "blocks/terminal/internal/resumestore/resumestore.h"
#include "internal/procinfo/recognise.h"
#include "internal/pty/pty.h"

namespace blocks::terminal::internal::resumestore {

namespace procinfo = ::internal::procinfo;

constinit const base::Sentinel ErrNoChild{"terminal has no child"};
constinit const base::Sentinel ErrJobUnknown{"terminal's job is unknown"};
constinit const base::Sentinel ErrNotRunning{"process is not running"};
constinit const base::Sentinel ErrOtherUser{"process runs as another user"};
constinit const base::Sentinel ErrOtherTerminal{"process runs on another terminal"};
constinit const base::Sentinel ErrNotDescendant{"process does not descend from the terminal's child"};

namespace {

class systemFacts final : public Facts {
 public:
  base::Result<std::string> Start(int pid) override { return procinfo::StartID(pid); }
  base::Result<procinfo::UserIDs> UserIDs(int pid) override { return procinfo::UserIDsOf(pid); }
  base::Result<uint32_t> ServerUID() override {
    // geteuid cannot fail here, but the rule keeps whatever the first read
    // gave, error included, for the life of the process.
    static const base::Result<uint32_t> uid = static_cast<uint32_t>(geteuid());
    return uid;
  }
  std::vector<int> Ancestors(int pid, int root) override { return proctree::Ancestors(pid, root); }
  base::Result<std::string> Exe(int pid) override { return procinfo::Exe(pid); }
  base::Result<std::vector<std::string>> Args(int pid) override { return procinfo::Args(pid); }
  base::Result<std::map<std::string, std::string>> Env(int pid, const std::vector<std::string>& names) override {
    return procinfo::Env(pid, names);
  }
  base::Result<procinfo::Reader::ArgsEnv> ArgsAndEnv(int pid, const std::vector<std::string>& names) override {
    return procinfo::ArgsAndEnv(pid, names);
  }
  base::Result<std::string> Cwd(int pid) override { return procinfo::Cwd(pid); }
  base::Result<bool> InJob(::internal::pty::Primary& console, int pid, std::span<const int> ancestors) override {
    std::vector<uint32_t> chain(ancestors.begin(), ancestors.end());
    return console.ContainsProcess(static_cast<pid_t>(pid), chain);
  }
};

// sameUser: the process is the server's user in all three of its uids, so
// neither a set-uid program nor one that dropped or switched its rights
// passes for the server's own.
base::Error sameUser(Facts& facts, int pid) {
  auto server = facts.ServerUID();
  if (!server) return ErrOtherUser;
  auto ids = facts.UserIDs(pid);
  if (!ids) return base::Is(ids.error(), base::ErrPermission) ? base::Error(ErrOtherUser) : base::Error(ErrNotRunning);
  if (ids->Real != *server || ids->Effective != *server || ids->Saved != *server) return ErrOtherUser;
  return {};
}

bool allRunning(Facts& facts, std::span<const int> ancestors) {
  return std::all_of(ancestors.begin(), ancestors.end(), [&](int a) { return facts.Start(a).has_value(); });
}

struct wrapperFound {
  bool wrapped = false;
  std::string name;
};

wrapperFound findWrapper(Facts& facts, std::span<const int> ancestors, int child, bool childIsShell) {
  for (int a : ancestors) {
    if (a == child && childIsShell) continue;
    auto n = exeName(facts, a);
    if (!n) return {true, ""};
    if (!procinfo::IsShell(n->name)) return {true, n->name};
  }
  return {};
}

}  // namespace

Facts& SystemFacts() {
  static systemFacts facts;
  return facts;
}

base::Result<exeNames> exeName(Facts& facts, int pid) {
  JOV_ASSIGN_OR_RETURN(std::string path, facts.Exe(pid));
  std::string name = base::Base(path);
  if (name == "busybox" || name == "toybox") {
    // A multi-call program counts as the applet it runs: busybox sh is a shell.
    if (auto args = facts.Args(pid)) name = procinfo::AppletName(name, *args);
  }
  return exeNames{std::move(path), std::move(name)};
}

base::Result<ownerInfo> checkOwner(const Terminal& terminal, Facts& facts, int pid) {
  const int child = terminal.ChildPID();
  if (child == 0) return base::Unexpected(ErrNoChild);
  const std::shared_ptr<::internal::pty::Primary> console = terminal.Primary();
  if (!console) return base::Unexpected(ErrJobUnknown);
  if (pid <= 0) return base::Unexpected(ErrNotRunning);
  // Reading the stat line is this system's opening for limited query: a
  // process that is gone or a zombie has no start identity.
  auto start = facts.Start(pid);
  if (!start) {
    return base::Unexpected(base::Is(start.error(), base::ErrPermission) ? base::Error(ErrOtherUser)
                                                                         : base::Error(ErrNotRunning));
  }
  if (base::Error e = sameUser(facts, pid)) return base::Unexpected(e);

  ownerInfo info;
  info.startID = std::move(*start);
  base::Error ancestry;
  if (pid != child) {
    info.ancestors = facts.Ancestors(pid, child);
    if (info.ancestors.empty()) {
      ancestry = ErrNotDescendant;
    } else {
      wrapperFound w = findWrapper(facts, info.ancestors, child, terminal.ChildIsShell());
      info.wrapped = w.wrapped;
      info.wrapper = std::move(w.name);
      if (!allRunning(facts, info.ancestors)) {
        ancestry = ErrNotDescendant;
        info.ancestors.clear();
      }
    }
  }
  // The job decides first: a stranger is told it runs elsewhere whatever
  // its ancestry says.
  auto in = facts.InJob(*console, pid, info.ancestors);
  if (!in) {
    return base::Unexpected(base::Is(in.error(), base::ErrUnsupported) ? base::Error(ErrJobUnknown)
                                                                       : base::Error(ErrOtherTerminal));
  }
  if (!*in) return base::Unexpected(ErrOtherTerminal);
  if (ancestry) return base::Unexpected(ancestry);
  if (auto cwd = facts.Cwd(pid)) info.cwd = std::move(*cwd);
  // Everything above was read about this very process only if it is still
  // the one whose start was read first.
  auto again = facts.Start(pid);
  if (!again || *again != info.startID) return base::Unexpected(ErrNotRunning);
  return info;
}

bool ownerGone(Facts& facts, const Record& record) {
  auto start = facts.Start(record.Pid);
  return !start || *start != record.StartID;
}

wrapperChain wrappersOf(const Terminal& terminal, Facts& facts, const Record& record) {
  // Only a wrapped record has a chain; one under shells alone gets none.
  if (record.ancestors.empty() || !record.Wrapped) return {};
  const int child = terminal.ChildPID();
  const bool childIsShell = terminal.ChildIsShell();
  wrapperChain out;
  for (int a : record.ancestors) {
    if (a == child && childIsShell) continue;
    auto n = exeName(facts, a);
    if (!n) return {};
    const bool shell = procinfo::IsShell(n->name);
    auto args = facts.Args(a);
    if (!args && !shell) return {};
    out.chain.push_back(rr::Process{std::move(n->path), args ? std::move(*args) : std::vector<std::string>{}});
  }
  if (out.chain.empty()) return {};
  // The chain counts only for the process and parentage the record was
  // checked with.
  auto exe = facts.Exe(record.Pid);
  if (!exe) return {};
  if (facts.Ancestors(record.Pid, child) != record.ancestors) return {};
  auto start = facts.Start(record.Pid);
  if (!start || *start != record.StartID) return {};
  out.exe = std::move(*exe);
  return out;
}

}  // namespace blocks::terminal::internal::resumestore
