/*
 * Checks the form of the whole pattern before any matching, so the matcher itself has no flaw to
 * report. Glob splits at the last slash, calls itself on the directory part when that holds
 * special characters, and lists each resulting directory to match the last element. Literals
 * compare byte by byte, while "?", classes and "*" step by whole UTF-8 characters.
 */
#include "base/fs/glob.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>

#include "base/fs/files.h"

namespace base {
namespace {

// The UTF-8 character at s[i] and its length; a byte that starts no valid
// sequence stands for itself.
uint32_t decodeChar(std::string_view s, size_t i, size_t* len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  // The lead byte's high bits give the length: 0xc3 >> 5 is 6, so two bytes. 0 marks a byte that
  // cannot lead, such as a continuation byte.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  // Tested before b(k) reads on, so a sequence cut short by the end of s is not read past it.
  if (n <= 1 || i + n > s.size()) {
    *len = 1;
    return c;
  }
  // Keeps the lead byte's payload bits: for 0xc3 0xa9, 0xc3 & 0x1f is 3, and (3 << 6) | 0x29 gives
  // 0xe9.
  uint32_t cp = c & (0xff >> (n + 1));
  for (size_t k = 1; k < n; k++) {
    if ((b(k) & 0xc0) != 0x80) {
      *len = 1;
      return c;
    }
    cp = (cp << 6) | (b(k) & 0x3f);
  }
  *len = n;
  return cp;
}

// One character of s at i, unescaped; false when the pattern ends there.
bool classChar(std::string_view s, size_t& i, uint32_t* c) {
  if (i >= s.size()) return false;
  if (s[i] == '\\') {
    if (++i >= s.size()) return false;
  }
  size_t n;
  *c = decodeChar(s, i, &n);
  i += n;
  return true;
}

// Matches the class starting after "[" at i against ch; i ends after "]".
// Fails on a malformed class.
Result<bool> matchClass(std::string_view p, size_t& i, uint32_t ch) {
  bool negated = i < p.size() && p[i] == '^';
  if (negated) i++;
  bool matched = false;
  // n counts the items read, so "]" closes the class only after at least one. A match does not end
  // the loop, because i must still get past the "]".
  for (int n = 0;; n++) {
    if (i < p.size() && p[i] == ']' && n > 0) {
      i++;
      break;
    }
    uint32_t lo, hi;
    // An unescaped "-" cannot start an item, so "[a-b-c]" fails right after the range a-b.
    if (i < p.size() && (p[i] == '-' || p[i] == ']')) return Unexpected(Error(ErrBadPattern));
    if (!classChar(p, i, &lo)) return Unexpected(Error(ErrBadPattern));
    hi = lo;
    if (i < p.size() && p[i] == '-') {
      i++;
      if (i < p.size() && p[i] == ']') return Unexpected(Error(ErrBadPattern));
      if (!classChar(p, i, &hi)) return Unexpected(Error(ErrBadPattern));
    }
    if (lo <= ch && ch <= hi) matched = true;
  }
  return matched != negated;
}

// Whether the pattern is well formed (every class closed, no trailing "\").
bool wellFormed(std::string_view p) {
  for (size_t i = 0; i < p.size();) {
    if (p[i] == '\\') {
      if (i + 1 >= p.size()) return false;
      i += 2;
    } else if (p[i] == '[') {
      i++;
      // The 'a' is arbitrary: whether a class parses does not depend on the character tested.
      if (!matchClass(p, i, 'a')) return false;
    } else {
      i++;
    }
  }
  return true;
}

// Matches p against s from the start, backtracking over "*" runs.
bool matchHere(std::string_view p, size_t pi, std::string_view s, size_t si) {
  // starP is the pattern position after the latest "*", starS the place in s where that rest is
  // tried next. For "*x" and "xxx" the rest "x" matches at 0 and at 1 but leaves name over, so
  // starS moves on to 2, where both end together. Earlier stars need no retry, as the latest one
  // can take up the slack.
  size_t starP = std::string_view::npos, starS = 0;
  for (;;) {
    if (pi < p.size()) {
      char c = p[pi];
      if (c == '*') {
        starP = ++pi;
        starS = si;
        continue;
      }
      if (si < s.size() && s[si] != '/') {
        size_t n;
        uint32_t ch = decodeChar(s, si, &n);
        if (c == '?') {
          pi++;
          si += n;
          continue;
        }
        if (c == '[') {
          size_t j = pi + 1;
          auto m = matchClass(p, j, ch);
          if (m && *m) {
            pi = j;
            si += n;
            continue;
          }
        } else {
          size_t j = pi;
          if (c == '\\') j++;
          if (j < p.size() && p[j] == s[si]) {
            pi = j + 1;
            si++;
            continue;
          }
        }
      } else if (si < s.size() && c != '*') {
        // "/" is met only by a literal "/".
        if (c == '/' && s[si] == '/') {
          pi++;
          si++;
          continue;
        }
      }
    } else if (si == s.size()) {
      return true;
    }
    // Let the last "*" take one more character, never a "/".
    if (starP == std::string_view::npos || starS >= s.size() || s[starS] == '/') return false;
    size_t n;
    decodeChar(s, starS, &n);
    starS += n;
    pi = starP;
    si = starS;
  }
}

bool hasMeta(std::string_view p) { return p.find_first_of("*?[\\") != std::string_view::npos; }

bool existsNoFollow(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

void globIn(const std::string& dir, std::string_view pattern, std::vector<std::string>& out) {
  struct stat st;
  // stat follows links, so a link to a directory is listed too; plain files that matched the
  // directory part drop out here.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;  // unreadable: skipped
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  // readdir promises no order, so the lexical order comes from this sort.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    if (matchHere(pattern, 0, n, 0)) out.push_back(dir == "/" ? "/" + n : dir + "/" + n);
  }
}

}  // namespace

Result<bool> MatchPath(std::string_view pattern, std::string_view name) {
  if (!wellFormed(pattern)) return Unexpected(Error(ErrBadPattern));
  return matchHere(pattern, 0, name, 0);
}

Result<std::vector<std::string>> Glob(std::string_view pattern) {
  if (!wellFormed(pattern)) return Unexpected(Error(ErrBadPattern));
  std::vector<std::string> out;
  if (!hasMeta(pattern)) {
    if (existsNoFollow(std::string(pattern))) out.emplace_back(pattern);
    return out;
  }
  size_t slash = pattern.rfind('/');
  std::string_view dirPart = slash == std::string_view::npos ? "." : pattern.substr(0, slash == 0 ? 1 : slash);
  std::string_view filePart = slash == std::string_view::npos ? pattern : pattern.substr(slash + 1);
  std::vector<std::string> dirs;
  if (!hasMeta(dirPart)) {
    dirs.emplace_back(dirPart);
  } else {
    // The directory part is shorter than the pattern, so the recursion ends.
    JOV_ASSIGN_OR_RETURN(dirs, Glob(dirPart));
  }
  for (const auto& d : dirs) {
    std::vector<std::string> found;
    globIn(d, filePart, found);
    for (auto& f : found) {
      if (slash == std::string_view::npos && f.starts_with("./")) f.erase(0, 2);
      out.push_back(std::move(f));
    }
  }
  return out;
}

}  // namespace base
