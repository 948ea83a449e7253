#include "internal/sdunit/sdunit.h"

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "base/exec/exec.h"
#include "base/json/json.h"
#include "base/text/format.h"
#include "base/text/strings.h"
#include "base/text/utf8.h"

extern char** environ;

namespace internal::sdunit {
namespace {

constexpr std::string_view kUnit = "jov.service";
constexpr size_t kPropertyLineLimit = 64 * 1024;
constexpr size_t kJournalLineLimit = 1024 * 1024;
constexpr size_t kLastErrorLimit = 300;

// Slash-separated cleaning: no empty or "." parts, ".." removes its parent.
std::string CleanSlashPath(std::string_view p) {
  const bool rooted = p.starts_with('/');
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

bool IsUnitSocket(const Checker& c, std::string_view path) {
  if (c.OS != "linux" || path.empty()) return false;
  return CleanSlashPath(path) == fmt::format("/run/user/{}/jov/server.sock", c.UID);
}

// The real program, with a pager, colours and locale that keep its output plain.
base::Result<std::string> RunCommand(const base::Context&, const std::string& program,
                                     const std::vector<std::string>& args) {
  base::Cmd cmd = base::Command(program, args);
  std::vector<std::string> env;
  static constexpr std::array<std::string_view, 3> kReplaced = {"SYSTEMD_PAGER=", "SYSTEMD_COLORS=0", "LC_ALL=C"};
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv = *e;
    bool replaced = false;
    for (std::string_view r : kReplaced) {
      if (kv.substr(0, kv.find('=') + 1) == r.substr(0, r.find('=') + 1)) replaced = true;
    }
    if (!replaced) env.emplace_back(kv);
  }
  for (std::string_view r : kReplaced) env.emplace_back(r);
  cmd.env = std::move(env);
  std::string out, errText;
  cmd.stdout_ = base::Stream::Capture(&out);
  cmd.stderr_ = base::Stream::Capture(&errText);
  if (base::Error err = cmd.Run()) return base::Unexpected(base::Errorf("{}: {}", err, errText));
  return out;
}

// One program on a task of its own; the wait ends with the context, and a
// result that comes later is dropped.
base::Result<std::string> RunOnTask(const base::Context& ctx, const Checker& c, std::string program,
                                    std::vector<std::string> args) {
  struct slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<base::Result<std::string>> result;
  };
  auto s = std::make_shared<slot>();
  Runner run = c.Run ? c.Run : Runner(RunCommand);
  std::thread([s, run, ctx, program = std::move(program), args = std::move(args)] {
    auto r = run(ctx, program, args);
    std::lock_guard lock(s->mu);
    s->result = std::move(r);
    s->cv.notify_all();
  }).detach();
  std::unique_lock lock(s->mu);
  while (!s->result) {
    if (ctx.IsDone()) return base::Unexpected(ctx.Err());
    s->cv.wait_for(lock, std::chrono::milliseconds(5));
  }
  return std::move(*s->result);
}

// A journal field: a string, or the byte array the journal writes for a
// field that is not valid text; anything else is empty.
std::string JournalString(const base::json::Value* v) {
  if (v == nullptr) return {};
  if (v->is_string()) return v->as_string();
  if (!v->is_array()) return {};
  std::string out;
  for (const base::json::Value& b : v->as_array()) {
    if (!b.is_number()) return {};
    const double d = b.as_number();
    if (d < 0 || d > 255 || d != static_cast<double>(static_cast<int>(d))) return {};
    out.push_back(static_cast<char>(static_cast<int>(d)));
  }
  return out;
}

// The line at *pos, as a scanner with a line limit reads it: false at the
// end of the text or at a line longer than limit, which ends the reading.
bool NextLine(std::string_view text, size_t* pos, size_t limit, std::string_view* line) {
  if (*pos >= text.size()) return false;
  size_t end = text.find('\n', *pos);
  if (end == std::string_view::npos) end = text.size();
  *line = text.substr(*pos, end - *pos);
  *pos = end + 1;
  return line->size() <= limit;
}

struct journalEntry {
  std::string invocation;
  std::string message;
};

std::vector<journalEntry> ParseJournal(std::string_view out) {
  std::vector<journalEntry> entries;
  size_t i = 0;
  for (std::string_view line; NextLine(out, &i, kJournalLineLimit, &line);) {
    auto v = base::json::Parse(line);
    if (!v || !v->is_object()) continue;
    journalEntry e;
    e.invocation = JournalString(v->find("_SYSTEMD_INVOCATION_ID"));
    if (e.invocation.empty()) e.invocation = JournalString(v->find("USER_INVOCATION_ID"));
    e.message = JournalString(v->find("MESSAGE"));
    entries.push_back(std::move(e));
  }
  return entries;
}

const std::string* Property(const std::vector<std::pair<std::string, std::string>>& props, std::string_view key) {
  const std::string* found = nullptr;
  for (const auto& [k, v] : props) {
    if (k == key) found = &v;
  }
  return found;
}

std::string PropertyOr(const std::vector<std::pair<std::string, std::string>>& props, std::string_view key) {
  const std::string* v = Property(props, key);
  return v ? *v : std::string();
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parseProperties(std::string_view out) {
  std::vector<std::pair<std::string, std::string>> props;
  size_t i = 0;
  for (std::string_view line; NextLine(out, &i, kPropertyLineLimit, &line);) {
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    props.emplace_back(std::string(line.substr(0, eq)), std::string(base::TrimSpace(line.substr(eq + 1))));
  }
  return props;
}

std::optional<Failure> failureFromProperties(const std::vector<std::pair<std::string, std::string>>& props) {
  if (PropertyOr(props, "LoadState") != "loaded") return std::nullopt;
  Failure f;
  f.ActiveState = PropertyOr(props, "ActiveState");
  f.SubState = PropertyOr(props, "SubState");
  f.Result = PropertyOr(props, "Result");
  const std::string restarts = PropertyOr(props, "NRestarts");
  int64_t n = 0;
  bool ok = !restarts.empty();
  size_t start = restarts.starts_with('-') || restarts.starts_with('+') ? 1 : 0;
  if (start == restarts.size()) ok = false;
  for (size_t k = start; ok && k < restarts.size(); ++k) {
    const char ch = restarts[k];
    if (ch < '0' || ch > '9' || n > (INT64_MAX - (ch - '0')) / 10) {
      ok = false;
      break;
    }
    n = n * 10 + (ch - '0');
  }
  f.Restarts = ok && !restarts.starts_with('-') ? n : 0;
  const bool failing = f.ActiveState == "failed" || f.SubState.starts_with("auto-restart") ||
                       (f.ActiveState == "activating" && f.Restarts > 0);
  if (!failing) return std::nullopt;
  return f;
}

std::string sanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const base::DecodedRune d = base::DecodeRune(text);
    const bool invalid = d.rune == base::kRuneError && d.size == 1;
    const bool control = d.rune < 0x20 || (d.rune >= 0x7f && d.rune <= 0x9f);
    if (!invalid && !control) out.append(text.substr(0, d.size));
    text.remove_prefix(d.size);
  }
  return std::string(base::TrimSpace(out));
}

std::string truncate(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  static constexpr std::string_view kEllipsis = "\u2026";
  size_t cut = limit >= kEllipsis.size() ? limit - kEllipsis.size() : 0;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out + std::string(kEllipsis);
}

std::string lastError(std::string_view journal, std::string_view invocation, bool skipCurrent) {
  if (skipCurrent && invocation.empty()) return {};
  const std::vector<journalEntry> entries = ParseJournal(journal);
  std::string reported;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->invocation.empty() || (skipCurrent && it->invocation == invocation)) continue;
    reported = it->invocation;
    break;
  }
  if (reported.empty()) return {};
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->invocation != reported || !it->message.starts_with("Error: ")) continue;
    std::string_view msg = std::string_view(it->message).substr(7);
    if (msg.starts_with("constructing Jov server: ")) msg.remove_prefix(25);
    return truncate(sanitize(msg), kLastErrorLimit);
  }
  return {};
}

std::string Failure::Hint() const {
  std::string out;
  if (ActiveState == "failed") {
    out = std::string(kUnit) + " has failed";
    if (!Result.empty() && Result != "success") out += " (" + Result + ")";
  } else {
    out = std::string(kUnit) + " keeps failing to start";
    if (Restarts > 0) out += fmt::format(" ({} {})", Restarts, Restarts == 1 ? "restart" : "restarts");
  }
  out += LastError.empty() ? std::string(".") : ". Its last error was:\n  " + LastError;
  out += "\nSee: journalctl --user -u jov.service";
  return out;
}

std::optional<Failure> Checker::Check(const base::Context& parent, std::string_view socketPath) const {
  if (!IsUnitSocket(*this, socketPath)) return std::nullopt;
  auto [ctx, cancel] = base::WithTimeout(parent, Timeout.count() == 0 ? std::chrono::seconds(1) : Timeout);
  auto shown = RunOnTask(ctx, *this, "systemctl",
                         {"--user", "show", std::string(kUnit),
                          "--property=LoadState,ActiveState,SubState,Result,NRestarts,InvocationID"});
  if (!shown) {
    cancel();
    return std::nullopt;
  }
  const auto props = parseProperties(*shown);
  std::optional<Failure> f = failureFromProperties(props);
  if (!f) {
    cancel();
    return std::nullopt;
  }
  auto journal = RunOnTask(ctx, *this, "journalctl",
                           {"--user", "-u", std::string(kUnit), "-o", "json",
                            "--output-fields=MESSAGE,_SYSTEMD_INVOCATION_ID,USER_INVOCATION_ID", "-n", "100",
                            "--no-pager", "--quiet"});
  cancel();
  if (!journal) return f;
  const bool skipCurrent = f->ActiveState == "activating" && !f->SubState.starts_with("auto-restart");
  f->LastError = lastError(*journal, PropertyOr(props, "InvocationID"), skipCurrent);
  return f;
}

}  // namespace internal::sdunit
