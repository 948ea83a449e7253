/*
 * Splits ssh destinations into user and host, builds the argument words for them, and runs the ssh
 * program to learn its version and effective configuration. Parsing and argument building share
 * one splitter, but only parsing refuses a bad destination; argument building falls back to the
 * text as given when it cannot rewrite it. Resolve appends those words to its `ssh -G` command and
 * wraps the output in a Resolved, whose lookups scan the text again on each call.
 */
#include "internal/sshconfig/sshconfig.h"

#include <optional>

#include "base/exec/exec.h"
#include "base/text/format.h"
#include "base/text/strings.h"
#include "internal/executil/executil.h"

namespace internal::sshconfig {

constinit const base::Sentinel ErrNoClient{"no ssh client on PATH"};

namespace {

constexpr std::string_view kURLPrefix = "ssh://";

// The first "%25" of a bracketed host is the escaped "%" of an IPv6 zone.
std::string UnescapeZone(std::string_view host) {
  std::string out(host);
  // Later escapes stay as written: "a%25b%25c" becomes "a%b%25c".
  if (size_t at = out.find("%25"); at != std::string::npos) out.replace(at, 3, "%");
  return out;
}

// Gives -1 for a byte that is no hex digit, which UnescapeSegment takes as a malformed escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent escapes as a URL path segment has them; a malformed one fails.
std::optional<std::string> UnescapeSegment(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must lie inside the string: in "a%4" the "%" is at 1 and the size is 3, so 1 + 2
    // >= 3 fails it.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%41" gives 4 * 16 + 1 = 65, the letter "A". The loop's own step passes the "%", and the
    // added 2 passes the digits.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// The parts of a destination after the URL prefix and the path are cut off.
struct Split {
  bool url = false;
  // True for an empty user too, so "@box" differs from "box".
  bool has_user = false;
  // Both views point into the destination given to SplitDestination and must not outlive it.
  std::string_view user;
  std::string_view rest;  // the host part, port included
};

Split SplitDestination(std::string_view dest) {
  Split s;
  std::string_view rest = dest;
  if (rest.starts_with(kURLPrefix)) {
    s.url = true;
    rest.remove_prefix(kURLPrefix.size());
    if (size_t slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
  }
  // The last "@" divides, so a user may itself contain one: "a@b@box" is user "a@b" on host "box".
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    s.has_user = true;
    s.user = rest.substr(0, at);
    rest = rest.substr(at + 1);
  }
  s.rest = rest;
  return s;
}

bool PlainWordByte(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("@%+=:,./-_").find(c) != std::string_view::npos;
}

// A destination that ssh would take for an option, or a host no name
// could be, is refused before ssh runs: ssh's own complaint would quote its
// usage and say nothing of the host.
base::Error CheckHostWords(std::string_view dest, bool nameGiven, const Split& s, std::string_view host) {
  // The refusal names what was given, and the part of it at fault when
  // that is only a part.
  auto given = [&](std::string_view part) {
    return !nameGiven || part == dest ? std::string() : base::Quote(dest) + ": ";
  };
  const std::string first = s.has_user ? std::string(s.user) + "@" + std::string(s.rest) : std::string(s.rest);
  // Tests the first character of the destination word: the user's when there is an "@", else the
  // host's.
  if ((s.has_user ? s.user : s.rest).starts_with('-')) {
    return base::Errorf("{}the destination {} begins with \"-\", which ssh would read as an option", given(first),
                        base::Quote(first));
  }
  if (host.starts_with('-')) {
    return base::Errorf(
        "{}the host {} begins with \"-\", which ssh would read as an option; give a host name or address", given(host),
        base::Quote(host));
  }
  for (char c : host) {
    // char may be signed, in which case a byte past ASCII is negative and would never compare as
    // >= 0x80.
    const auto b = static_cast<unsigned char>(c);
    // Bytes past ASCII belong to names in other scripts.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || b >= 0x80 ||
                    std::string_view(".-_:%").find(c) != std::string_view::npos;
    if (!ok) {
      return base::Errorf(
          "{}the host {} holds {}, which no host name has; a host name has only letters, digits, '.', '-', '_', ':' "
          "and '%'",
          given(host), base::Quote(host), base::Quote(std::string_view(&c, 1)));
    }
  }
  return {};
}

base::Result<ParsedDestination> parseDestination(std::string_view dest, bool nameGiven) {
  const Split s = SplitDestination(dest);
  ParsedDestination out;
  out.Raw = std::string(dest);
  if (s.has_user) out.User = std::string(s.user);
  if (s.url && s.rest.starts_with('[')) {
    const size_t close = s.rest.find(']');
    if (close == std::string_view::npos) return base::Unexpected(base::Errorf("{} has no closing bracket", base::Quote(dest)));
    // In "[::1]:2222" the bracket closes at 4, so 3 characters from position 1 give "::1".
    out.Host = UnescapeZone(s.rest.substr(1, close - 1));
  } else if (s.url) {
    out.Host = std::string(s.rest.substr(0, s.rest.find(':')));
  } else {
    // Without the URL prefix no port is split off: "box:22" is a host as a whole, and "::1" stays
    // intact.
    out.Host = std::string(s.rest);
  }
  if (out.Host.empty()) return base::Unexpected(base::Errorf("{} names no host", base::Quote(dest)));
  if (base::Error err = CheckHostWords(dest, nameGiven, s, out.Host)) return base::Unexpected(err);
  return out;
}

}  // namespace

base::Result<ParsedDestination> ParseDestination(std::string_view dest) { return parseDestination(dest, true); }

base::Error CheckDestination(std::string_view dest) {
  // The flag changes only the messages of CheckHostWords; a missing bracket or an empty host
  // quotes the whole input either way.
  auto parsed = parseDestination(dest, false);
  return parsed ? base::Error() : parsed.error();
}

std::vector<std::string> DestinationArgs(std::string_view dest) {
  // The fallback for everything not rewritten below, malformed bracketed URLs included: ssh gets
  // the original text and does its own complaining.
  std::vector<std::string> plain = {"--", std::string(dest)};
  const Split s = SplitDestination(dest);
  if (!s.url || !s.rest.starts_with('[')) return plain;
  const size_t close = s.rest.find(']');
  if (close == std::string_view::npos || close == 1) return plain;
  const std::string_view after = s.rest.substr(close + 1);
  std::string_view port;
  if (!after.empty()) {
    // After the bracket only ":" and at least one more character will do. A lone ":" or other text
    // leaves the URL as given.
    if (after[0] != ':' || after.size() < 2) return plain;
    port = after.substr(1);
  }
  std::string word = UnescapeZone(s.rest.substr(1, close - 1));
  if (s.has_user) {
    // Anything from the first ";" on is dropped from the user, so "ann;x=1" logs in as "ann".
    std::string user(s.user.substr(0, s.user.find(';')));
    if (user.empty()) return plain;
    // This has to precede the unescaping, so that an escaped plus survives: "a+b%2Bc" becomes "a
    // b+c".
    for (char& c : user)
      if (c == '+') c = ' ';
    std::optional<std::string> decoded = UnescapeSegment(user);
    if (!decoded) return plain;
    word = *decoded + "@" + word;
  }
  std::vector<std::string> out;
  // The port option must stand before "--", after which ssh reads no more options.
  if (!port.empty()) out = {"-p", std::string(port)};
  out.push_back("--");
  out.push_back(std::move(word));
  return out;
}

std::string ShellQuote(std::string_view word) {
  // An empty word starts out as not plain; unquoted, it would vanish from the command line.
  bool plain = !word.empty();
  for (char c : word) plain = plain && PlainWordByte(c);
  if (plain) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      // A single quote cannot be escaped inside single quotes, so the quoting is closed, an
      // escaped quote added, and the quoting reopened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::string DestinationCommandLine(std::string_view dest) {
  std::vector<std::string> words = DestinationArgs(dest);
  // "--" only keeps ssh from reading a destination that begins with "-" as
  // an option; a person does not need it otherwise.
  if (words.size() >= 2 && !words.back().starts_with('-')) words.erase(words.end() - 2);
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out.push_back(' ');
    out += ShellQuote(w);
  }
  return out;
}

std::pair<std::string, bool> Resolved::Field(std::string_view keyword) const {
  std::string_view text = text_;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The rest of the text is advanced before the line is examined, so the continue below cannot
    // loop on the same line.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    line = base::TrimSpace(line);
    const size_t sp = line.find(' ');
    // A keyword with no value is skipped as if absent. Since the line is trimmed, a value that is
    // found is never empty.
    if (sp == std::string_view::npos) continue;
    if (base::EqualFoldASCII(line.substr(0, sp), keyword)) return {std::string(line.substr(sp + 1)), true};
  }
  return {"", false};
}

bool Resolved::DowngradesTERM() const {
  std::string_view text = text_;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    line = base::TrimSpace(line);
    const size_t sp = line.find(' ');
    if (sp == std::string_view::npos || !base::EqualFoldASCII(line.substr(0, sp), "setenv")) continue;
    std::string_view value = line.substr(sp + 1);
    while (!value.empty()) {
      // Dropping leading space here is what lets each pass consume a word; without it, a value
      // starting with a space would never get shorter.
      value = base::TrimSpace(value);
      size_t end = 0;
      while (end < value.size() && value[end] != ' ' && value[end] != '\t' && value[end] != '\n' && value[end] != '\r' &&
             value[end] != '\v' && value[end] != '\f')
        ++end;
      // The whole word is compared, so "TERM=xterm-256color-x" does not count, while the word may
      // stand anywhere in the line, as in "setenv A=1 TERM=xterm-256color".
      if (value.substr(0, end) == "TERM=xterm-256color") return true;
      value = value.substr(end);
    }
  }
  return false;
}

base::Result<Client> NewClient() {
  auto path = base::LookPath("ssh");
  // Whatever the reason the lookup failed, callers see just this sentinel.
  if (!path) return base::Unexpected(ErrNoClient);
  return Client(*path);
}

openssh::Version Client::Version(const base::Context& ctx) const {
  // A fast child can finish before the kill of an ended context lands.
  if (ctx.IsDone()) return {};
  base::Cmd cmd;
  cmd.path = path_;
  cmd.args = {path_, "-V"};
  // ssh prints its version to standard error, so both streams are captured.
  executil::Captured got = executil::CombinedOutput(ctx, cmd);
  if (got.err) return {};
  return openssh::ParseVersion(base::TrimSpace(got.out));
}

base::Result<Resolved> Client::Resolve(const base::Context& ctx, const Request& req) const {
  if (ctx.IsDone()) return base::Unexpected(base::Errorf("ssh -G {}: {}", req.Host, ctx.Err()));
  base::Cmd cmd;
  cmd.path = path_;
  cmd.args = {path_, "-G"};
  if (!req.ConfigFile.empty()) {
    cmd.args.push_back("-F");
    cmd.args.push_back(req.ConfigFile);
  }
  // Options go in before the destination words because those bring the "--" that ends option
  // parsing.
  cmd.args.insert(cmd.args.end(), req.Options.begin(), req.Options.end());
  for (std::string& w : DestinationArgs(req.Host)) cmd.args.push_back(std::move(w));
  // ssh evaluates configuration that tests the terminal type (Match exec)
  // with the TERM it inherits, so it must see the one asked about.
  std::vector<std::string> env;
  for (std::string& e : base::Environ()) {
    // The inherited TERM is dropped so that the one added below is the only one. The full name is
    // compared, which keeps variables such as TERMINFO.
    if (std::string_view(e).substr(0, e.find('=')) == "TERM") continue;
    env.push_back(std::move(e));
  }
  env.push_back("TERM=" + req.Term);
  cmd.env = std::move(env);
  executil::Captured got = executil::Output(ctx, cmd);
  if (!got.err) return Resolved(std::move(got.out));
  // Only a run that ended with an exit error has stderr text to add; other failures, or a silent
  // exit, get the shorter message.
  if (const auto* exit = base::As<executil::ExitError>(got.err)) {
    const std::string_view stderr_text = base::TrimSpace(exit->Stderr());
    if (!stderr_text.empty()) return base::Unexpected(base::Errorf("ssh -G {}: {}: {}", req.Host, got.err, stderr_text));
  }
  return base::Unexpected(base::Errorf("ssh -G {}: {}", req.Host, got.err));
}

}  // namespace internal::sshconfig
