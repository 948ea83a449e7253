// The hosts file: hosts recorded as having the xterm-jov entry, one per
// line, with comments and blank lines kept as the person wrote them.
#include <cerrno>

#include "base/fs/files.h"
#include "base/text/format.h"
#include "base/text/strings.h"
#include "internal/sshconfig/guard.h"

namespace internal::sshconfig {

constinit const base::Sentinel ErrInvalidHost{"invalid host"};

namespace {

// The limit applies to the trimmed host and is inclusive: 1022 bytes pass and 1023 are refused.
constexpr size_t kMaxHostBytes = 1022;

// The whole file in memory: every line in order, terminators stripped, comments and blanks
// included, so that a change to one record writes the others back. One ending serves all lines,
// and it stays "\n" for a missing or empty file.
struct HostsFileData {
  std::vector<std::string> lines;
  std::string ending = "\n";
};

bool IsRecord(std::string_view line) {
  std::string_view t = base::TrimSpace(line);
  return !t.empty() && t.front() != '#';
}

base::Result<HostsFileData> ReadHostsFile(const std::string& path) {
  HostsFileData f;
  auto data = base::ReadFile(path);
  if (!data) {
    // A missing file reads as an empty list, which lets the first AddHost create it. Any other
    // read failure is reported, so a list that could not be read is never overwritten.
    if (base::Is(data.error(), base::ErrNotExist)) return f;
    return base::Unexpected(base::Errorf("reading {}: {}", path, data.error()));
  }
  std::string_view text = *data;
  // One CRLF anywhere makes CRLF the ending of the whole file on the next write, bare LF lines
  // included.
  if (text.find("\r\n") != std::string_view::npos) f.ending = "\r\n";
  // Only the last terminator is cut, since the loop below would otherwise see an extra empty line
  // after it. The second branch serves a CRLF file whose last line ends in a bare LF.
  if (text.ends_with(f.ending)) {
    text.remove_suffix(f.ending.size());
  } else if (text.ends_with("\n")) {
    text.remove_suffix(1);
  }
  // This tests the data as read, not the trimmed text: a file holding just "\n" has one blank line
  // to keep, while an empty file has none.
  if (data->empty()) return f;
  while (true) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    f.lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return f;
}

std::vector<std::string> Records(const HostsFileData& f) {
  std::vector<std::string> out;
  for (const auto& l : f.lines) {
    if (IsRecord(l)) out.push_back(l);
  }
  return out;
}

// The list is written first; the guard refresh comes after, and its
// failure does not undo the list.
base::Error WriteHostsFile(const std::string& path, const HostsFileData& f) {
  std::string text;
  // Every line gets a terminator, so a last line that had none gains one.
  for (const auto& l : f.lines) text += l + f.ending;
  const std::string dir = base::Dir(path);
  if (auto err = base::MkdirAll(dir, 0755)) return base::Errorf("creating {}: {}", dir, err);
  return guardfile::WriteAtomic(path, text, 0600);
}

base::Error RefreshGuard(const std::string& hostsPath, const HostsFileData& f) {
  const std::string guard = base::Dir(hostsPath) + "/ssh_config";
  auto cur = base::ReadFile(guard);
  if (!cur) {
    // A guard file that does not exist is left that way; this function only updates one already
    // present beside the hosts file.
    if (base::Is(cur.error(), base::ErrNotExist)) return {};
    return base::Errorf("reading {}: {}", guard, cur.error());
  }
  auto text = GuardFileContent(hostsPath, Records(f));
  if (!text) return text.error();
  // Unchanged content is not written again.
  if (*cur == *text) return {};
  return guardfile::WriteAtomic(guard, *text, 0644);
}

}  // namespace

base::Result<std::string> validHost(std::string_view host) {
  std::string_view h = base::TrimSpace(host);
  if (h.empty()) return base::Unexpected(base::Errorf("{}: it is blank", ErrInvalidHost));
  // The byte check below would refuse "#" as well; testing it first gives the more helpful
  // message.
  if (h.front() == '#') {
    return base::Unexpected(
        base::Errorf("{}: {} begins with #, which is a comment in this file", ErrInvalidHost, base::Quote(h)));
  }
  if (h.size() > kMaxHostBytes) {
    return base::Unexpected(base::Errorf("{}: {} is longer than {} bytes, which ssh cannot compare", ErrInvalidHost,
                                         base::Quote(h), kMaxHostBytes));
  }
  // Spaces, wildcards such as "*" and the "%" of an IPv6 zone are refused here; ":" passes, so
  // "::1" is a valid host.
  for (char c : h) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_' || c == ':';
    if (!ok) {
      return base::Unexpected(
          base::Errorf("{}: {} contains {}, and a host may use only letters, digits, '.', '-', '_' and ':'",
                       ErrInvalidHost, base::Quote(h), base::Quote(std::string_view(&c, 1))));
    }
  }
  return std::string(h);
}

// Sorts records into hosts validHost accepts, trimmed and without repeats, and the rest exactly as
// read. The first spelling wins: "Box", "box", "a b" gives usable "Box" and unusable "a b".
std::pair<std::vector<std::string>, std::vector<std::string>> guardHosts(const std::vector<std::string>& records) {
  std::vector<std::string> usable, unusable;
  for (const auto& r : records) {
    auto h = validHost(r);
    if (!h) {
      unusable.push_back(r);
      continue;
    }
    bool dup = false;
    for (const auto& u : usable) dup = dup || base::EqualFoldASCII(u, *h);
    if (!dup) usable.push_back(*h);
  }
  return {usable, unusable};
}

base::Result<std::vector<std::string>> ReadHosts(const std::string& hostsFile) {
  auto f = ReadHostsFile(hostsFile);
  if (!f) return base::Unexpected(f.error());
  return Records(*f);
}

ChangeResult AddHost(const std::string& hostsFile, std::string_view host) {
  auto h = validHost(host);
  if (!h) return {false, h.error()};
  auto f = ReadHostsFile(hostsFile);
  if (!f) return {false, f.error()};
  for (const auto& l : f->lines) {
    // A validated host never begins with "#", so a comment line cannot match. A match is success
    // without change: neither file is written.
    if (base::EqualFoldASCII(l, *h)) return {false, {}};
  }
  f->lines.push_back(*h);
  if (auto err = WriteHostsFile(hostsFile, *f)) return {false, err};
  // From here the list is on disk, so the result says changed even when it also carries an error
  // from the guard refresh. Callers need to look at both.
  return {true, RefreshGuard(hostsFile, *f)};
}

ChangeResult RemoveHost(const std::string& hostsFile, std::string_view host) {
  auto h = validHost(host);
  if (!h) return {false, h.error()};
  auto f = ReadHostsFile(hostsFile);
  if (!f) return {false, f.error()};
  const size_t before = f->lines.size();
  // Every matching line goes, so spellings that differ only in ASCII case are removed together.
  std::erase_if(f->lines, [&](const std::string& l) { return base::EqualFoldASCII(l, *h); });
  // Removing a host that is not listed succeeds with no change and no write.
  if (f->lines.size() == before) return {false, {}};
  if (auto err = WriteHostsFile(hostsFile, *f)) return {false, err};
  return {true, RefreshGuard(hostsFile, *f)};
}

}  // namespace internal::sshconfig
