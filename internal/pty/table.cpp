// The system's process table and the job queries of a Primary.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <unordered_set>

#include "base/fs/fd.h"
#include "base/fs/files.h"
#include "internal/procinfo/procinfo.h"
#include "internal/pty/pty.h"
#include "internal/pty/watcher.h"

namespace internal::pty {

namespace {

// 100 ns units between 1601-01-01 and 1970-01-01.
constexpr uint64_t kEpochDelta = 116444736000000000ULL;

ProcessTable::Proc procOf(const procinfo::StatFields& st) {
  return {st.pid, st.ppid, st.pgrp, st.session, st.tty_nr, static_cast<int64_t>(st.starttime)};
}

base::Result<std::vector<ProcessTable::Proc>> Scan(const std::string& root) {
  std::vector<ProcessTable::Proc> out;
  DIR* d = opendir(root.c_str());
  if (!d) return base::Unexpected(base::MakePathError("open", root, errno));
  const int dfd = dirfd(d);
  while (dirent* e = readdir(d)) {
    const char* n = e->d_name;
    if (*n < '1' || *n > '9') continue;
    const std::string leaf = std::string(n) + "/stat";
    auto fd = base::OpenAt(dfd, leaf, O_RDONLY);
    if (!fd) continue;  // exited during the scan
    char buf[1024];
    const ssize_t got = ::read(*fd, buf, sizeof buf);
    close(*fd);
    if (got <= 0) continue;
    auto st = procinfo::ParseStat(std::string_view(buf, static_cast<size_t>(got)));
    if (!st || st->state == 'Z' || st->state == 'X') continue;
    out.push_back(procOf(*st));
  }
  closedir(d);
  return out;
}

ProcessEntry EntryOf(const procinfo::StatFields& st) {
  ProcessEntry e;
  e.PID = static_cast<uint32_t>(st.pid);
  e.ParentPID = static_cast<uint32_t>(std::max(st.ppid, 0));
  auto t = procinfo::System().StartTime100ns(st);
  e.CreateTime = t ? *t + kEpochDelta : 0;
  e.PGID = static_cast<uint32_t>(std::max(st.pgrp, 0));
  e.Threads = static_cast<uint32_t>(std::max(st.num_threads, 0));
  return e;
}

// A process whose main thread reads as a zombie while its other threads
// run on, as when it exits all of them at once: true when it has gone
// within a moment. Until then its children, and the orphans it adopted,
// hang on one of those threads.
bool exitsSoon(int pid) {
  base::Fd fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (!fd) return errno == ESRCH;
  pollfd gone{fd.get(), POLLIN, 0};
  return ::poll(&gone, 1, 50) == 1;
}

// A parent that did not go within that moment: it is not waited for again,
// by any table of this process.
std::atomic<int> lingering{0};

}  // namespace

base::Error ProcessTable::Ensure() {
  if (read_) return err_;
  read_ = true;
  ++reads_;
  auto procs = Scan(root_);
  if (!procs) {
    err_ = procs.error();
    procs_.clear();
  } else {
    procs_ = std::move(*procs);
    err_ = {};
  }
  by_pid_.resize(procs_.size());
  by_parent_.resize(procs_.size());
  for (uint32_t i = 0; i < procs_.size(); ++i) by_pid_[i] = by_parent_[i] = i;
  std::sort(by_pid_.begin(), by_pid_.end(), [this](uint32_t a, uint32_t b) {
    return procs_[a].pid != procs_[b].pid ? procs_[a].pid < procs_[b].pid : a < b;
  });
  std::sort(by_parent_.begin(), by_parent_.end(), [this](uint32_t a, uint32_t b) {
    return procs_[a].ppid != procs_[b].ppid ? procs_[a].ppid < procs_[b].ppid : a < b;
  });
  return err_;
}

const ProcessTable::Proc* ProcessTable::Find(int pid) const {
  auto it = std::lower_bound(by_pid_.begin(), by_pid_.end(), pid,
                             [this](uint32_t i, int v) { return procs_[i].pid < v; });
  if (it == by_pid_.end() || procs_[*it].pid != pid) return nullptr;
  return &procs_[*it];
}

std::span<const uint32_t> ProcessTable::ChildrenOf(int pid) const {
  auto lo = std::lower_bound(by_parent_.begin(), by_parent_.end(), pid,
                             [this](uint32_t i, int v) { return procs_[i].ppid < v; });
  auto hi = std::upper_bound(lo, by_parent_.end(), pid, [this](int v, uint32_t i) { return v < procs_[i].ppid; });
  return {by_parent_.data() + (lo - by_parent_.begin()), static_cast<size_t>(hi - lo)};
}

const ProcessTable::Node& ProcessTable::node(int pid) {
  auto [it, fresh] = walked_.try_emplace(pid);
  if (fresh) {
    auto st = root_ == "/proc" ? procinfo::System().ReadStat(pid) : procinfo::Reader(root_).ReadStat(pid);
    if (AfterRead) AfterRead();
    if (st) {
      it->second.live = true;
      it->second.p = procOf(*st);
      it->second.threads = st->num_threads;
    }
  }
  return it->second;
}

base::Error ProcessTable::children(const Node& n, std::vector<int>& out, bool reaper) {
  const size_t from = out.size();
  base::Error err = root_ == "/proc" ? procinfo::System().AppendChildren(n.p.pid, out, n.threads)
                                     : procinfo::Reader(root_).AppendChildren(n.p.pid, out, n.threads);
  if (AfterRead) AfterRead();
  if (!err) return {};
  out.resize(from);
  // A reaper whose list cannot be read (/proc mounted to hide other users'
  // processes) may hold orphans of the session: only the whole table tells.
  if (reaper || base::Is(err, procinfo::ErrUnsupported)) return base::ErrUnsupported;
  return {};  // gone since, as a process that exits during a table read
}

// An orphan goes to the nearest ancestor that asked to reap orphans, else
// to the namespace's init, so whatever left a session's trees hangs under
// this server (when it reaps), one of its ancestors or process 1. Nothing
// tells which ancestors reap, so all of them count; nearest first, because
// an orphan only ever moves up.
const std::vector<int>& ProcessTable::reapers() {
  if (reapers_read_) return reapers_;
  reapers_read_ = true;
  if (root_ == "/proc") {
    const int self = ::getpid();
    int reaps = 0;
    if (self == 1 || (prctl(PR_GET_CHILD_SUBREAPER, &reaps) == 0 && reaps != 0)) reapers_.push_back(self);
    const int parent = ::getppid();
    int p = parent;
    for (int depth = 0; p > 0 && depth < 64; ++depth) {
      if (std::find(reapers_.begin(), reapers_.end(), p) != reapers_.end()) break;
      // A parent that is gone by its stat, as the client that started this
      // server often is at the first poll of the first terminal, has handed
      // all its children, this server and any orphans among them, to the
      // server's new parent once its last thread is gone too: the walk goes
      // on from there, and the whole table is not needed.
      if (p == parent && !node(p).live) {
        int now = ::getppid();
        if (now == p && p != lingering.load(std::memory_order_relaxed)) {
          if (!exitsSoon(p)) lingering.store(p, std::memory_order_relaxed);
          now = ::getppid();
        }
        if (now != p) {
          p = now;
          continue;
        }
      }
      reapers_.push_back(p);
      p = node(p).p.ppid;  // one that cannot be read ends the walk up, and its list fails below
    }
  }
  if (std::find(reapers_.begin(), reapers_.end(), 1) == reapers_.end()) reapers_.push_back(1);
  return reapers_;
}

// The reapers' lists are read once for all the terminals of a scan: an
// orphan made meanwhile hangs on in its old place or is seen by the next.
base::Result<const std::vector<int>*> ProcessTable::reaperChildren(int pid) {
  for (const auto& [r, kids] : reaper_kids_) {
    if (r == pid) return &kids;
  }
  const Node& n = node(pid);
  if (!n.live) return base::Unexpected(base::ErrUnsupported);
  // The kernel hands an orphan to the reaper's first live thread, which is
  // its main thread until that one exits, and a live stat says it has not
  // (one that has shows the whole process as a zombie, and the whole table
  // answers instead). So the main thread's list holds every orphan; the
  // other threads' lists hold what those threads started, which descends
  // from no terminal of ours. Process 1 alone may run dozens of threads.
  // This server's own threads start the terminals, though, and a leader
  // that clones with CLONE_PARENT hands its child to the thread that
  // started it: here every thread counts.
  Node main = n;
  if (pid != ::getpid()) main.threads = 1;
  std::vector<int> kids;
  if (base::Error err = children(main, kids, true)) return base::Unexpected(err);
  reaper_kids_.emplace_back(pid, std::move(kids));
  return &reaper_kids_.back().second;
}

base::Error ProcessTable::AppendSession(int sid, uint64_t start, const Primary* self, bool follow,
                                        std::vector<uint32_t>& ids) {
  const Node& leader = node(sid);
  if (leader.live && static_cast<uint64_t>(leader.p.order) != start) return {};
  struct Visit {
    int pid;
    bool parentIn;  // the parent is one of ours, so a descendant may follow it
    int64_t parentOrder;
  };
  std::vector<Visit> queue;
  std::unordered_set<int> seen;
  std::vector<int> kids;
  const int server = ::getpid();
  auto walk = [&](size_t from) -> base::Error {
    for (size_t i = from; i < queue.size(); ++i) {
      const Visit v = queue[i];
      const Node& n = node(v.pid);
      if (!n.live) continue;
      bool in = n.p.session == sid;
      if (!in && follow && v.parentIn && n.p.order >= v.parentOrder) {
        auto other = LookupJobProcess(v.pid);
        in = !other || other.get() == self;
      }
      if (in) ids.push_back(static_cast<uint32_t>(v.pid));
      // Sessions are inherited, and a process can only leave one for a
      // session of its own: one outside both was never in sid, nor was
      // anything it started.
      if (!in && n.p.session != v.pid) continue;
      kids.clear();
      if (base::Error err = children(n, kids)) return err;
      for (int k : kids) {
        if (seen.insert(k).second) queue.push_back({k, in, n.p.order});
      }
    }
    return {};
  };
  if (leader.live) {
    seen.insert(sid);
    queue.push_back({sid, false, 0});
    if (base::Error err = walk(0)) return err;
  }
  for (int r : reapers()) {
    auto adopted = reaperChildren(r);
    if (!adopted) return adopted.error();
    const size_t from = queue.size();
    for (int k : **adopted) {
      // The server's own tree holds its terminals' leaders, each a session
      // of its own.
      if (k == server || seen.contains(k)) continue;
      const Node& n = node(k);
      // Only what started after the leader can descend from it.
      if (!n.live || n.p.order < static_cast<int64_t>(start) || (n.p.session != sid && n.p.session != k)) continue;
      seen.insert(k);
      queue.push_back({k, false, 0});
    }
    if (base::Error err = walk(from)) return err;
  }
  return {};
}

std::shared_ptr<Primary> LookupJobProcess(pid_t pid) {
  for (auto& p : ExitWatcher::Get().primaries()) {
    auto in = p->JobContains(pid);
    if (in && *in) return p;
  }
  return nullptr;
}

bool Primary::sessionStale() const {
  auto st = procinfo::System().ReadStat(child_pid_);
  return st && st->starttime != child_start_;
}

base::Result<bool> Primary::JobContains(pid_t pid) {
  if (in_cgroup_) {
    auto data = base::ReadFile("/proc/" + std::to_string(pid) + "/cgroup");
    if (!data) return false;
    const size_t at = data->find("0::");
    if (at == std::string::npos) return false;
    std::string path = data->substr(at + 3);
    path = path.substr(0, path.find('\n'));
    return !cgroup_path_.empty() && path == cgroup_path_;
  }
  if (sessionStale()) return false;
  auto st = procinfo::System().ReadStat(pid);
  return st && st->session == child_pid_;
}

base::Error Primary::members(std::vector<uint32_t>& ids, ProcessTable* table) {
  if (in_cgroup_) {
    auto fd = base::OpenAt(cgroup_dir_, "cgroup.procs", O_RDONLY);
    if (!fd) return fd.error();
    std::string data;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(*fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
    close(*fd);
    size_t pos = 0;
    while (pos < data.size()) {
      const size_t nl = data.find('\n', pos);
      const std::string line = data.substr(pos, nl - pos);
      if (!line.empty()) ids.push_back(static_cast<uint32_t>(std::stoul(line)));
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
    return {};
  }
  if (sessionStale()) return {};
  ProcessTable own;
  ProcessTable* t = table ? table : &own;
  if (base::Error err = t->Ensure()) return err;
  for (const auto& p : t->procs()) {
    if (p.session == child_pid_) ids.push_back(static_cast<uint32_t>(p.pid));
  }
  return {};
}

base::Error Primary::AppendJobProcessIDs(std::vector<uint32_t>& ids) { return members(ids, nullptr); }

base::Error Primary::AppendProcessIDs(std::vector<uint32_t>& ids, ProcessTable* table) {
  const size_t from = ids.size();
  if (table && table->Walk && !in_cgroup_) {
    base::Error err = table->AppendSession(child_pid_, child_start_, this, true, ids);
    if (!err) return {};
    ids.resize(from);
    if (!base::Is(err, base::ErrUnsupported)) return err;
  }
  if (base::Error err = members(ids, table)) {
    ids.resize(from);
    return err;
  }
  if (!table || !(table->FollowAll || childrenMayLeaveJob())) return {};
  if (base::Error err = table->Ensure()) return err;
  // Descendants that left the session (setsid) still belong to the
  // terminal: follow parent links, breadth first, each process once.
  std::unordered_set<uint32_t> seen(ids.begin() + static_cast<ptrdiff_t>(from), ids.end());
  for (size_t i = from; i < ids.size(); ++i) {
    const ProcessTable::Proc* parent = table->Find(static_cast<int>(ids[i]));
    if (!parent) continue;
    for (uint32_t idx : table->ChildrenOf(parent->pid)) {
      const ProcessTable::Proc& c = table->procs()[idx];
      if (c.pid == c.ppid || c.order < parent->order) continue;
      if (seen.contains(static_cast<uint32_t>(c.pid))) continue;
      // Another terminal's own process is not ours.
      if (auto other = LookupJobProcess(c.pid); other && other.get() != this) continue;
      seen.insert(static_cast<uint32_t>(c.pid));
      ids.push_back(static_cast<uint32_t>(c.pid));
    }
  }
  return {};
}

base::Result<bool> Primary::ContainsProcess(pid_t pid, std::span<const uint32_t> ancestors) {
  JOV_ASSIGN_OR_RETURN(const bool in, JobContains(pid));
  if (in) return true;
  if (!childrenMayLeaveJob()) return false;
  if (auto other = LookupJobProcess(pid); other && other.get() != this) return false;
  for (uint32_t a : ancestors) {
    auto st = procinfo::System().ReadStat(static_cast<int>(a));
    if (!st) return false;  // exited or unreadable: the walk ends
    JOV_ASSIGN_OR_RETURN(const bool member, JobContains(static_cast<pid_t>(a)));
    if (member) return true;
    if (auto other = LookupJobProcess(static_cast<pid_t>(a)); other && other.get() != this) return false;
  }
  return false;
}

base::Error Primary::RefreshJobProcesses() { return base::ErrUnsupported; }

base::Result<std::function<void()>> Primary::WatchProcesses(std::function<void()>) {
  // Nothing unprivileged reports the starts and exits of a session's
  // processes; callers poll instead.
  return base::Unexpected(base::ErrUnsupported);
}

base::Result<int> Primary::ForegroundGroup() {
  std::lock_guard lock(mu_);
  if (master_ < 0) return base::Unexpected(base::ErrClosed);
  const pid_t fg = tcgetpgrp(master_);
  if (fg <= 0) return base::Unexpected(base::Errno(errno));
  return static_cast<int>(fg);
}

base::Result<ProcessEntry> Primary::JobEntry(int pid) {
  JOV_ASSIGN_OR_RETURN(const procinfo::StatFields st, procinfo::System().ReadStat(pid));
  bool in = false;
  if (in_cgroup_) {
    in = JobContains(pid).value_or(false);
  } else if (pid == child_pid_) {
    in = st.starttime == child_start_;
  } else {
    in = st.session == child_pid_ && !sessionStale();
  }
  if (!in) return base::Unexpected(base::ErrNotExist);
  return EntryOf(st);
}

base::Error Primary::AppendChildEntries(const ProcessEntry& parent, std::vector<ProcessEntry>& entries) {
  std::vector<int> kids;
  if (base::Error err = procinfo::System().AppendChildren(static_cast<int>(parent.PID), kids, static_cast<int>(parent.Threads))) return err;
  std::sort(kids.begin(), kids.end());
  kids.erase(std::unique(kids.begin(), kids.end()), kids.end());
  for (int pid : kids) {
    auto st = procinfo::System().ReadStat(pid);
    // Gone, a zombie, or already moved to another parent since the list
    // was read.
    if (!st || st->ppid != static_cast<int>(parent.PID)) continue;
    ProcessEntry e = EntryOf(*st);
    if (e.CreateTime < parent.CreateTime) continue;
    entries.push_back(e);
  }
  return {};
}

namespace {

// Reads the processes of ids (a cgroup's members) one by one: a group's
// list is whole, so the system's table is not needed.
std::vector<ProcessTable::Proc> ReadMembers(std::span<const uint32_t> ids) {
  std::vector<ProcessTable::Proc> out;
  out.reserve(ids.size());
  for (uint32_t id : ids) {
    auto st = procinfo::System().ReadStat(static_cast<int>(id));
    if (!st) continue;
    out.push_back(procOf(*st));
  }
  return out;
}

}  // namespace

base::Result<int> Primary::NewestProcessPID() {
  ProcessTable table;
  pid_t fg = -1;
  {
    std::lock_guard lock(mu_);
    if (master_ >= 0) fg = tcgetpgrp(master_);
  }
  std::vector<uint32_t> ids;
  std::vector<ProcessTable::Proc> members;
  if (in_cgroup_) {
    if (base::Error err = AppendProcessIDs(ids, nullptr)) return base::Unexpected(err);
    members = ReadMembers(ids);
  }
  if (fg > 0) {
    if (procinfo::System().ReadStat(fg)) return fg;
    // The group's leader has gone: its newest member stands for it.
    const std::vector<ProcessTable::Proc>* procs = &members;
    if (!in_cgroup_) {
      if (base::Error err = table.Ensure()) return base::Unexpected(err);
      procs = &table.procs();
    }
    const ProcessTable::Proc* newest = nullptr;
    for (const auto& p : *procs) {
      if (p.pgrp == fg && (!newest || p.order > newest->order)) newest = &p;
    }
    if (newest) return newest->pid;
  }
  if (!in_cgroup_) {
    if (base::Error err = AppendProcessIDs(ids, &table)) return base::Unexpected(err);
    if (base::Error err = table.Ensure()) return base::Unexpected(err);
    for (uint32_t id : ids) {
      if (const ProcessTable::Proc* p = table.Find(static_cast<int>(id))) members.push_back(*p);
    }
  }
  const ProcessTable::Proc* newest = nullptr;
  for (const auto& p : members) {
    if (!newest || p.order > newest->order) newest = &p;
  }
  if (!newest) return base::Unexpected(base::ErrNotExist);
  return newest->pid;
}

base::Error Primary::AppendProcessEntries(std::vector<ProcessEntry>& entries) {
  ProcessTable table;
  std::vector<uint32_t> ids;
  if (in_cgroup_) {
    // A cgroup's list names every member, orphans included, so only they
    // are read.
    if (base::Error err = AppendProcessIDs(ids, nullptr)) return err;
    std::vector<ProcessTable::Proc> members = ReadMembers(ids);
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    const size_t before = entries.size();
    auto find = [&](int pid) -> const ProcessTable::Proc* {
      auto it = std::lower_bound(members.begin(), members.end(), pid, [](const auto& p, int v) { return p.pid < v; });
      return it != members.end() && it->pid == pid ? &*it : nullptr;
    };
    for (uint32_t id : ids) {
      const ProcessTable::Proc* p = find(static_cast<int>(id));
      if (!p) continue;
      procinfo::StatFields st;
      st.starttime = static_cast<uint64_t>(p->order);
      auto t = procinfo::System().StartTime100ns(st);
      ProcessEntry e;
      e.PID = id;
      // A parent outside the group is never another entry, so only a
      // member's start time needs checking.
      const ProcessTable::Proc* parent = find(p->ppid);
      e.ParentPID = !parent || parent->order <= p->order ? static_cast<uint32_t>(std::max(p->ppid, 0)) : 0;
      e.CreateTime = t ? *t + kEpochDelta : 0;
      e.PGID = static_cast<uint32_t>(p->pgrp);
      entries.push_back(e);
    }
    if (entries.size() == before) return base::ErrNotExist;
    return {};
  }
  if (base::Error err = AppendProcessIDs(ids, &table)) return err;
  if (base::Error err = table.Ensure()) return err;
  const size_t before = entries.size();
  for (uint32_t id : ids) {
    const ProcessTable::Proc* p = table.Find(static_cast<int>(id));
    if (!p) continue;
    procinfo::StatFields st;
    st.starttime = static_cast<uint64_t>(p->order);
    auto t = procinfo::System().StartTime100ns(st);
    ProcessEntry e;
    e.PID = id;
    const ProcessTable::Proc* parent = table.Find(p->ppid);
    e.ParentPID = parent && parent->order <= p->order ? static_cast<uint32_t>(p->ppid) : 0;
    e.CreateTime = t ? *t + kEpochDelta : 0;
    e.PGID = static_cast<uint32_t>(p->pgrp);
    entries.push_back(e);
  }
  if (entries.size() == before) return base::ErrNotExist;
  return {};
}

}  // namespace internal::pty
