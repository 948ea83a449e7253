// The block's side of foreground tracking: the tracker reads its terminal
// through the command walk and /proc, and reports to the program status
// store, the action queue and the port watcher.
#include "blocks/terminal/block.h"
#include "blocks/terminal/internal/poller/poller.h"
#include "internal/procinfo/procinfo.h"

namespace blocks::terminal {

namespace action = ::sdk::block::action;
namespace actionqueue = ::sdk::block::actionqueue;

void Block::startForeground() {
  std::weak_ptr<Block> weak = weak_from_this();
  foregroundEnv env;
  env.clock = s_.clock;
  env.closed = [closed = base::SignalView(closed_)] { return closed.IsClosed(); };
  env.childPID = [weak] {
    auto self = weak.lock();
    return self && self->term_ ? self->term_->ChildPID() : 0;
  };
  env.readIdentity = [weak] {
    auto self = weak.lock();
    return self ? self->readForegroundIdentity() : foregroundReading{};
  };
  env.unexecedFork = unexecedFork;
  env.watchProcess = [](int pid, std::function<void()> onExit) {
    return internal::poller::Poller::Shared().watchProcess(pid, std::move(onExit));
  };
  env.describe = DescribeProcess;
  env.ancestors = [](int pid, int child) -> std::optional<std::vector<ProcessInfo>> {
    if (pid == child || child == 0) return std::nullopt;
    return DescribeAncestors(pid, child, DescribeProcess(child));
  };
  // A shell that starts a saved program from a job is watched on every
  // reading until it has started it or plainly never will.
  if (s_.resumeJob) {
    env.checked = [weak, job = s_.resumeJob](const foregroundReading& r) {
      auto self = weak.lock();
      if (!self || self->closed_.IsClosed() || !job->watching()) return;
      auto inputMode = [&self]() -> base::Result<term::InputMode> {
        std::shared_lock reading(self->foregroundReadMu_);
        if (!self->term_ || self->closed_.IsClosed()) return base::Unexpected(base::New("terminal closed"));
        return self->term_->InputMode();
      };
      job->foregroundChecked(inputMode, r.id.pid, r.id.name, r.id.cwd, r.id.inExec);
    };
  }
  // A new foreground program may have ended records, changes the pick and
  // may be one that a detect rule recognises.
  env.changed = [weak](const foregroundReading& r, int child) {
    auto self = weak.lock();
    if (!self || self->closed_.IsClosed()) return;
    self->foregroundChanged(r.id.pid, r.id.name, r.id.cwd, r.id.inExec, r.wrapper, child);
    self->programResumeForegroundChanged();
  };
  env.unchanged = [weak](int pid) {
    auto self = weak.lock();
    if (self && !self->closed_.IsClosed()) self->programResumeForegroundUnchanged(pid);
  };
  env.requestProcessChanged = [weak] {
    if (auto self = weak.lock(); self && !self->closed_.IsClosed()) self->requestProcessChanged();
  };
  env.checkpoint = [weak] {
    auto self = weak.lock();
    if (!self || self->closed_.IsClosed()) return;
    self->actions_.Emit(actionqueue::Static(action::CheckpointAction{}), actionqueue::Latest());
  };
  env.hintPorts = [weak] {
    if (auto self = weak.lock(); self && !self->closed_.IsClosed()) self->hintPorts();
  };
  env.notePortActivity = [weak] {
    if (auto self = weak.lock(); self && !self->closed_.IsClosed()) self->notePortActivity();
  };
  foreground_ = foregroundTracker::New(std::move(env), s_.workDir);
}

foregroundReading Block::readForegroundIdentity() {
  std::shared_lock reading(foregroundReadMu_);
  if (!term_ || closed_.IsClosed()) return {};
  auto cmd = FindCommand(ForegroundOf(*term_));
  if (!cmd) return {};
  foregroundReading r;
  r.id.pid = int(cmd->pid);
  r.id.name = cmd->name;
  r.wrapper = cmd->wrapper;
  if (r.id.name.empty()) {
    auto name = ::internal::procinfo::Name(r.id.pid);
    if (!name) return {};
    r.id.name = std::move(*name);
  }
  if (r.id.pid != 0) {
    if (auto cwd = ::internal::procinfo::Cwd(r.id.pid)) r.id.cwd = *cwd;
  }
  return r;
}

void Block::scheduleForegroundCheck() {
  if (foreground_) foreground_->scheduleForegroundCheck();
}

void Block::requestProcessChanged() {
  if (!emitterReady_.IsClosed() || !term_ || term_->ChildPID() == 0) return;
  actions_.Emit(actionqueue::Func<action::EventAction<ProcessChanged>>(
                    [weak = weak_from_this()]() -> std::optional<action::EventAction<ProcessChanged>> {
                      auto self = weak.lock();
                      if (!self || self->closed_.IsClosed()) return std::nullopt;
                      return action::EventAction<ProcessChanged>{"process_changed",
                                                                 self->foreground_->processChangedAction()};
                    }),
                actionqueue::Latest());
}

void Block::forgetForeground(int pid) {
  if (foreground_) foreground_->forgetForeground(pid);
}

void Block::stopForegroundTimer() {
  if (foreground_) foreground_->stopForegroundTimer();
}

std::pair<std::string, bool> Block::lastCwdToSave() {
  if (!foreground_) return {"", false};
  // Once the program is reaped its process ID may name another process, and
  // the directory is the last one a check saw.
  const bool runs = term_ && term_->ChildPID() != 0 && !term_->ChildWaited().IsClosed();
  return foreground_->lastCwd(runs);
}

}  // namespace blocks::terminal
