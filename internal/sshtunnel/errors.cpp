/*
 * Turns the lines ssh prints into typed errors and keeps the recent lines to do it with.
 * classifyStderr() picks a Kind and a telling line, classified() wraps them with the destination
 * and cause in an Error, and that error answers questions such as whether a host key changed by
 * looking at its kind, detail and saved lines again. PrintedLines() and PrintedBlock() prepare
 * what is left for display without repeating the detail. The ring and loginWatch methods lock
 * their own mutex, so a stderr reader and other threads can share them.
 */
#include "internal/sshtunnel/errors.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "internal/termtext/termtext.h"

namespace internal::sshtunnel {

// An Error refers to these by address, so the objects themselves matter and not just their texts.
// constinit has them ready before any dynamic initialization runs.
constinit const base::Sentinel ErrNotInstalled{"no ssh client is installed"};
constinit const base::Sentinel ErrAuthentication{"ssh authentication failed"};
constinit const base::Sentinel ErrHostKey{"ssh host key verification failed"};
constinit const base::Sentinel ErrForward{"ssh could not set up the forward"};
constinit const base::Sentinel ErrConnect{"ssh could not connect to the host"};
constinit const base::Sentinel ErrNoServer{"no Jov server is reachable at the remote socket"};
constinit const base::Sentinel ErrTimeout{"ssh tunnel was not ready in time"};
constinit const base::Sentinel ErrInUse{"this ssh tunnel is already running"};
constinit const base::Sentinel ErrClosed{"ssh tunnel closed"};

namespace {

// Contains "Connection timed out", so it is classified as a connect failure, yet LoginTimedOut()
// must not count it.
constexpr std::string_view kBannerTimeout = "Connection timed out during banner exchange";
constexpr std::string_view kProxyStopped = "its ProxyCommand or ProxyJump stopped before ssh could log in";
constexpr size_t kCleanBudget = 2000;
constexpr size_t kCleanMaxLines = 10;

struct PatternGroup {
  Kind kind;
  std::span<const std::string_view> patterns;
};

constexpr std::string_view kHostKeyPatterns[] = {
    "Host key verification failed",
    "REMOTE HOST IDENTIFICATION HAS CHANGED",
    "host key is known for",
};
// The open parenthesis is part of the match: ssh lists the login methods there, as in "Permission
// denied (publickey).", while a plain "Permission denied" from a remote shell doesn't match.
constexpr std::string_view kAuthPatterns[] = {
    "Permission denied (",
    "Too many authentication failures",
};
constexpr std::string_view kForwardPatterns[] = {
    "administratively prohibited", "Could not request local forwarding", "cannot listen to",
    "unix_listener:",              "Bad local forwarding specification",
};
constexpr std::string_view kConnectPatterns[] = {
    "Could not resolve hostname", "Connection refused",   "Connection timed out",
    "Operation timed out",        "No route to host",     "Network is unreachable",
    "Connection closed by",       "Connection reset by",  "kex_exchange_identification",
    "not responding",             "Broken pipe",
};
// Searched in this order: an earlier group wins wherever its line stands.
constexpr PatternGroup kGroups[] = {
    {KindHostKey, kHostKeyPatterns},
    {KindAuthentication, kAuthPatterns},
    {KindForward, kForwardPatterns},
    {KindConnect, kConnectPatterns},
};

// An empty string is not a number here, although all_of alone would accept it.
bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// HOST " port " PORT with a non-empty host; the port must be non-empty.
bool SplitHostPort(std::string_view rest, std::string_view& host, std::string_view& port) {
  const size_t at = rest.find(" port ");
  if (at == std::string_view::npos) return false;
  host = rest.substr(0, at);
  port = rest.substr(at + 6);
  return !host.empty() && !port.empty();
}

Classification matchPatterns(std::span<const std::string> lines) {
  for (const PatternGroup& g : kGroups) {
    for (size_t i = lines.size(); i-- > 0;) {
      for (std::string_view p : g.patterns) {
        if (lines[i].find(p) != std::string::npos) return {g.kind, lines[i]};
      }
    }
  }
  // These lines have the host between "Connection" and "timed out", so no fixed pattern matches
  // them.
  for (size_t i = lines.size(); i-- > 0;) {
    if (isLoginTimedOutLine(lines[i])) return {KindConnect, lines[i]};
  }
  // A default Classification, which callers tell apart by KindOther.
  return {};
}

// The lines before ssh's final "Connection closed by UNKNOWN": the proxy's
// own failure, when it printed one ssh knows.
Classification classifyProxyClosed(std::span<const std::string> lines) {
  std::vector<std::string> rest;
  for (const std::string& l : lines) {
    // This line reports the broken exchange, not its cause. It also matches a connect pattern and
    // would hide what the proxy said.
    if (!l.starts_with("kex_exchange_identification:")) rest.push_back(l);
  }
  Classification c = matchPatterns(rest);
  if (c.kind != KindOther) return c;
  if (rest.empty()) {
    return {KindConnect, std::string(kProxyStopped) +
                             ". Run ssh to this host in a terminal to see the proxy's error, which ssh hides when it "
                             "shares a connection"};
  }
  // No known pattern matched, so the last remaining line is quoted as the likeliest reason.
  // PrintedLines() relies on the ": LINE" ending to avoid showing it twice.
  return {KindConnect, std::string(kProxyStopped) + ": " + rest.back()};
}

}  // namespace

std::string String(Kind k) {
  switch (k) {
    case KindOther:
      return "other";
    case KindNotInstalled:
      return "not installed";
    case KindAuthentication:
      return "authentication";
    case KindHostKey:
      return "host key";
    case KindForward:
      return "forward";
    case KindConnect:
      return "connect";
    case KindNoServer:
      return "no server";
    case KindTimeout:
      return "timeout";
    case KindInUse:
      return "in use";
  }
  // Reached for a number outside the enum, for example "Kind(42)". There is no default label, so a
  // new Kind without a case ends up here as well.
  return fmt::format("Kind({})", static_cast<int>(k));
}

// Returns null for KindOther, so callers need a fallback. ErrClosed has no Kind and is never
// returned.
const base::Sentinel* SentinelOf(Kind k) {
  switch (k) {
    case KindNotInstalled:
      return &ErrNotInstalled;
    case KindAuthentication:
      return &ErrAuthentication;
    case KindHostKey:
      return &ErrHostKey;
    case KindForward:
      return &ErrForward;
    case KindConnect:
      return &ErrConnect;
    case KindNoServer:
      return &ErrNoServer;
    case KindTimeout:
      return &ErrTimeout;
    case KindInUse:
      return &ErrInUse;
    case KindOther:
      break;
  }
  return nullptr;
}

// Builds "sentinel (destination): detail", as in "ssh authentication failed (box): Permission
// denied (publickey).". The wrapped error's text appears just when there is no detail.
std::string Error::message() const {
  const base::Sentinel* s = SentinelOf(Kind);
  std::string out = s ? s->message() : "ssh tunnel failed";
  if (!Destination.empty()) out += " (" + Destination + ")";
  if (!Detail.empty()) {
    out += ": " + Detail;
  } else if (Err) {
    out += ": " + Err.message();
  }
  return out;
}

std::span<const base::Error> Error::causes() const {
  if (!Err) return {};
  // Points at the member itself, so the span is valid as long as this Error is.
  return {&Err, 1};
}

bool Error::is(const base::Error& target) const {
  const base::Sentinel* s = SentinelOf(Kind);
  // Compares addresses, so an error with the same text but a different object doesn't match.
  return s && target.node() == s;
}

// True when the detail is a close or reset by a named host. UNKNOWN is what ssh prints when it
// talks through a proxy and has no peer address.
bool Error::DroppedBeforeLogin() const {
  if (Kind != KindConnect) return false;
  auto [host, ok] = closedConnectionHost(Detail);
  return ok && host != "UNKNOWN";
}

// A banner timeout in the detail or any saved line rules this out first, even if the last line
// reads like a login timeout.
bool Error::LoginTimedOut() const {
  if (Detail == kBannerTimeout) return false;
  for (const std::string& l : Stderr) {
    if (l == kBannerTimeout) return false;
  }
  if (Kind == KindTimeout || isLoginTimedOutLine(Detail)) return true;
  if (!Stderr.empty()) return isLoginTimedOutLine(Stderr.back());
  return false;
}

// Tells a changed key from a host that is simply not known yet; both have KindHostKey.
bool Error::HostKeyChanged() const {
  if (Kind != KindHostKey) return false;
  auto changed = [](std::string_view l) {
    return l.find("REMOTE HOST IDENTIFICATION HAS CHANGED") != std::string_view::npos ||
           l.find("has changed and you have requested strict checking") != std::string_view::npos;
  };
  return changed(Detail) || std::any_of(Stderr.begin(), Stderr.end(), changed);
}

std::string Error::RemoveKnownKeyCommand() const {
  // Searches from the end, so the most recent suggestion wins. ssh indents the command, which is
  // why blanks are trimmed before the prefix check.
  for (size_t i = Stderr.size(); i-- > 0;) {
    std::string_view l = Stderr[i];
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    while (!l.empty() && (l.back() == ' ' || l.back() == '\t')) l.remove_suffix(1);
    if (l.starts_with("ssh-keygen ") && l.find(" -R ") != std::string_view::npos) {
      // The size limit is the line's own length, and cleaning keeps terminal control sequences out
      // of a command the user may copy.
      return termtext::Clean(l, static_cast<int>(l.size()));
    }
  }
  return "";
}

base::Error NewError(Kind kind, std::string destination, std::string detail, std::vector<std::string> stderr_lines,
                     base::Error err) {
  // The newest line serves as the detail. It is copied before stderr_lines is moved away below.
  if (detail.empty() && !stderr_lines.empty()) detail = stderr_lines.back();
  return base::MakeError<Error>(kind, std::move(destination), std::move(detail), std::move(stderr_lines), base::Now(),
                                std::move(err));
}

base::Error Stopped(std::string destination, std::vector<std::string> stderr_lines, base::Error err) {
  // With nothing printed there is nothing to add, so the error is returned unwrapped.
  if (stderr_lines.empty()) return err;
  return base::MakeError<StoppedError>(std::move(destination), std::move(stderr_lines), std::move(err));
}

base::Error classified(std::string destination, std::vector<std::string> lines, base::Error err) {
  // Done before lines is moved into the error. The detail is a copy of the line, so the move
  // doesn't affect it.
  Classification c = classifyStderr(lines);
  return NewError(c.kind, std::move(destination), std::move(c.detail), std::move(lines), std::move(err));
}

// The lines still worth showing next to the error's message. A StoppedError shows its lines
// without this filter, and an error of another type gives an empty list.
std::vector<std::string> PrintedLines(const base::Error& err) {
  if (const auto* s = base::As<StoppedError>(err)) return CleanLines(s->Stderr);
  const auto* e = base::As<Error>(err);
  if (!e) return {};
  std::vector<std::string> rest;
  for (const std::string& l : e->Stderr) {
    if (l == e->Detail) continue;
    // The detail already ends with this line ("...: LINE").
    if (e->Detail.size() >= l.size() + 2 && e->Detail.ends_with(l) &&
        std::string_view(e->Detail).substr(e->Detail.size() - l.size() - 2, 2) == ": ")
      continue;
    rest.push_back(l);
  }
  return CleanLines(rest);
}

// Works from the newest line back, so the latest output survives when the limits of 10 lines or
// 2000 bytes are reached. Skipped lines count towards neither limit.
std::vector<std::string> CleanLines(std::span<const std::string> lines) {
  std::vector<std::string> kept;
  long budget = static_cast<long>(kCleanBudget);
  for (size_t i = lines.size(); i-- > 0;) {
    if (kept.size() >= kCleanMaxLines || budget <= 0) break;
    std::string c = termtext::Clean(lines[i], static_cast<int>(budget));
    if (c.empty() || c.starts_with("Warning: Permanently added ") || c == kBannerTimeout || isLoginTimedOutLine(c))
      continue;
    budget -= static_cast<long>(c.size());
    kept.push_back(std::move(c));
  }
  // Collected newest first; turned round so the reader sees them in the order ssh printed them.
  std::reverse(kept.begin(), kept.end());
  return kept;
}

// Has no trailing newline, and an empty list gives an empty string rather than a lone heading.
std::string PrintedBlock(std::span<const std::string> lines, std::string_view indent) {
  if (lines.empty()) return "";
  std::string out = "ssh printed:";
  for (const std::string& l : lines) {
    out.push_back('\n');
    out += indent;
    out += l;
  }
  return out;
}

Classification classifyStderr(std::span<const std::string> lines) {
  if (!lines.empty()) {
    // The last line decides: with UNKNOWN as the host the proxy gave out, and the reason has to be
    // looked for in the lines before it.
    auto [host, ok] = closedConnectionHost(lines.back());
    if (ok && host == "UNKNOWN") return classifyProxyClosed(lines.first(lines.size() - 1));
  }
  return matchPatterns(lines);
}

bool isChannelFailure(std::string_view line) {
  // Matches lines such as "channel 2: open failed: connect failed: Connection refused", which
  // concern one forwarded connection.
  return line.starts_with("channel ") && line.find(": open failed: ") != std::string_view::npos;
}

bool isLoginTimedOutLine(std::string_view line) {
  constexpr std::string_view kHead = "Connection to ", kTail = " timed out";
  // The length check keeps head and tail from overlapping. "Connection to timed out" passes both
  // affix tests with 23 characters, one short of 24, and the substr length below would wrap
  // around.
  if (line.size() < kHead.size() + kTail.size() || !line.starts_with(kHead) || !line.ends_with(kTail)) return false;
  std::string_view host, port;
  if (!SplitHostPort(line.substr(kHead.size(), line.size() - kHead.size() - kTail.size()), host, port)) return false;
  return AllDigits(port);
}

std::pair<std::string, bool> closedConnectionHost(std::string_view line) {
  std::string_view rest;
  if (line.starts_with("Connection closed by ")) {
    rest = line.substr(21);
  } else if (line.starts_with("Connection reset by ")) {
    rest = line.substr(20);
  } else {
    return {"", false};
  }
  std::string_view host, port;
  if (!SplitHostPort(rest, host, port) || host.find(' ') != std::string_view::npos) return {"", false};
  // The host is returned even when the port is not a number, so callers must check the flag first.
  return {std::string(host), AllDigits(port)};
}

void ring::add(std::string_view line) {
  std::lock_guard lock(mu_);
  // Overwrites the oldest entry once the ring is full. Long lines are cut to kRingLineBytes, which
  // bounds the memory used whatever ssh prints.
  lines_[next_] = std::string(line.substr(0, kRingLineBytes));
  next_ = (next_ + 1) % lines_.size();
  if (next_ == 0) full_ = true;
}

std::vector<std::string> ring::snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  if (full_) out.insert(out.end(), lines_.begin() + static_cast<long>(next_), lines_.end());
  out.insert(out.end(), lines_.begin(), lines_.begin() + static_cast<long>(next_));
  return out;
}

void loginWatch::line(std::string_view text) {
  std::lock_guard lock(mu_);
  // The watcher is called with mu_ held, so no line can reach it after End. It must not call back
  // into this object, or it would wait for the lock it already holds.
  if (!ended_ && watcher_) watcher_->Line(text);
}

bool loginWatch::watching() const {
  std::lock_guard lock(mu_);
  return !ended_;
}

void loginWatch::end(base::Error err) {
  std::lock_guard lock(mu_);
  // The first end wins. Success at the first output, a cancellation and ssh's exit may all arrive
  // here, and the watcher hears of one.
  if (ended_) return;
  ended_ = true;
  if (watcher_) watcher_->End(std::move(err));
}

}  // namespace internal::sshtunnel
