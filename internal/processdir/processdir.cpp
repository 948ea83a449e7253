/*
 * Decides whether the process that named a directory still runs, and deletes the directories of
 * those that do not. Start times come from /proc/PID/stat through ReadStat, whose four outcomes
 * let ownerGone tell "gone" from "cannot tell"; the latter keeps the directory. CleanStaleFunc
 * lists base, passes over this process's own entry, removes stale directories of either name form,
 * then lets Sweep delete old regular files. A failed removal does not stop the loop; the first
 * error is kept for the caller. The state shared between calls is the name in Dir, filled once
 * under call_once.
 */
#include "internal/processdir/processdir.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <mutex>

#include "base/fs/files.h"
#include "internal/procinfo/procinfo.h"

namespace internal::processdir {
namespace {

// kUnreadable has to stay apart from kMissing: it covers refused reads and lines that do not
// parse, and neither proves that the owner is gone.
enum class StatOutcome { kLive, kZombie, kMissing, kUnreadable };

StatOutcome ReadStat(pid_t pid, uint64_t* start) {
  auto data = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // A process already gone fails the open with ENOENT; one that exits between open and read gives
  // ESRCH. Both count as missing.
  if (!data) return base::Is(data.error(), base::ErrNotExist) || base::ErrnoOf(data.error()) == ESRCH
                        ? StatOutcome::kMissing
                        : StatOutcome::kUnreadable;
  auto st = procinfo::ParseStat(*data);
  if (!st) return StatOutcome::kUnreadable;
  *start = st->starttime;
  // A zombie has ended but keeps its ID until it is reaped, so kill(pid, 0) would still find it;
  // only the state letter tells.
  return st->state == 'Z' || st->state == 'X' ? StatOutcome::kZombie : StatOutcome::kLive;
}

// Zero-padded to a fixed width because tokens are compared as text and parseProcessName insists on
// 16 digits: 6699 becomes "0000000000001a2b".
std::string Hex16(uint64_t v) {
  char buf[17];
  static const char digits[] = "0123456789abcdef";
  for (int i = 15; i >= 0; --i) {
    buf[i] = digits[v & 15];
    v >>= 4;
  }
  buf[16] = 0;
  return buf;
}

// The kernel alone can say a process does not exist; "cannot be read" (EPERM,
// another PID namespace's rules) is a live process.
bool NoSuchProcess(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// The whole name must be one decimal number: "+0042" gives 42, while "42-ab" gives nothing because
// parsing stops at the dash. The range is left to the caller.
std::optional<long long> OldFormPid(std::string_view name) {
  long long v = 0;
  const char* b = name.data();
  const char* e = name.data() + name.size();
  if (b != e && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || p != e || b == e) return std::nullopt;
  return v;
}

struct DirEntry {
  std::string name;
  unsigned char type;
};

base::Result<std::vector<DirEntry>> List(const std::string& base) {
  DIR* d = ::opendir(base.c_str());
  if (!d) return base::Unexpected(base::MakePathError("open", base, errno));
  std::vector<DirEntry> out;
  while (struct dirent* de = ::readdir(d)) {
    std::string n = de->d_name;
    if (n == "." || n == "..") continue;
    unsigned char t = de->d_type;
    // Some filesystems leave d_type unset. What is neither directory nor regular file is noted as
    // DT_LNK, and an entry that cannot be examined stays DT_UNKNOWN; the callers skip both.
    if (t == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        t = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
    }
    out.push_back({std::move(n), t});
  }
  ::closedir(d);
  return out;
}

base::Error RemoveAll(const std::string& path) {
  // remove_all removes a link, never what it leads to.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return base::MakePathError("remove", path, ec.value());
  return {};
}

}  // namespace

std::optional<std::string> tokenOf(pid_t pid) {
  uint64_t start = 0;
  if (ReadStat(pid, &start) != StatOutcome::kLive) return std::nullopt;
  return Hex16(start);
}

std::optional<ParsedName> parseProcessName(std::string_view name) {
  auto dash = name.find('-');
  // Dir writes the ID without leading zeros, so "0123-..." is not one of its names and is left
  // alone.
  if (dash == std::string_view::npos || dash == 0 || name[0] == '0') return std::nullopt;
  std::string_view num = name.substr(0, dash), token = name.substr(dash + 1);
  if (token.size() != 16) return std::nullopt;
  for (char c : token) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  pid_t pid = 0;
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), pid);
  // An ID too large for pid_t makes from_chars report an error instead of wrapping to some other
  // process's number.
  if (ec != std::errc() || p != num.data() + num.size() || pid <= 0) return std::nullopt;
  return ParsedName{pid, std::string(token)};
}

bool ownerGone(pid_t pid, std::string_view token) {
  uint64_t start = 0;
  switch (ReadStat(pid, &start)) {
    case StatOutcome::kZombie:
      return true;
    case StatOutcome::kLive:
      // The ID is in use, but a different start time means that it was given out again after the
      // owner ended.
      return Hex16(start) != token;
    case StatOutcome::kMissing:
      // /proc can be mounted so that it hides other users' processes, so a missing entry counts
      // only when kill agrees.
      return NoSuchProcess(pid);
    case StatOutcome::kUnreadable:
      return false;
  }
  return false;
}

base::Result<std::string> Dir(const std::string& base) {
  static std::once_flag once;
  static base::Result<std::string> name = base::Unexpected(base::New("process directory name not computed"));
  // A failure is kept as well: call_once runs the lambda once, and later calls return the same
  // error.
  std::call_once(once, [] {
    uint64_t start = 0;
    pid_t self = ::getpid();
    if (ReadStat(self, &start) != StatOutcome::kLive) {
      name = base::Unexpected(base::Errorf("reading this process's start time from /proc/{}/stat", self));
    } else {
      name = std::to_string(self) + "-" + Hex16(start);
    }
  });
  if (!name) return base::Unexpected(name.error());
  return base + "/" + *name;
}

base::Error CleanStaleFunc(const std::string& base, std::chrono::nanoseconds max_age, const RemoveFunc& on_remove) {
  auto entries = List(base);
  if (!entries) {
    if (base::Is(entries.error(), base::ErrNotExist)) return {};
    return entries.error();
  }
  auto own = Dir(base);
  if (!own) return own.error();
  std::string own_name = base::Base(*own);
  const pid_t self = ::getpid();
  base::Error first;
  auto remember = [&](base::Error err) {
    if (err && !first) first = err;
  };
  for (const auto& e : *entries) {
    if (e.type != DT_DIR || e.name == own_name) continue;
    std::string path = base + "/" + e.name;
    if (auto old = OldFormPid(e.name)) {
      // Must come before the cast and the kill: 0 and negative numbers address process groups, and
      // a larger value would not fit pid_t.
      if (*old <= 0 || *old > INT32_MAX) continue;
      pid_t pid = static_cast<pid_t>(*old);
      // This process uses the "PID-TOKEN" form, so a bare number equal to its own ID was left by
      // an earlier process.
      if (pid == self || NoSuchProcess(pid)) remember(RemoveAll(path));
      continue;
    }
    auto parsed = parseProcessName(e.name);
    if (!parsed || !ownerGone(parsed->pid, parsed->token)) continue;
    if (on_remove) on_remove(path);
    remember(RemoveAll(path));
  }
  remember(Sweep(base, max_age));
  return first;
}

base::Error CleanStale(const std::string& base, std::chrono::nanoseconds max_age) {
  return CleanStaleFunc(base, max_age, nullptr);
}

base::Error Sweep(const std::string& base, std::chrono::nanoseconds max_age) {
  auto entries = List(base);
  if (!entries) {
    if (base::Is(entries.error(), base::ErrNotExist)) return {};
    return entries.error();
  }
  auto now = std::chrono::system_clock::now();
  base::Error first;
  for (const auto& e : *entries) {
    if (e.type != DT_REG) continue;
    std::string path = base + "/" + e.name;
    struct stat st;
    // The type from the listing may be out of date by now, so it is checked again; a file that has
    // vanished is skipped.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                        std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // With max_age 24h a file changed 25 hours ago goes, one of 23 hours stays, and one of exactly
    // 24 hours stays too.
    if (mtime >= now - max_age) continue;
    // ENOENT means that someone else removed the file first, which is the result wanted here.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT && !first) first = base::MakePathError("remove", path, errno);
  }
  return first;
}

}  // namespace internal::processdir
