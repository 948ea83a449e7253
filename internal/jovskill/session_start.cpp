/*
 * Tells a starting agent about its terminal and, on a thread beside that, sends a report of the
 * agent's session to the terminal. Run reads the environment and looks up the calling process, and
 * these decide between text, report, both or neither. The report path goes from the hook input
 * over the session ID and the resume command to a sequence that the relay sends. Thread and hook
 * share a reportDone, and the hook waits on it only after the text is written.
 */
#include "internal/jovskill/session_start.h"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "base/json/json.h"
#include "base/text/utf8.h"
#include "internal/agentharness/plan.h"
#include "internal/jovskill/templates.h"
#include "internal/programresume/programresume.h"

namespace internal::jovskill {

namespace ah = ::internal::agentharness;
namespace relay = ::internal::programresume::relay;

namespace {

constexpr size_t kMaxHookInput = 1 << 20;
// Bounds how long an agent's start can be held up by the report, for example when its input is
// never closed.
constexpr std::chrono::milliseconds kReportWait{250};

struct hookInput {
  std::string session_id;
  JOV_JSON_FIELDS(field(&hookInput::session_id, "session_id"))
};

// The end of the report task. Shared with the task, which may outlive the
// hook's wait.
struct reportDone {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;

  // The flag is set under the mutex, so a waiter either sees it before it sleeps or is woken by
  // the notification.
  void signal() {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  }
  // The predicate covers a task that finished before the wait began as well as wakeups without a
  // signal. A timeout is not reported, as the caller goes on either way.
  void wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, limit, [this] { return done; });
  }
};

// Where the task reads the hook input from. A descriptor is duplicated, so
// that a task the process abandons at exit reads nothing the exit destroys.
class hookInputSource {
 public:
  explicit hookInputSource(base::Reader* r) {
    if (r == nullptr) return;
    if (const auto* fd = dynamic_cast<const base::FdStream*>(r)) {
      // The copy has its own lifetime and is closed in the destructor. If the call fails fd_ is
      // -1, and read() then treats it as no input.
      fd_ = ::fcntl(fd->fd(), F_DUPFD_CLOEXEC, 0);
      return;
    }
    // Other readers are borrowed, not owned, so they must stay valid for as long as the task may
    // read.
    reader_ = r;
  }
  // A copy would close the same descriptor a second time.
  hookInputSource(const hookInputSource&) = delete;
  hookInputSource& operator=(const hookInputSource&) = delete;
  ~hookInputSource() {
    if (fd_ >= 0) ::close(fd_);
  }

  // At most limit bytes; nullopt when reading failed or there is no input.
  std::optional<std::string> read(size_t limit) {
    std::string out;
    char buf[16384];
    while (out.size() < limit) {
      // The last request is cut to what is left, so the result never exceeds limit.
      const size_t want = std::min(sizeof buf, limit - out.size());
      if (fd_ >= 0) {
        const ssize_t n = ::read(fd_, buf, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
      } else if (reader_ != nullptr) {
        base::IOResult r = reader_->Read(std::span<char>(buf, want));
        // Appended before the error is looked at, because a reader may deliver its last bytes
        // together with the end of input.
        out.append(buf, r.n);
        if (r.err) {
          if (base::Is(r.err, base::ErrEOF)) break;
          return std::nullopt;
        }
      } else {
        return std::nullopt;
      }
    }
    return out;
  }

 private:
  int fd_ = -1;
  base::Reader* reader_ = nullptr;
};

// The session ID of the hook input: empty when there is none, reading
// failed or the input is no JSON object. Input cut at the limit is not one.
std::string sessionIDOf(hookInputSource& in) {
  // Asks for one byte more than allowed to tell full input from cut input: 1,048,576 bytes are
  // accepted, and 1,048,577 mean that there was too much.
  auto data = in.read(kMaxHookInput + 1);
  if (!data || data->size() > kMaxHookInput) return "";
  hookInput input;
  if (base::json::Unmarshal(*data, input)) return "";
  return input.session_id;
}

// What the report task needs, all of it its own.
struct reportTask {
  relay::Caller caller;
  ah::Harness agent;
  std::string token;
  std::function<base::Time()> now;
  std::shared_ptr<const relay::System> system;
  std::unique_ptr<hookInputSource> input;

  // The sequence to write and the terminal, or none.
  std::optional<std::pair<std::string, uint64_t>> build() {
    const std::string sessionID = sessionIDOf(*input);
    auto owner = caller.Owner(agent.Programs);
    if (!owner) return std::nullopt;
    // Run starts the task only after CanReportFromHook has accepted the agent's resume rule, which
    // is what this access relies on.
    const ah::Resume& resume = *agent.Resume;
    if (!resume.NonSessionArg(owner->Args).empty()) return std::nullopt;
    const base::Time t = now();
    auto command = resume.Command(sessionID, owner->Args);
    // Without a resume command a sequence is still sent, in the form that carries none. The same
    // form is the fallback when the one with the command cannot be built, and all of them use the
    // one time t.
    auto seq = command ? programresume::Sequence(token, owner->PID, t, false, *command, "")
                       : programresume::Sequence(token, owner->PID, t, true, {}, "");
    if (!seq) seq = programresume::Sequence(token, owner->PID, t, true, {}, "");
    if (!seq) return std::nullopt;
    return std::make_pair(std::move(*seq), owner->TTY);
  }

  void run() {
    auto report = build();
    // The pair holds the sequence first and the terminal second, while Send takes the terminal
    // first.
    if (report) (void)system->Send(report->second, report->first);
  }
};

}  // namespace

bool wellFormedToken(std::string_view token) {
  if (token.size() < 22 || token.size() > 64) return false;
  for (char c : token) {
    // Written out as ranges so that the result does not depend on the locale. Padding with "=" is
    // refused.
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string withoutControls(std::string value) {
  size_t i = 0;
  while (i < value.size()) {
    auto [r, n] = base::DecodeRune(std::string_view(value).substr(i));
    // A lone byte 0x9B is not valid UTF-8 and passes, while the two bytes C2 9B decode to U+009B
    // and empty the whole value.
    const bool invalid = r == base::kRuneError && n <= 1;
    if (!invalid && (r <= 0x1f || (r >= 0x7f && r <= 0x9f))) return "";
    // Moves on by at least one byte, so the loop ends even if the decoder reports a length of
    // zero.
    i += n == 0 ? 1 : n;
  }
  return value;
}

sessionStartHook::sessionStartHook(std::shared_ptr<const relay::System> system, std::function<base::Time()> now)
    : hookBase("session-start", "SessionStart", "Loading Jov terminal context"),
      system_(std::move(system)),
      now_(std::move(now)) {}

const sessionStartHook& sessionStart() {
  static const sessionStartHook hook;
  return hook;
}

// Uses the environment of the invocation, not that of the process. Only the outdated state gives
// true: a missing or foreign skill, or a failure on the way, gives false and so no hint in the
// text.
bool sessionStartHook::outdated(const Invocation& inv, const ah::Harness& agent) const {
  ah::Env env;
  env.Getenv = [&inv](std::string_view name) -> std::optional<std::string> {
    std::string v = inv.getenv(name);
    if (v.empty()) return std::nullopt;
    return v;
  };
  env.LookPath = [](std::string_view p) -> base::Result<std::string> {
    // The state of the skill comes from its files, so no program needs to be searched for.
    return base::Unexpected(base::New(std::string(p) + ": not looked for"));
  };
  auto target = ah::UserTarget(std::move(env));
  if (!target) return false;
  auto skill = Options{!inv.NoSessionNaming}.Skill();
  if (!skill) return false;
  const ah::Harness one[] = {agent};
  const std::shared_ptr<const ah::Item> items[] = {*skill};
  const auto status = target->Status(one, items);
  return status.size() == 1 && !status.front().Items.empty() &&
         status.front().Items.front().State == ah::State::outdated;
}

base::Error sessionStartHook::Run(base::Writer& out, const Invocation& inv) const {
  const std::string block = withoutControls(inv.getenv("JOV_BLOCK"));
  const std::string token = inv.getenv("OSC7577_TOKEN");
  const bool tokenOK = wellFormedToken(token);
  // A valid token without a block goes on: the report is sent and writeText writes nothing.
  if (block.empty() && !tokenOK) return {};

  std::shared_ptr<const relay::System> system = system_ ? system_ : std::make_shared<const relay::System>(relay::Host());
  auto caller = system->FindCaller();
  const ah::Harness* agent = inv.Harness();

  bool paneKnown = true;
  if (caller && agent) {
    // A process that serves several sessions does not tell which pane this one is in. The caller
    // and its parent are both checked, and either one being shared rules out the report and
    // changes the text.
    if (agent->IsSharedProcess(caller->Args)) {
      paneKnown = false;
    } else if (auto parent = caller->ParentArgs(); parent && agent->IsSharedProcess(*parent)) {
      paneKnown = false;
    }
  }

  std::shared_ptr<reportDone> done;
  if (caller && paneKnown && agent && ah::CanReportFromHook(agent->Resume ? &*agent->Resume : nullptr) && tokenOK) {
    done = std::make_shared<reportDone>();
    auto task = std::make_shared<reportTask>();
    task->caller = *caller;
    task->agent = *agent;
    task->token = token;
    task->now = now_ ? now_ : [] { return base::Now(); };
    // The task holds its own reference, so the system outlives Run if the wait times out.
    task->system = system;
    task->input = std::make_unique<hookInputSource>(inv.Stdin);
    std::thread([task, done] {
      // An exception that left the thread function would end the whole process, and the text with
      // it.
      try {
        task->run();
      } catch (...) {
        // A report is a convenience; the agent's session goes on without it.
      }
      // Placed after the handler, so that a failed report ends the wait at once as well.
      done->signal();
    }).detach();
  }

  // The text is written on this thread while the report is under way, so a slow report cannot
  // delay it.
  base::Error written = writeText(out, inv, agent, block, paneKnown);
  if (done) done->wait(kReportWait);
  return written;
}

base::Error sessionStartHook::writeText(base::Writer& out, const Invocation& inv, const ah::Harness* agent,
                                        const std::string& block, bool paneKnown) const {
  if (block.empty()) return {};
  JOV_ASSIGN_OR_RETURN(const base::Template* t, embeddedTemplate("hooks/session-start.md"));
  std::string invocation;
  bool isOutdated = false;
  // With no known agent there is no way to name the skill or to check it, so the text gets an
  // empty invocation and no outdated hint.
  if (agent) {
    invocation = agent->Invocation(kSkillName);
    isOutdated = outdated(inv, *agent);
  }
  return t->Execute(out, {{"Server", withoutControls(inv.getenv("JOV_SERVER"))},
                          {"Block", block},
                          {"PaneKnown", paneKnown},
                          {"Invocation", invocation},
                          {"Outdated", isOutdated},
                          {"NameSessions", paneKnown && !inv.NoSessionNaming}});
}

}  // namespace internal::jovskill
