// The app's side of the helper: its lines in, its questions out, and the
// stop that ends the run.
#include <csignal>

#include "base/exec/exec.h"
#include "base/sync/select.h"
#include "base/sync/signalwatch.h"
#include "base/sync/task.h"
#include "base/sync/ticker.h"
#include "internal/server/lifecycle/dirs.h"
#include "internal/sshhelper/sshhelper.h"

namespace internal::sshhelper {

// The first reason is kept and later ones are dropped. It is stored before cancel_ runs, so
// whoever wakes on the cancellation finds it, and cancel_ runs outside the lock, so that code it
// triggers can call stopReason.
void runner::stop(const std::string& reason) {
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      stopping_ = true;
      reason_ = reason;
    }
  }
  cancel_();
}

std::pair<std::string, bool> runner::stopReason() {
  std::lock_guard lock(mu_);
  return {reason_, stopping_};
}

namespace {

// SIGPIPE is ignored from the program's entry on, so sockets and pipes
// report EPIPE; there is nothing to set or restore here.
std::function<void()> ignoreBrokenPipe() {
  return [] {};
}

}  // namespace

std::function<void()> handleSignals(const std::shared_ptr<runner>& r) {
  // The process's signal task reads the signals and tells its watchers
  // before it ends the command's context, so the signal's own reason comes
  // first and "the helper was interrupted" never replaces it.
  std::weak_ptr<runner> weak = r;
  // The watcher holds only a weak reference, so a registration left in place doesn't keep the
  // runner alive; lock() holds it for the length of the call.
  std::function<void()> unwatch = base::WatchStopSignals([weak](int sig) {
    auto r = weak.lock();
    if (!r) return;
    r->stop(sig == SIGINT ? "received an interrupt" : "received " + base::SignalName(sig));
  });
  std::function<void()> restore = ignoreBrokenPipe();
  return [unwatch = std::move(unwatch), restore = std::move(restore)] {
    unwatch();
    restore();
  };
}

// Returns one line without its end, or an empty string for a line over kMaxLine, whose remaining
// bytes are read and thrown away. On a read error or the end of input, what was collected so far
// comes back together with the error.
std::pair<std::string, base::Error> readLine(lineReader& in) {
  std::string line;
  bool tooLong = false;
  for (;;) {
    if (in.pos_ == in.end_) {
      base::IOResult res = in.r_.Read(std::span<char>(in.buf_.data(), in.buf_.size()));
      in.pos_ = 0;
      in.end_ = res.n;
      if (res.n == 0) {
        if (!res.err) continue;
        return {tooLong ? std::string() : std::move(line), res.err};
      }
    }
    const char* start = in.buf_.data() + in.pos_;
    const size_t avail = in.end_ - in.pos_;
    const void* nl = std::memchr(start, '\n', avail);
    // take includes the newline, so the limit does too: a line of kMaxLine - 1 characters plus
    // '\n' still fits, one more is too long.
    const size_t take = nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - start) + 1 : avail;
    if (!tooLong) {
      if (line.size() + take > kMaxLine) {
        tooLong = true;
        line.clear();
        line.shrink_to_fit();
      } else {
        line.append(start, take);
      }
    }
    in.pos_ += take;
    if (nl != nullptr) break;
  }
  if (tooLong) return {"", {}};
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return {std::move(line), {}};
}

void handle(std::string_view line, runner& r, prompter& p) {
  incoming msg;
  if (base::Error err = base::json::Unmarshal(line, msg)) {
    r.log.Warn("skipping a line from the app that is not a JSON message", {"error", err});
    return;
  }
  if (msg.Type == "stop") {
    r.stop("the app asked the helper to stop");
  } else if (msg.Type == "answer" || msg.Type == "cancel") {
    if (!p.deliver(msg.Type, msg.ID, msg.Text)) {
      // The reply's text is left out of the log, since it can be a password.
      r.log.Info("no prompt is waiting for this reply", {"type", msg.Type}, {"id", msg.ID});
    }
  } else {
    r.log.Debug("skipping a message of an unknown type", {"type", msg.Type});
  }
}

void readMessages(base::Reader& in, const std::shared_ptr<runner>& r, const std::shared_ptr<prompter>& p) {
  lineReader buffered(in);
  for (;;) {
    auto [line, err] = readLine(buffered);
    // The line is handled before the error is looked at, so a last message without a newline still
    // counts. A stop message doesn't end this loop; reading goes on until the input ends or fails,
    // and that later reason is ignored by the runner.
    if (!line.empty()) handle(line, *r, *p);
    if (!err) continue;
    if (base::Is(err, base::ErrEOF)) {
      r->stop("standard input was closed");
    } else {
      r->stop("reading standard input: " + err.message());
    }
    return;
  }
}

base::Result<std::string> prompter::Ask(const base::Context& ctx, const sshaskpass::Question& q) {
  std::string id;
  base::Chan<incoming> replies(1);
  const bool message = q.Kind == sshaskpass::KindMessage;
  {
    std::lock_guard lock(mu_);
    id = std::to_string(++lastID_);
    // Registered before the prompt is sent, or a quick reply would find no entry in deliver. A
    // message wants no reply and gets no entry.
    if (!message) pending_.emplace(id, replies);
  }
  // Removes the entry on every way out of Ask, so a later deliver for this id returns false. It
  // refers to id, which is declared earlier and so outlives it.
  struct unregister {
    prompter* p;
    const std::string& id;
    ~unregister() {
      std::lock_guard lock(p->mu_);
      p->pending_.erase(id);
    }
  } guard{this, id};

  out_->send(Prompt{.ID = id, .Kind = q.Kind, .Text = q.Prompt, .PID = q.PID});
  if (message) {
    out_->send(Done{.ID = id, .Reason = "answered"});
    return std::string();
  }
  std::optional<base::Ticker> ticker;
  base::Waitable tick;
  if (q.PID > 0) {
    ticker.emplace(poll_);
    tick = ticker->C().Readable();
  }
  for (;;) {
    // The index picks the case: 0 is the context, 1 a reply, 2 the ticker. Without a PID there is
    // no ticker, and the default branch, which dereferences it, counts on the unset Waitable not
    // becoming ready.
    switch (base::WaitAny({ctx, replies.Readable(), tick})) {
      case 0:
        out_->send(Done{.ID = id, .Reason = "canceled"});
        return base::Unexpected(ctx.Err());
      case 1: {
        auto reply = replies.TryRecv();
        if (!reply) continue;
        if (reply->Type == "cancel") {
          out_->send(Done{.ID = id, .Reason = "canceled"});
          return base::Unexpected(base::New("the question was canceled"));
        }
        out_->send(Done{.ID = id, .Reason = "answered"});
        return std::move(reply->Text);
      }
      default:
        (void)ticker->C().TryRecv();
        if (!running_(q.PID)) {
          out_->send(Done{.ID = id, .Reason = "withdrawn"});
          return base::Unexpected(base::New("the ssh that asked has exited"));
        }
    }
  }
}

// Returns whether the question is still open, not whether this reply was used: a second reply is
// dropped and still gives true.
bool prompter::deliver(const std::string& type, const std::string& id, const std::string& text) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return false;
  // Room for one: a second reply to the same question is dropped.
  (void)it->second.TrySend(incoming{.Type = type, .ID = id, .Text = text});
  return true;
}

base::Result<std::unique_ptr<sshaskpass::Server>> newAskpass(const base::Context& ctx, const std::string& program,
                                                             std::shared_ptr<sshaskpass::Prompter> p) {
  if (program.empty()) return base::Unexpected(base::New("no askpass program was given"));
  JOV_ASSIGN_OR_RETURN(std::string root, lc::RuntimeRoot(""));
  return sshaskpass::NewServer(
      ctx, {.Program = program, .Dir = root + "/ssh", .Prompter = std::move(p), .EveryRun = true});
}

// The caller holds mu_. Sending under that lock keeps the lines in the same order as the changes
// to last_.
void stateReporter::writeLocked(const sshhelper::State& s) {
  if (s == last_) return;
  last_ = s;
  out_->send(s);
}

void stateReporter::set(const sshhelper::State& s) {
  std::lock_guard lock(mu_);
  writeLocked(s);
}

// The report remembers the value of changes_ at its start; failed and answered do nothing once the
// reporter's counter has moved on.
connReport stateReporter::startConn() {
  std::lock_guard lock(mu_);
  return connReport(this, changes_);
}

void connReport::failed(const base::Error& err) {
  const std::string kind = errorKind(err);
  if (kind != "auth" && kind != "host_key") return;
  std::lock_guard lock(reporter_->mu_);
  if (changes_ != reporter_->changes_) return;
  // A repeated refusal of the same kind is silent, even if its message differs.
  if (reporter_->last_.State == "refused" && reporter_->last_.ErrorKind == kind) return;
  ++reporter_->changes_;
  reporter_->writeLocked({.State = "refused", .Mode = "stdio", .Reason = err.message(), .ErrorKind = kind});
}

void connReport::answered(bool loggedIn) {
  std::lock_guard lock(reporter_->mu_);
  // Only a login that follows a refusal brings back "ready". The increment then outdates this
  // report as well, so a second call on it does nothing.
  if (changes_ != reporter_->changes_ || !loggedIn || reporter_->last_.State != "refused") return;
  ++reporter_->changes_;
  reporter_->writeLocked({.State = "ready", .Mode = "stdio"});
}

}  // namespace internal::sshhelper
