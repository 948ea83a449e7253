/*
 * Answers questions about a process by reading its entry under root_: name, executable, directory,
 * arguments, environment, users, parent and start time. The methods share a few helpers: ReadStat
 * for the stat line, ReadLimited for files of unknown length, ReadLink for links, and MapErrno,
 * which turns file errors into process errors. Args, Env and ArgsAndEnv pass CheckOwned first, so
 * a process running as another user is refused before they open its command line or environment. A
 * Reader remembers the boot time once read, and OwnStartTime remembers this process's start; other
 * facts about processes are read anew on each call.
 */
#include "internal/procinfo/procinfo.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <mutex>
#include <optional>

#include "base/fs/fd.h"
#include "base/fs/files.h"
#include "internal/procinfo/recognise.h"

namespace internal::procinfo {

constinit const base::Sentinel ErrNoArgs{"procinfo: process has no arguments"};
constinit const base::Sentinel ErrUnsupported{"procinfo: unsupported on this platform"};
// The number is written out in the text, while ReadArgs applies kMaxArgsBytes; change the two
// together. The same holds for the next text and kMaxEnvBytes in ReadEnv.
constinit const base::Sentinel ErrArgsTooLong{"procinfo: command line is longer than 262144 bytes"};
constinit const base::Sentinel ErrEnvTooLong{"procinfo: environment is longer than 1048576 bytes"};

namespace {

// The system's own texts for a process that is gone and for a refusal.
base::Error NoSuchProcess() { return base::Errno(ESRCH); }
base::Error NotPermitted() { return base::Errno(EPERM); }

// A process that is gone shows as ENOENT when its file is opened and as ESRCH when it ends before
// the read; callers see ESRCH for both. Likewise EACCES becomes EPERM, so there is one error for
// each meaning.
base::Error MapErrno(int e) {
  if (e == ENOENT || e == ESRCH) return NoSuchProcess();
  if (e == EACCES || e == EPERM) return NotPermitted();
  return base::Errno(e);
}

// ReadLimited reads at most limit bytes of a file; *more says whether the
// file held more.
base::Result<std::string> ReadLimited(const std::string& path, size_t limit, bool* more) {
  auto fd = base::Open(path, O_RDONLY);
  if (!fd) return base::Unexpected(MapErrno(base::ErrnoOf(fd.error())));
  base::Fd owned(*fd);
  std::string out;
  // The buffer may grow to one byte past the limit, and that byte tells a file of exactly limit
  // bytes from a longer one. With limit 4096 it has 4097 bytes: a 4096-byte file leaves one
  // unused, a longer file fills it.
  out.resize(std::min<size_t>(limit + 1, 16384));
  size_t used = 0;
  for (;;) {
    if (used == out.size()) {
      if (out.size() > limit) break;
      // For a limit of 65536 the sizes are 16384, 32768, 65536 and 65537; once the last is full
      // the loop ends and *more becomes true.
      out.resize(std::min(out.size() * 2, limit + 1));
    }
    const ssize_t n = ::read(owned.get(), out.data() + used, out.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      // The buffer may hold part of an environment. A plain memset just before the string dies
      // could be optimised away. errno is saved first because later calls may change it.
      explicit_bzero(out.data(), out.size());
      return base::Unexpected(MapErrno(e));
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  *more = used > limit;
  // Drops the unused tail and the extra byte, so callers never get more than limit bytes.
  out.resize(std::min(used, limit));
  return out;
}

base::Result<std::string> ReadLink(const std::string& path) {
  std::string buf(4096, '\0');
  for (;;) {
    // readlink cuts a long target without saying so and adds no NUL. Only a result shorter than
    // the buffer is known to be whole; one that fills it is read again at twice the size.
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return base::Unexpected(MapErrno(errno));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// Works on the text alone and never asks the filesystem: "/a/./b/../c" becomes "/a/c", even when b
// is a link.
std::string Clean(const std::string& p) { return std::filesystem::path(p).lexically_normal().string(); }

// Every NUL ends one word, so an empty last argument survives: the caller
// has cut the terminating NUL, and "a\0" was the line of "a" and "".
std::vector<std::string> SplitNul(std::string_view data) {
  std::vector<std::string> out;
  if (data.empty()) return out;
  for (;;) {
    const size_t nul = data.find('\0');
    out.emplace_back(data.substr(0, nul));
    if (nul == std::string_view::npos) break;
    data.remove_prefix(nul + 1);
  }
  return out;
}

// The whole text must be the number: "", " 5" and "12x" all fail. *out may have been written even
// so (12 for "12x"), so use it only when this returns true.
template <class T>
bool ParseNum(std::string_view s, T* out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

base::Result<StatFields> ParseStat(std::string_view line) {
  const size_t open = line.find(" (");
  // The name is chosen by the process and may itself hold spaces and parentheses, so it ends at
  // the last ')': "7 (a) b) S 1 ..." has the name "a) b".
  const size_t close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return base::Unexpected(base::New("malformed stat line"));
  }
  StatFields st;
  if (!ParseNum(line.substr(0, open), &st.pid)) return base::Unexpected(base::New("malformed stat line: pid"));
  st.comm = std::string(line.substr(open + 2, close - open - 2));
  std::string_view rest = line.substr(close + 1);
  // Fields after the name, counting the state as field 3.
  std::string_view fields[20];
  size_t n = 0;
  while (n < 20) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (rest.empty()) break;
    // Stopping at the newline as well keeps it out of the last number on the line.
    const size_t sp = rest.find_first_of(" \n");
    fields[n++] = rest.substr(0, sp);
    if (sp == std::string_view::npos) break;
    rest.remove_prefix(sp);
  }
  if (n < 20 || fields[0].size() != 1) return base::Unexpected(base::New("malformed stat line: too few fields"));
  st.state = fields[0][0];
  // An index here is the field's number in the line less 3: the parent is field 4 and so index 1,
  // the thread count is field 20 and index 17, the start time is field 22 and index 19.
  if (!ParseNum(fields[1], &st.ppid) || !ParseNum(fields[2], &st.pgrp) || !ParseNum(fields[3], &st.session) ||
      !ParseNum(fields[4], &st.tty_nr) || !ParseNum(fields[5], &st.tpgid) || !ParseNum(fields[17], &st.num_threads) ||
      !ParseNum(fields[19], &st.starttime)) {
    return base::Unexpected(base::New("malformed stat line: bad number"));
  }
  return st;
}

Reader::Reader(std::string root) : root_(std::move(root)) {}

// One Reader for the whole process, built on the first call, so its users share one cached boot
// time.
const Reader& System() {
  static const Reader reader;
  return reader;
}

std::string Reader::Path(int pid, std::string_view leaf) const {
  return root_ + "/" + std::to_string(pid) + "/" + std::string(leaf);
}

// Reports a process that is missing and one that is a zombie with the same ESRCH, so the methods
// that call this first need not look at the state themselves.
base::Result<StatFields> Reader::ReadStat(int pid) const {
  // Process walks read this for every process they pass, so it reads into
  // the stack: the kernel writes the whole line in one read, and a short
  // read is the end of it.
  char buf[4096];
  auto fd = base::Open(Path(pid, "stat"), O_RDONLY);
  if (!fd) return base::Unexpected(MapErrno(base::ErrnoOf(fd.error())));
  base::Fd owned(*fd);
  size_t used = 0;
  while (used < sizeof buf) {
    const ssize_t n = ::read(owned.get(), buf + used, sizeof buf - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Unexpected(MapErrno(errno));
    if (n == 0) break;
    used += static_cast<size_t>(n);
    if (used < sizeof buf) break;
  }
  auto st = ParseStat(std::string_view(buf, used));
  if (!st) return base::Unexpected(st.error());
  // A zombie has no executable, directory or memory left to describe.
  if (st->state == 'Z' || st->state == 'X') return base::Unexpected(NoSuchProcess());
  return st;
}

// Gathers the text of the lists into data and parses it at the end, so a call that fails leaves
// out as it was. With threads == 1 the main thread's list is enough; otherwise every thread is
// visited, because each has a list of the children it started.
base::Error Reader::AppendChildren(int pid, std::vector<int>& out, int threads) const {
  // Not every kernel offers these lists. The probe runs once and looks at the real /proc whatever
  // root_ is, so a Reader with another root is not turned away by it.
  static const bool listed = ::access("/proc/thread-self/children", R_OK) == 0;
  if (!listed && root_ == "/proc") return ErrUnsupported;
  std::string data;
  char buf[4096];
  // Appends one thread's list; false when it cannot be opened.
  auto append = [&](int dirfd, const std::string& leaf) {
    auto fd = base::OpenAt(dirfd, leaf, O_RDONLY);
    if (!fd) return false;
    ssize_t n;
    while ((n = ::read(*fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) data.append(buf, static_cast<size_t>(n));
    }
    close(*fd);
    // Keeps two threads' lists apart: without it "12" followed by "13" would read as 1213. A
    // doubled space only yields an empty piece, which ParseNum refuses below.
    data.push_back(' ');
    return true;
  };
  const std::string task = Path(pid, "task");
  if (threads == 1) {
    // A process that starts a thread after its stat was read may miss that
    // thread's children this once, as a list read while they fork would.
    if (!append(AT_FDCWD, task + "/" + std::to_string(pid) + "/children")) return NoSuchProcess();
  } else {
    auto dfd = base::Open(task, O_RDONLY | O_DIRECTORY);
    if (!dfd) return MapErrno(base::ErrnoOf(dfd.error()));
    // On success the stream owns the descriptor and closedir closes it; on failure it is still
    // ours to close, after errno has been saved.
    DIR* d = fdopendir(*dfd);
    if (!d) {
      const int e = errno;
      close(*dfd);
      return MapErrno(e);
    }
    while (dirent* e = readdir(d)) {
      // Thread entries are numbers, so this passes over "." and "..".
      if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
      (void)append(dirfd(d), std::string(e->d_name) + "/children");  // a thread that ended has none
    }
    closedir(d);
  }
  std::string_view rest = data;
  while (!rest.empty()) {
    const size_t sp = rest.find(' ');
    int child = 0;
    if (ParseNum(rest.substr(0, sp), &child) && child > 0) out.push_back(child);
    if (sp == std::string_view::npos) break;
    rest.remove_prefix(sp + 1);
  }
  return {};
}

base::Result<uint64_t> Reader::BootTime() const {
  // Threads that race here on the first call all store the same value.
  if (const uint64_t b = btime_.load(std::memory_order_relaxed); b != 0) return b;
  bool more = false;
  JOV_ASSIGN_OR_RETURN(std::string data, ReadLimited(root_ + "/stat", 1 << 20, &more));
  // The newline in the search text ties the match to the start of a line; the 7 bytes skipped next
  // are that newline and "btime ".
  const size_t at = data.find("\nbtime ");
  if (at == std::string::npos) return base::Unexpected(base::New("no btime in " + root_ + "/stat"));
  std::string_view v = std::string_view(data).substr(at + 7);
  v = v.substr(0, v.find('\n'));
  uint64_t b = 0;
  if (!ParseNum(v, &b)) return base::Unexpected(base::New("malformed btime in " + root_ + "/stat"));
  btime_.store(b, std::memory_order_relaxed);
  return b;
}

base::Result<uint64_t> Reader::StartTime100ns(const StatFields& st) const {
  JOV_ASSIGN_OR_RETURN(const uint64_t btime, BootTime());
  static const long ticks = sysconf(_SC_CLK_TCK);
  // sysconf gives -1 when it fails; 100 then stands in, which also keeps the division below from a
  // zero divisor.
  const uint64_t tck = ticks > 0 ? static_cast<uint64_t>(ticks) : 100;
  // Whole seconds and the remaining ticks are converted apart, so that the tick count is never
  // multiplied by 10000000 in full, which could overflow. With 100 ticks a second, 12345 ticks
  // give 123 seconds as 1230000000 and 45 ticks as 4500000, so 1234500000 is added to the boot
  // time.
  return btime * 10000000ULL + st.starttime / tck * 10000000ULL + st.starttime % tck * 10000000ULL / tck;
}

// ReadStat comes first so that a zombie is reported as gone; its status file can still be read and
// would pass the user check.
base::Error Reader::CheckOwned(int pid) const {
  auto st = ReadStat(pid);
  if (!st) return st.error();
  bool more = false;
  auto status = ReadLimited(Path(pid, "status"), 1 << 16, &more);
  if (!status) return status.error();
  const size_t at = status->find("\nUid:");
  if (at == std::string::npos) return base::New("no Uid in status");
  std::string_view uids = std::string_view(*status).substr(at + 5);
  uids = uids.substr(0, uids.find('\n'));
  while (!uids.empty() && (uids.front() == '\t' || uids.front() == ' ')) uids.remove_prefix(1);
  // The effective user, as the second field: the user whose rights the
  // process has now.
  const size_t tab = uids.find('\t');
  // From "1000\t0\t0\t0" this skips the real user 1000 and keeps 0, the effective one. A line with
  // a single number is taken as it is.
  std::string_view euid_text = tab == std::string_view::npos ? uids : uids.substr(tab + 1);
  euid_text = euid_text.substr(0, euid_text.find('\t'));
  uid_t euid = 0;
  if (!ParseNum(euid_text, &euid)) return base::New("malformed Uid in status");
  if (euid != geteuid()) {
    return base::Errorf("process runs as user {}, not as the caller: {}", euid, NotPermitted());
  }
  return {};
}

base::Result<std::vector<std::string>> Reader::ReadArgs(int pid) const {
  bool more = false;
  JOV_ASSIGN_OR_RETURN(std::string data, ReadLimited(Path(pid, "cmdline"), kMaxArgsBytes, &more));
  // A cut command line would give a wrong last argument, so it is refused whole.
  if (more) return base::Unexpected(ErrArgsTooLong);
  if (data.empty()) return base::Unexpected(ErrNoArgs);
  // Arguments each end in a NUL: "ls\0-l\0" loses the last one and splits into "ls" and "-l". A
  // line without a final NUL is split as it stands.
  if (data.back() == '\0') data.pop_back();
  return SplitNul(data);
}

base::Result<std::map<std::string, std::string>> Reader::ReadEnv(int pid,
                                                                 const std::vector<std::string>& names) const {
  std::map<std::string, std::string> out;
  // With nothing asked for, the environment is not even opened.
  if (names.empty()) return out;
  bool more = false;
  auto data = ReadLimited(Path(pid, "environ"), kMaxEnvBytes, &more);
  if (!data) return base::Unexpected(base::Errorf("environment: {}", data.error()));
  std::string& block = *data;
  if (more) {
    // The block holds the start of the environment even when it is refused, so it is wiped on this
    // path too.
    explicit_bzero(block.data(), block.size());
    return base::Unexpected(base::Errorf("environment: {}", ErrEnvTooLong));
  }
  std::string_view rest = block;
  while (!rest.empty()) {
    const size_t nul = rest.find('\0');
    const std::string_view entry = rest.substr(0, nul);
    // The first '=' ends the name, so "A=b=c" gives A the value "b=c". An entry without one is
    // skipped.
    const size_t eq = entry.find('=');
    if (eq != std::string_view::npos) {
      const std::string_view name = entry.substr(0, eq);
      for (const auto& want : names) {
        // When a name occurs twice in the block the first value wins. A name that does not occur
        // is simply absent from the result.
        if (want == name && !out.contains(want)) out.emplace(want, std::string(entry.substr(eq + 1)));
      }
    }
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  // Only the requested values leave; the rest of the block may hold secrets.
  explicit_bzero(block.data(), block.size());
  return out;
}

base::Result<std::string> Reader::Exe(int pid) const {
  // Only the check matters here: a zombie is reported as gone before its link is tried.
  auto st = ReadStat(pid);
  if (!st) return base::Unexpected(base::Errorf("procinfo: exe of pid {}: {}", pid, st.error()));
  auto link = ReadLink(Path(pid, "exe"));
  if (!link) return base::Unexpected(base::Errorf("procinfo: exe of pid {}: {}", pid, link.error()));
  return Clean(*link);
}

base::Result<std::string> Reader::Cwd(int pid) const {
  auto link = ReadLink(Path(pid, "cwd"));
  if (!link) return base::Unexpected(base::Errorf("procinfo: cwd of pid {}: current directory: {}", pid, link.error()));
  return Clean(*link);
}

base::Result<std::vector<std::string>> Reader::Args(int pid) const {
  auto fail = [pid](const base::Error& e) {
    return base::Unexpected(base::Errorf("procinfo: args of pid {}: {}", pid, e));
  };
  if (base::Error e = CheckOwned(pid)) return fail(e);
  auto args = ReadArgs(pid);
  if (!args) return fail(args.error());
  return args;
}

base::Result<std::map<std::string, std::string>> Reader::Env(int pid, const std::vector<std::string>& names) const {
  auto fail = [pid](const base::Error& e) {
    return base::Unexpected(base::Errorf("procinfo: environment of pid {}: {}", pid, e));
  };
  if (base::Error e = CheckOwned(pid)) return fail(e);
  auto env = ReadEnv(pid, names);
  if (!env) return fail(env.error());
  return env;
}

base::Result<Reader::ArgsEnv> Reader::ArgsAndEnv(int pid, const std::vector<std::string>& names) const {
  auto fail = [pid](const base::Error& e) {
    return base::Unexpected(base::Errorf("procinfo: args and environment of pid {}: {}", pid, e));
  };
  // One check serves both reads. If either of them fails, the caller gets the error and no
  // half-filled result.
  if (base::Error e = CheckOwned(pid)) return fail(e);
  ArgsEnv out;
  auto args = ReadArgs(pid);
  if (!args) return fail(args.error());
  out.args = std::move(*args);
  auto env = ReadEnv(pid, names);
  if (!env) return fail(env.error());
  out.env = std::move(*env);
  return out;
}

// Unlike Args this has no user check, and it keeps the link target as the kernel gives it, without
// Clean. A process with an empty command line is no error: the result then holds just exe.
base::Result<Invocation> Reader::ReadInvocation(int pid) const {
  Invocation inv;
  auto exe = ReadLink(Path(pid, "exe"));
  if (!exe) return base::Unexpected(base::Errorf("procinfo: invocation of pid {}: image path: {}", pid, exe.error()));
  inv.exe = std::move(*exe);
  // Only the first few arguments matter, so a bounded read serves.
  bool cut = false;
  auto line = ReadLimited(Path(pid, "cmdline"), 4096, &cut);
  if (!line) {
    return base::Unexpected(base::Errorf("procinfo: invocation of pid {}: command line: {}", pid, line.error()));
  }
  std::string_view data = *line;
  if (!data.empty() && data.back() == '\0') {
    data.remove_suffix(1);
    // The bounded read may end exactly on a NUL; the last argument is then whole and must not be
    // dropped, though the file held more.
    cut = false;
  }
  std::vector<std::string> args = SplitNul(data);
  // A cut argument would name a file that does not exist.
  if (cut && !args.empty()) args.pop_back();
  // Also reached when the first argument alone is longer than the 4096 bytes read and was dropped
  // as cut.
  if (args.empty()) return inv;
  inv.argv0 = args[0];
  // Either name may reveal an interpreter, as a process can choose its own argv[0]. argv0 itself
  // is left out of the search for the script.
  if (!InterpreterName(inv.exe).empty() || !InterpreterName(inv.argv0).empty()) {
    inv.script = ScriptArg(std::span<const std::string>(args).subspan(1), 8);
  }
  return inv;
}

namespace {

// This process's start time, read once per process (a forked child reads
// its own).
std::optional<uint64_t> OwnStartTime(const Reader& r) {
  static std::mutex mu;
  static int pid = 0;
  static uint64_t start = 0;
  const int self = ::getpid();
  std::lock_guard lock(mu);
  // No process has ID 0, so the first call always reads. A failed read leaves the cache unchanged
  // and the next call tries again. The cache does not record which Reader filled it, which is why
  // Stat comes here only when root_ is "/proc".
  if (pid != self) {
    auto st = r.ReadStat(self);
    if (!st) return std::nullopt;
    pid = self;
    start = st->starttime;
  }
  return start;
}

}  // namespace

base::Result<Process> Reader::Stat(int pid) const {
  auto fail = [pid](const base::Error& e) {
    return base::Unexpected(base::Errorf("procinfo: stat of pid {}: {}", pid, e));
  };
  auto st = ReadStat(pid);
  if (!st) return fail(st.error());
  Process p;
  bool more = false;
  auto status = ReadLimited(Path(pid, "status"), 1 << 16, &more);
  if (!status) return fail(status.error());
  const size_t at = status->find("\nUid:");
  if (at != std::string::npos) {
    std::string_view v = std::string_view(*status).substr(at + 5);
    while (!v.empty() && (v.front() == '\t' || v.front() == ' ')) v.remove_prefix(1);
    // Takes the first number, the real user, where CheckOwned takes the second. A line that is
    // missing or does not parse is not an error for Stat.
    ParseNum(v.substr(0, v.find_first_of("\t\n ")), &p.UID);
  }
  auto exe = ReadLink(Path(pid, "exe"));
  // An unreadable executable link is no failure: the name from the stat line serves instead, which
  // the kernel cuts to 15 bytes.
  p.Name = exe && !exe->empty() ? base::Base(*exe) : st->comm;
  // The parent counts only when it started no later than this process: a
  // younger process with the parent's number cannot be it.
  if (st->ppid > 0) {
    // A terminal's program is a child of this server, whose own stat line
    // costs the kernel a pass over all of its threads; its start time never
    // changes and it is alive while it asks.
    std::optional<uint64_t> parentStart;
    if (root_ == "/proc" && st->ppid == ::getpid()) {
      parentStart = OwnStartTime(*this);
    } else if (auto parent = ReadStat(st->ppid)) {
      parentStart = parent->starttime;
    }
    // Equal times are accepted, because a parent and its child can start within the same clock
    // tick. A parent at 500 fits a child at 500 or later; one at 501 means that the number was
    // reused, and ParentPID stays unset.
    if (parentStart && *parentStart <= st->starttime) p.ParentPID = st->ppid;
  }
  return p;
}

base::Result<std::string> Reader::Name(int pid) const {
  // This process is alive while it asks, and its stat line costs the
  // kernel a pass over all of its threads: only its executable is read.
  if (root_ == "/proc" && pid == ::getpid()) {
    // When the link cannot be read this falls through to the ordinary path, which can still take
    // the name from the stat line.
    if (auto exe = ReadLink(Path(pid, "exe")); exe && !exe->empty()) return base::Base(*exe);
  }
  auto st = ReadStat(pid);
  if (!st) return base::Unexpected(base::Errorf("procinfo: stat of pid {}: {}", pid, st.error()));
  auto exe = ReadLink(Path(pid, "exe"));
  return exe && !exe->empty() ? base::Base(*exe) : st->comm;
}

// The ID is the start time in units of 100 ns as decimal text, so two processes that had the same
// number one after the other can be told apart by it.
base::Result<std::string> Reader::StartID(int pid) const {
  auto fail = [pid](const base::Error& e) {
    return base::Unexpected(base::Errorf("procinfo: start of pid {}: {}", pid, e));
  };
  auto st = ReadStat(pid);
  if (!st) return fail(st.error());
  auto t = StartTime100ns(*st);
  if (!t) return fail(t.error());
  return std::to_string(*t);
}

base::Result<UserIDs> Reader::UserIDsOf(int pid) const {
  auto fail = [pid](const base::Error& e) {
    return base::Unexpected(base::Errorf("procinfo: uids of pid {}: {}", pid, e));
  };
  // A zombie's status still names its users; callers that care bracket
  // this read with StartID.
  bool more = false;
  auto status = ReadLimited(Path(pid, "status"), 1 << 16, &more);
  if (!status) return fail(status.error());
  const size_t at = status->find("\nUid:");
  if (at == std::string::npos) return fail(base::New("no Uid in status"));
  std::string_view line = std::string_view(*status).substr(at + 5);
  line = line.substr(0, line.find('\n'));
  uint32_t ids[3] = {};
  // Reads the real, effective and saved users in the order of the line. If fewer than three are
  // there, the text left is empty, ParseNum fails and the call returns an error instead of zeros,
  // which would mean root.
  for (uint32_t& id : ids) {
    while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) line.remove_prefix(1);
    const size_t end = line.find_first_of("\t ");
    if (!ParseNum(line.substr(0, end), &id)) return fail(base::New("malformed Uid in status"));
    line = end == std::string_view::npos ? std::string_view() : line.substr(end);
  }
  return UserIDs{ids[0], ids[1], ids[2]};
}

base::Result<JobControl> Reader::JobControlOf(int pid) const {
  auto st = ReadStat(pid);
  if (!st) return base::Unexpected(base::Errorf("procinfo: job control of pid {}: {}", pid, st.error()));
  // The cast through uint32_t stops a negative terminal number from being sign-extended: -1
  // becomes 4294967295, not 18446744073709551615.
  return JobControl{st->pgrp, static_cast<uint64_t>(static_cast<uint32_t>(st->tty_nr))};
}

// Looks at nothing and fails for every pid, with ErrUnsupported as the reason in the message.
base::Result<int> Reader::ResponsiblePID(int pid) const {
  return base::Unexpected(base::Errorf("procinfo: responsible process of pid {}: {}", pid, ErrUnsupported));
}

}  // namespace internal::procinfo
