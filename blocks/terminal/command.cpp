#include "blocks/terminal/command.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "base/fs/files.h"
#include "blocks/terminal/internal/proctree/proctree.h"
#include "internal/procinfo/procinfo.h"
#include "internal/procinfo/recognise.h"

namespace blocks::terminal {

namespace procinfo = ::internal::procinfo;

namespace {

// Entry lists are reused, so looking at a terminal's processes allocates
// nothing once the pool is warm.
class EntryPool {
 public:
  std::vector<ProcessEntry> Get() {
    std::lock_guard lock(mu_);
    if (free_.empty()) {
      std::vector<ProcessEntry> v;
      v.reserve(32);
      return v;
    }
    auto v = std::move(free_.back());
    free_.pop_back();
    v.clear();
    return v;
  }
  void Put(std::vector<ProcessEntry> v) {
    std::lock_guard lock(mu_);
    if (free_.size() < 64) free_.push_back(std::move(v));
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<ProcessEntry>> free_;
};

EntryPool& Pool() {
  static EntryPool* pool = new EntryPool;
  return *pool;
}

bool InGroup(const ProcessEntry& e, std::optional<uint32_t> group) { return !group || e.PGID == *group; }

bool IsChildOf(const ProcessEntry& c, const ProcessEntry& parent, std::optional<uint32_t> group) {
  return !c.ConsoleHelper && c.ParentPID == parent.PID && c.PID != parent.PID && c.CreateTime >= parent.CreateTime &&
         InGroup(c, group);
}

struct Children {
  int newest = -1;
  int count = 0;
};

Children ChildrenOf(std::span<const ProcessEntry> entries, int parent, std::optional<uint32_t> group) {
  Children out;
  for (size_t j = 0; j < entries.size(); ++j) {
    if (!IsChildOf(entries[j], entries[parent], group)) continue;
    ++out.count;
    if (out.newest < 0 || entries[j].CreateTime > entries[out.newest].CreateTime) out.newest = int(j);
  }
  return out;
}

}  // namespace

std::string CommandName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  if (out.size() > 3 && out.ends_with(".exe")) out.resize(out.size() - 4);
  return out;
}

bool IsWrapper(uint32_t pid, std::string_view name) {
  static constexpr std::string_view kWrappers[] = {"go",     "su",     "uv",      "git",    "nix",
                                                   "uvx",    "doas",   "sudo",    "time",   "cargo",
                                                   "poetry", "script", "timeout", "caffeinate"};
  for (std::string_view w : kWrappers) {
    if (name == w) return true;
  }
  if (name != "node" && name != "nodejs") return false;
  auto inv = procinfo::ReadInvocation(int(pid));
  if (!inv || inv->script.empty()) return false;
  std::string_view script = inv->script;
  size_t sep = script.find_last_of("/\\");
  std::string_view base = sep == std::string_view::npos ? script : script.substr(sep + 1);
  size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) base = base.substr(0, dot);
  static constexpr std::string_view kRunners[] = {"npm", "npx", "pnpm", "pnpx", "yarn", "npm-cli", "npx-cli"};
  for (std::string_view r : kRunners) {
    if (base == r) return true;
  }
  return false;
}

std::optional<std::string> ExeName(uint32_t pid) {
  auto exe = procinfo::Exe(int(pid));
  if (!exe) return std::nullopt;
  return base::Base(*exe);
}

int OldestOrphan(std::span<const ProcessEntry> entries, uint32_t child, std::optional<uint32_t> group) {
  int oldest = -1;
  for (size_t i = 0; i < entries.size(); ++i) {
    const ProcessEntry& e = entries[i];
    if (e.ConsoleHelper || e.PID == child || !InGroup(e, group)) continue;
    bool hasParent = false;
    for (const ProcessEntry& p : entries) {
      if (p.PID == e.ParentPID && p.PID != e.PID && p.CreateTime <= e.CreateTime) {
        hasParent = true;
        break;
      }
    }
    if (hasParent) continue;
    if (oldest < 0 || e.CreateTime < entries[oldest].CreateTime) oldest = int(i);
  }
  return oldest;
}

int FirstInPipeline(std::span<const ProcessEntry> entries, int parent, int chosen, std::optional<uint32_t> group) {
  constexpr uint64_t kWindow = 2500000;  // 0.25 s in 100 ns units
  for (;;) {
    const ProcessEntry& c = entries[chosen];
    int best = -1;
    for (size_t j = 0; j < entries.size(); ++j) {
      const ProcessEntry& e = entries[j];
      if (!IsChildOf(e, entries[parent], group)) continue;
      bool before = e.CreateTime < c.CreateTime || (e.CreateTime == c.CreateTime && e.PID < c.PID);
      if (!before || c.CreateTime - e.CreateTime > kWindow) continue;
      if (best < 0 || e.CreateTime > entries[best].CreateTime ||
          (e.CreateTime == entries[best].CreateTime && e.PID > entries[best].PID)) {
        best = int(j);
      }
    }
    if (best < 0) return chosen;
    chosen = best;
  }
}

CommandResult CommandInTree(std::span<const ProcessEntry> entries, uint32_t child, bool childIsShell,
                            const NameFunc& name, std::optional<uint32_t> group, const WrapperFunc& isWrapper) {
  int start = -1;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].PID == child && !entries[i].ConsoleHelper) {
      start = int(i);
      break;
    }
  }
  bool wentOrphan = false;
  if (start < 0) {
    start = OldestOrphan(entries, child, group);
    if (start < 0) {
      if (entries.empty()) return {};
      size_t newest = 0;
      for (size_t i = 1; i < entries.size(); ++i) {
        if (entries[i].CreateTime > entries[newest].CreateTime) newest = i;
      }
      return {entries[newest].PID, "", false};
    }
    wentOrphan = true;
  }
  const int childIndex = wentOrphan ? -1 : start;
  bool wrapper = false;
  int cur = start;
  int visited = start;
  for (size_t step = 0; step < entries.size(); ++step) {
    visited = cur;
    Children kids = ChildrenOf(entries, cur, group);
    int next = kids.newest;
    const bool isChild = cur == childIndex;
    if (kids.count == 0) {
      if (wentOrphan || !isChild) break;
      next = OldestOrphan(entries, child, group);
      if (next < 0) break;
      wentOrphan = true;
    }
    if (!(isChild && childIsShell)) {
      auto n = name(entries[cur].PID);
      if (!n) break;
      std::string cn = CommandName(*n);
      if (procinfo::IsShell(cn)) {
        if (kids.count > 1) next = FirstInPipeline(entries, cur, next, group);
      } else if (kids.count == 1 && isWrapper(entries[cur].PID, cn)) {
        wrapper = true;
      } else {
        return {entries[cur].PID, *n, wrapper};
      }
    } else if (kids.count > 1) {
      next = FirstInPipeline(entries, cur, next, group);
    }
    cur = next;
  }
  return {entries[visited].PID, "", wrapper};
}

namespace {

struct PooledList {
  std::vector<ProcessEntry> l = Pool().Get();
  ~PooledList() { Pool().Put(std::move(l)); }
};

// The walk over the foreground group from its live leader. It starts with
// the leader and its children, and wherever the walk ends on a process
// whose children are not yet read, reads them and walks again, so it reads
// the processes on its path and their siblings only. A leader that has
// exited while the group still holds the terminal (a job just ended and
// the shell has not yet taken the terminal back, or the first process of a
// pipeline ended first) gives way to the terminal's program, from which the
// walk follows the group's members only. None when neither can be read as
// the job's, or the children lists cannot be read.
std::optional<CommandResult> WalkFromLeader(const ForegroundSource& src, const NameFunc& name) {
  auto group = src.foregroundGroup();
  if (!group || *group <= 0) return std::nullopt;
  auto leader = src.jobEntry(*group);
  if (!leader && src.childPID > 0 && *group != src.childPID) leader = src.jobEntry(src.childPID);
  if (!leader || leader->ConsoleHelper || leader->PGID != leader->PID ||
      (leader->PID != uint32_t(*group) && leader->PID != uint32_t(src.childPID))) {
    return std::nullopt;
  }
  PooledList pooled;
  std::vector<ProcessEntry>& list = pooled.l;
  list.push_back(*leader);
  const uint32_t start = leader->PID;
  const bool startIsShell = src.childPID > 0 && start == uint32_t(src.childPID) && src.childIsShell;
  // Each walk asks again for the names of the processes it passed.
  std::vector<std::pair<uint32_t, std::optional<std::string>>> names;
  const NameFunc cached = [&](uint32_t pid) -> std::optional<std::string> {
    for (const auto& [p, n] : names) {
      if (p == pid) return n;
    }
    names.emplace_back(pid, name(pid));
    return names.back().second;
  };
  std::vector<uint32_t> read;
  constexpr int kMaxDepth = 256;
  uint32_t next = start;
  CommandResult r;
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    const auto at = std::find_if(list.begin(), list.end(), [&](const ProcessEntry& e) { return e.PID == next; });
    if (at == list.end()) break;
    const ProcessEntry parent = *at;
    const size_t before = list.size();
    if (base::Error err = src.appendChildren(parent, list)) {
      if (next == start) return std::nullopt;
      list.resize(before);  // gone meanwhile: it has no children
    }
    // A process that moved between two lists while they were read counts
    // once.
    list.erase(std::remove_if(list.begin() + ptrdiff_t(before), list.end(),
                              [&](const ProcessEntry& e) {
                                return std::any_of(list.begin(), list.begin() + ptrdiff_t(before),
                                                   [&](const ProcessEntry& o) { return o.PID == e.PID; });
                              }),
               list.end());
    read.push_back(next);
    r = CommandInTree(list, start, startIsShell, cached, uint32_t(*group));
    if (std::find(read.begin(), read.end(), r.pid) != read.end()) return r;
    next = r.pid;
  }
  return r;
}

}  // namespace

base::Result<CommandResult> FindCommand(const ForegroundSource& src, const NameFunc& name) {
  if (src.foregroundGroup && src.jobEntry && src.appendChildren) {
    if (auto r = WalkFromLeader(src, name)) return *r;
  }
  PooledList pooled;
  std::vector<ProcessEntry>& list = pooled.l;
  if (base::Error err = src.appendEntries(list)) return base::Unexpected(err);
  const uint32_t child = uint32_t(std::max(src.childPID, 0));
  auto fg = src.foregroundPID();
  if (fg && *fg > 0) {
    const ProcessEntry* entry = nullptr;
    bool leaderAlive = false;
    for (const auto& e : list) {
      if (e.PID == uint32_t(*fg) && !e.ConsoleHelper) entry = &e;
    }
    if (entry) {
      for (const auto& e : list) leaderAlive = leaderAlive || e.PID == entry->PGID;
      // The foreground lookup hands out the group's leader, or its newest
      // member once the leader is gone; anything else came from its own
      // fallback, so the pty could not be asked.
      if (entry->PGID == entry->PID || !leaderAlive) {
        const uint32_t start = entry->PID;
        return CommandInTree(list, start, start == child && src.childIsShell, name, entry->PGID);
      }
    }
  }
  return CommandInTree(list, child, src.childIsShell, name);
}

namespace {

std::string Clean(const std::string& p) {
  std::string out = std::filesystem::path(p).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string JoinTo(const std::string& p, const std::string& cwd) {
  if (p.empty()) return "";
  if (p.front() == '/') return Clean(p);
  if (cwd.empty()) return "";
  return Clean(cwd + "/" + p);
}

std::optional<std::string> UserName(int uid) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? size_t(size) : 16384);
  for (int attempt = 0; attempt < 4; ++attempt) {
    struct passwd pw{};
    struct passwd* out = nullptr;
    int rc = getpwuid_r(uid_t(uid), &pw, buf.data(), buf.size(), &out);
    if (rc == ERANGE) {
      buf.resize(buf.size() * 4);
      continue;
    }
    if (rc != 0 || out == nullptr || out->pw_name == nullptr) return std::nullopt;
    return std::string(out->pw_name);
  }
  return std::nullopt;
}

}  // namespace

std::string SanitizeArgv0(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (b < 0x80) {
      n = 1;
      cp = b;
    } else if (b >= 0xC2 && b <= 0xDF) {
      n = 2;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 3;
      cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 4;
      cp = b & 0x07;
    }
    bool valid = n > 0 && i + n <= s.size();
    for (size_t k = 1; valid && k < n; ++k) {
      unsigned char c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (valid && n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) valid = false;
    if (valid && n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) valid = false;
    if (!valid) {
      ++i;
      continue;
    }
    bool control = cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
    if (!control) {
      if (out.size() + n > 256) break;
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string InvokedPath(const std::string& p, const std::string& executable, const std::string& cwd) {
  std::string joined = JoinTo(p, cwd);
  if (joined.empty() || executable.empty()) return "";
  struct stat a{}, b{};
  if (::stat(joined.c_str(), &a) != 0 || ::stat(executable.c_str(), &b) != 0) return "";
  if (a.st_dev != b.st_dev || a.st_ino != b.st_ino) return "";
  return joined;
}

std::string ScriptPath(const std::string& s, const std::string& cwd) {
  std::string joined = JoinTo(s, cwd);
  if (joined.empty()) return "";
  struct stat st{};
  if (::stat(joined.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  return joined;
}

std::optional<ProcessInfo> DescribeProcess(int pid) {
  auto st = procinfo::Stat(pid);
  if (!st) return std::nullopt;
  ProcessInfo info;
  info.Pid = pid;
  info.UserId = st->UID;
  info.Name = st->Name;
  if (auto user = UserName(st->UID)) info.User = *user;
  if (auto exe = procinfo::Exe(pid)) {
    info.Path = *exe;
    info.Name = base::Base(*exe);
  }
  if (auto cwd = procinfo::Cwd(pid)) info.Cwd = *cwd;
  auto inv = procinfo::ReadInvocation(pid);
  if (!inv) return info;
  // Linux records no start path apart from the first argument, and that
  // names a file only when it holds a slash.
  if (inv->argv0.find('/') != std::string::npos) info.InvokedPath = InvokedPath(inv->argv0, info.Path, info.Cwd);
  info.Argv0 = SanitizeArgv0(inv->argv0);
  info.Script = ScriptPath(inv->script, info.Cwd);
  return info;
}

std::optional<std::vector<ProcessInfo>> DescribeAncestors(int pid, int child, const std::optional<ProcessInfo>& childInfo,
                                                          const DescribeFunc& describe) {
  std::vector<int> chain = ::blocks::terminal::internal::proctree::Ancestors(pid, child);
  if (chain.empty()) return std::nullopt;
  std::vector<ProcessInfo> out;
  out.reserve(chain.size());
  for (int p : chain) {
    if (p == child && childInfo) {
      out.push_back(*childInfo);
      continue;
    }
    auto info = describe(p);
    if (!info) return std::nullopt;
    out.push_back(std::move(*info));
  }
  return out;
}

}  // namespace blocks::terminal
