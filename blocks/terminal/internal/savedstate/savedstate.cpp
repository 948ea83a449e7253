/*
 * Turns a terminal's saved state into JSON text and back, and picks the directory a restored
 * terminal starts in. Writing goes from Write through Encode to WriteResume; reading goes from
 * Read through Decode to ReadResume. Decode fails on text that is not a JSON object or has a newer
 * version, while a member of the wrong type falls back to empty, zero or unset. The resume entry
 * is stricter: a bad command or env drops it whole. State::Dir works later on the decoded strings,
 * which Decode does not check as paths, and does its own URL parsing and host check.
 */
#include "blocks/terminal/internal/savedstate/savedstate.h"

#include <cmath>
#include <limits>

#include "base/fs/files.h"
#include "base/json/json.h"
#include "internal/winpath/winpath.h"

namespace blocks::terminal::internal::savedstate {

namespace json = base::json;

namespace {

// JSON numbers arrive as doubles; only integral values in range count.
bool AsInt64(const json::Value* v, int64_t& out) {
  if (!v || !v->is_number()) return false;
  const double d = v->as_number();
  // A fraction such as 1.5 is refused rather than rounded, while 2.0 passes as 2.
  if (!std::isfinite(d) || std::trunc(d) != d) return false;
  // The upper bound is exclusive because 2^63 is a double but 2^63 - 1 is not: 9223372036854775807
  // in the text rounds up to 2^63, and casting that to int64_t would be undefined.
  if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
  out = static_cast<int64_t>(d);
  return true;
}

// A missing, fractional, negative or too large number becomes 0, so -1 and 4294967296 both read
// the same as a stored 0.
uint32_t AsUint32(const json::Value* v) {
  int64_t n = 0;
  if (!AsInt64(v, n) || n < 0 || n > int64_t(std::numeric_limits<uint32_t>::max())) return 0;
  return static_cast<uint32_t>(n);
}

std::string AsString(const json::Value* v) { return v && v->is_string() ? v->as_string() : std::string(); }

// A list of strings; false when v is not an array or holds anything else.
bool AsStrings(const json::Value& v, std::vector<std::string>& out) {
  if (!v.is_array()) return false;
  out.clear();
  for (const json::Value& e : v.as_array()) {
    if (!e.is_string()) return false;
    out.push_back(e.as_string());
  }
  return true;
}

// Returns nullopt when command is missing, empty or not all strings, or when env is present but
// malformed. The other members only lose their own value, so a text in time leaves Time at 0.
std::optional<Resume> ReadResume(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  Resume r;
  const json::Value* command = v.find("command");
  if (!command || !AsStrings(*command, r.Command) || r.Command.empty()) return std::nullopt;
  r.Dir = AsString(v.find("dir"));
  r.DirSource = AsString(v.find("dir_source"));
  r.Rule = AsString(v.find("rule"));
  r.Source = AsString(v.find("source"));
  if (int64_t t = 0; AsInt64(v.find("time"), t)) r.Time = t;
  if (const json::Value* env = v.find("env")) {
    if (!AsStrings(*env, r.Env)) return std::nullopt;
    // Each string needs a name before its first '=': "A=b=c" passes with the name A, while "=x"
    // and "noequals" drop the whole resume.
    for (const std::string& e : r.Env) {
      const size_t eq = e.find('=');
      if (eq == std::string::npos || eq == 0) return std::nullopt;
    }
  }
  // DirSource describes Dir, so it is cleared without one; with one, anything but "process"
  // becomes "report", a missing value and an unknown "tool" alike.
  if (r.Dir.empty()) {
    r.DirSource.clear();
  } else if (r.DirSource != "process") {
    r.DirSource = "report";
  }
  return r;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes s; false on a malformed escape.
bool Unescape(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Two characters must follow the '%': in "%2" i + 2 equals the size and is refused, in "%20"
    // it is one less.
    if (i + 2 >= s.size()) return false;
    const int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += char(hi * 16 + lo);
    // Decoded bytes are not read again, so "%2541" gives "%41" and not "A".
    i += 2;
  }
  return true;
}

struct FileURL {
  std::string scheme, host, path;
};

// The parts of a hierarchical URL this reading needs; nullopt when text is
// not one (no scheme, or an opaque or malformed one).
std::optional<FileURL> ParseURL(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  FileURL u;
  u.scheme = std::string(text.substr(0, colon));
  for (size_t i = 0; i < u.scheme.size(); ++i) {
    const char c = u.scheme[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alpha && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) return std::nullopt;
  }
  std::string_view rest = text.substr(colon + 1);
  if (const size_t end = rest.find_first_of("?#"); end != std::string_view::npos) rest = rest.substr(0, end);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    // An IPv6 literal is full of colons, so its brackets settle where the host ends: "[::1]:80"
    // gives "::1".
    if (authority.starts_with("[")) {
      const size_t close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      authority = authority.substr(1, close - 1);
    } else if (const size_t port = authority.rfind(':'); port != std::string_view::npos) {
      authority = authority.substr(0, port);
    }
    // Decoded only after the split, so an escaped ':' or '@' cannot move the end of the host.
    if (!Unescape(authority, u.host)) return std::nullopt;
  } else if (!rest.starts_with("/")) {
    return std::nullopt;  // opaque: no path
  }
  if (!Unescape(rest, u.path)) return std::nullopt;
  return u;
}

std::string_view FirstLabel(std::string_view name) { return name.substr(0, name.find('.')); }

bool IsThisMachine(std::string_view host, std::string_view hostname) {
  if (host.empty() || EqualFold(host, "localhost")) return true;
  if (hostname.empty()) return false;
  // First labels decide, so "box.other" matches "box.lan" on the shared "box".
  return EqualFold(host, hostname) || EqualFold(FirstLabel(host), FirstLabel(hostname));
}

// Lexical cleaning of an absolute slash path: no ".", "..", repeated or
// trailing separators.
std::string CleanAbs(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    const size_t j = std::min(p.find('/', i), p.size());
    const std::string_view part = p.substr(i, j - i);
    // A ".." with nothing left to drop stays at the root: "/../a" gives "/a", and "/tmp/a b/../c"
    // gives "/tmp/c".
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (std::string_view part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

// The resume member, members in the entry's order and the optional ones
// left out when empty; tried marks key the entry by exactly this text.
void WriteResume(json::Writer& w, const Resume& r) {
  auto text = [&](std::string_view name, const std::string& v) {
    if (v.empty()) return;
    w.key(name);
    w.string(v);
  };
  auto list = [&](std::string_view name, const std::vector<std::string>& v) {
    w.key(name);
    w.begin_array();
    for (const std::string& s : v) w.string(s);
    w.end_array();
  };
  w.begin_object();
  list("command", r.Command);
  text("dir", r.Dir);
  text("dir_source", r.DirSource);
  text("rule", r.Rule);
  if (r.Time != 0) {
    w.key("time");
    w.integer(r.Time);
  }
  text("source", r.Source);
  if (!r.Env.empty()) list("env", r.Env);
  w.end_object();
}

}  // namespace

base::Result<std::string> EncodeResume(const Resume& entry) {
  std::string out;
  json::Writer w(out);
  WriteResume(w, entry);
  if (w.error()) return base::Unexpected(w.error());
  return out;
}

// The size is written whenever it is set, even with zeros, so an unset size and a 0 by 0 one stay
// apart.
base::Result<std::string> Encode(const State& state) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("version");
  w.integer(kVersion);
  if (!state.Pwd.empty()) {
    w.key("pwd");
    w.string(state.Pwd);
  }
  if (!state.ProcessCwd.empty()) {
    w.key("process_cwd");
    w.string(state.ProcessCwd);
  }
  if (state.Size) {
    w.key("size");
    w.begin_object();
    w.key("cols");
    w.uinteger(state.Size->Cols);
    w.key("rows");
    w.uinteger(state.Size->Rows);
    w.end_object();
  }
  if (state.Resume) {
    w.key("resume");
    WriteResume(w, *state.Resume);
  }
  w.end_object();
  if (w.error()) return base::Unexpected(base::Errorf("encoding {}: {}", kFileName, w.error()));
  return out;
}

base::Result<State> Decode(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) return base::Unexpected(base::Errorf("decoding {}: {}", kFileName, parsed.error()));
  const json::Value& v = *parsed;
  if (v.is_null()) return base::Unexpected(base::Errorf("decoding {}: got null, want an object", kFileName));
  if (!v.is_object()) {
    return base::Unexpected(
        base::Errorf("decoding {}: {}", kFileName, base::New("json: cannot unmarshal a non-object into state")));
  }
  int64_t version = 0;
  // A version of the wrong type, such as "9" or 1.5, counts as 0 and is read like version 1.
  if (!AsInt64(v.find("version"), version)) version = 0;
  // The bound is a literal one above kVersion, so the two must change together.
  if (version >= 2) {
    return base::Unexpected(base::Errorf("decoding {}: version {} is newer than version {}, the newest this release reads",
                                         kFileName, version, kVersion));
  }
  State s;
  s.Pwd = AsString(v.find("pwd"));
  s.ProcessCwd = AsString(v.find("process_cwd"));
  // A size that is not an object leaves Size unset; a bad number inside one only zeroes itself, so
  // cols -1 with rows 30 gives 0 by 30.
  if (const json::Value* size = v.find("size"); size && size->is_object()) {
    s.Size = Size{AsUint32(size->find("cols")), AsUint32(size->find("rows"))};
  }
  if (const json::Value* resume = v.find("resume")) s.Resume = ReadResume(*resume);
  return s;
}

base::Error Write(sdk::fsx::CreateFS& files, const State& state) {
  auto text = Encode(state);
  if (!text) return text.error();
  return sdk::fsx::WriteFile(files, kFileName, *text);
}

base::Result<State> Read(sdk::fsx::ReadFS* files) {
  if (!files) return base::Unexpected(base::ErrNotExist);
  auto text = files->ReadFile(kFileName);
  if (!text) return base::Unexpected(text.error());
  return Decode(*text);
}

// Tries Pwd as a plain path, then as a file or kitty-shell-cwd URL naming this machine, then
// ProcessCwd. The bool is false when none gives an absolute path. A plain path is returned as
// stored; only the URL path is cleaned.
std::pair<std::string, bool> State::Dir(std::string_view hostname) const {
  if (Pwd.starts_with("/")) return {Pwd, true};
  if (auto u = ParseURL(Pwd); u && !u->path.empty() &&
                               (EqualFold(u->scheme, "file") || EqualFold(u->scheme, "kitty-shell-cwd")) &&
                               IsThisMachine(u->host, hostname)) {
    auto r = ::internal::winpath::ResolveRooted(u->path, "");
    if (r.resolved && r.path.starts_with("/")) return {CleanAbs(r.path), true};
  }
  if (ProcessCwd.starts_with("/")) return {ProcessCwd, true};
  return {"", false};
}

}  // namespace blocks::terminal::internal::savedstate
