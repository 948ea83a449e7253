/*
 * Reads a file of NAME=value lines and adds its variables to an environment list. Fill calls Read,
 * which opens the file, bounds its size and passes the text to Parse. Parse strips comments, joins
 * continued lines and gives each complete one to Vars, which applies it as an assignment or a
 * removal. Errors travel beside the list, so what could be read is kept.
 */
#include "blocks/terminal/internal/etcenv/etcenv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>
#include <unordered_set>

#include "base/fs/fd.h"
#include "base/fs/files.h"

namespace blocks::terminal::internal::etcenv {

using ::internal::environ::List;
using ::internal::environ::ListResult;

// constinit makes it ready before any dynamic initialiser runs, so other static objects can use
// it.
constinit const base::Sentinel ErrTooLarge{"file is larger than the limit"};

namespace {

// A digit may come first, so "9A" is valid. The explicit ranges keep the locale out of it.
bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string_view TrimLeft(std::string_view s, std::string_view chars) {
  auto i = s.find_first_not_of(chars);
  return i == std::string_view::npos ? std::string_view() : s.substr(i);
}

// Slots keep the order of first appearance and index finds a slot by name. A removal merely clears
// present, so the stored positions stay right and a later assignment returns to the old place:
// FOO=1, BAR=2, FOO, FOO=4 gives FOO=4, BAR=2.
struct Vars {
  struct Slot {
    std::string name, value;
    bool present;
  };
  std::vector<Slot> slots;
  std::unordered_map<std::string, size_t> index;

  void Logical(std::string_view line) {
    line = TrimLeft(line, " \n\t");
    if (line.empty() || line.front() == '#') return;
    if (line.starts_with("export ")) line.remove_prefix(7);
    // Cuts the line's own newline and any comment; with neither, find_first_of gives npos and the
    // whole line stays.
    line = line.substr(0, line.find_first_of("\n#"));
    auto eq = line.find('=');
    std::string_view name = line.substr(0, eq);
    if (!ValidName(name)) return;
    auto it = index.find(std::string(name));
    if (eq == std::string_view::npos) {
      // A name without "=" removes the variable set by an earlier line.
      if (it != index.end()) slots[it->second].present = false;
      return;
    }
    std::string_view value = line.substr(eq + 1);
    if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
      // The two quotes need not match and the last may be missing: 'x" gives x. For a lone quote
      // nothing is left after the prefix is removed, and back() on an empty view would be
      // undefined.
      bool more = value.size() > 1;
      value.remove_prefix(1);
      if (more && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
    }
    if (it != index.end()) {
      slots[it->second].value = value;
      slots[it->second].present = true;
    } else {
      // The size is read before the push, so it is the position of the new slot.
      index.emplace(std::string(name), slots.size());
      slots.push_back({std::string(name), std::string(value), true});
    }
  }
};

}  // namespace

List Parse(std::string_view data) {
  Vars vars;
  std::string pending;
  bool have_pending = false;
  size_t pos = 0;
  while (pos < data.size()) {
    auto nl = data.find('\n', pos);
    size_t end = nl == std::string_view::npos ? data.size() : nl + 1;
    std::string_view line = data.substr(pos, end - pos);
    pos = end;
    // A line with a NUL counts as an empty one, which also ends a continuation. An environment
    // string could not carry the NUL.
    if (line.find('\0') != std::string_view::npos) line = "\n";

    bool continued = false;
    std::string_view content = line;
    auto last = line.find_last_not_of(" \t\n");
    // A backslash continues the line when nothing but blanks follows it and no "#" stands before
    // it. "A=1 \" followed by "  2" becomes "A=1 2", since leading blanks of each part are
    // dropped.
    if (last != std::string_view::npos && line[last] == '\\' &&
        line.substr(0, last).find('#') == std::string_view::npos) {
      continued = true;
      content = line.substr(0, last);
    }
    content = TrimLeft(content, " \t");
    content = content.substr(0, content.find('#'));
    if (continued) {
      pending += content;
      have_pending = have_pending || !content.empty();
      continue;
    }
    if (have_pending) {
      pending += content;
      vars.Logical(pending);
    } else if (!content.empty() && content.front() != '\n') {
      vars.Logical(content);
    }
    pending.clear();
    have_pending = false;
  }
  // A continuation still open when the data ends is discarded: "A=1", then "B=2 \" as the last
  // line, leaves just A=1.
  List out;
  for (const auto& s : vars.slots) {
    if (s.present) out.push_back(s.name + "=" + s.value);
  }
  return out;
}

ListResult Read(const std::string& path) {
  // The file is opened without blocking and checked through the open
  // descriptor: a look-up by name before the open could be answered by a
  // regular file and the open then hit a FIFO put in its place.
  auto fd_or = base::Open(path, O_RDONLY | O_NONBLOCK);
  if (!fd_or) return {{}, fd_or.error()};
  base::Fd fd(*fd_or);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return {{}, base::MakePathError("stat", path, errno)};
  if (!S_ISREG(st.st_mode)) return {{}, base::Errorf("{} is not a regular file", path)};

  // Read into a buffer the size the file claims, grown while it keeps
  // coming, up to one byte past the limit: every terminal reads this file,
  // and a buffer of the whole limit, zeroed, costs a millisecond.
  std::string data;
  const size_t limit = kMaxSize + 1;
  // The extra byte leaves room for the read that reports the end, so a file of the claimed size
  // needs no growth. The minimum of 4096 serves files that claim less than they hold.
  data.resize(std::min<size_t>(limit, std::max<size_t>(static_cast<size_t>(st.st_size) + 1, 4096)));
  size_t got = 0;
  while (got < limit) {
    // The buffer must have room before each read, because a read of zero bytes returns 0 and would
    // look like the end of the file.
    if (got == data.size()) data.resize(std::min(limit, data.size() * 2));
    ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {{}, base::MakePathError("read", path, errno)};
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  if (got <= kMaxSize) return {Parse(data), {}};
  data.resize(kMaxSize);
  // Cut after the last newline so that half a value is not taken for a whole one. Without any
  // newline nothing is left to parse.
  auto nl = data.rfind('\n');
  data.resize(nl == std::string::npos ? 0 : nl + 1);
  return {Parse(data), base::Errorf("{}: {} ({} bytes)", path, ErrTooLarge, kMaxSize)};
}

ListResult Fill(const List& env, const std::string& path) {
  if (path.empty()) return {env, {}};
  auto read = Read(path);
  if (read.err && base::Is(read.err, base::ErrNotExist)) return {env, {}};
  // The set holds views into env, which does not change here, and not into out, whose strings can
  // move when it grows.
  std::unordered_set<std::string_view> names;
  for (const auto& e : env) names.insert(::internal::environ::Name(e));
  List out = env;
  for (const auto& e : read.env) {
    auto name = ::internal::environ::Name(e);
    // Names are compared exactly, so Path is added even when PATH exists.
    if (names.contains(name) || name == "GODEBUG" || name == "OSC7577_TOKEN") continue;
    out.push_back(e);
  }
  return {std::move(out), read.err};
}

}  // namespace blocks::terminal::internal::etcenv
