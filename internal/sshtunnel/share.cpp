/*
 * Hands out leases on numbered control socket paths so that several ssh runs can multiplex over a
 * few masters. join picks a slot with room; the first user of an idle slot gets a starting signal,
 * and others wait in awaitMaster until the socket answers or that signal closes. observe, answered
 * and release adjust the slot as the run reports back, and Close asks the masters to exit and
 * removes their sockets. Slot counts and limits are guarded by mu_, which is dropped around socket
 * probes and around the ssh processes that Close runs.
 */
#include "internal/sshtunnel/share.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/fs/files.h"
#include "base/sync/select.h"
#include "base/text/strings.h"
#include "internal/executil/executil.h"
#include "internal/sshconfig/sshconfig.h"
#include "internal/sshtunnel/command.h"
#include "internal/sshtunnel/tunnel.h"

namespace internal::sshtunnel {

using namespace std::chrono_literals;

namespace {

constexpr auto kShareProbe = 20ms;
constexpr auto kShareAnswerLimit = 1s;
constexpr auto kShareStopLimit = 3s;
// The master binds "PATH." plus 16 random characters first and renames it
// into place, so that name must fit a socket address too.
constexpr size_t kShareTempSuffix = 17;
constexpr std::string_view kShareRefused = "Session open refused by peer";

}  // namespace

std::string controlPathOption(std::string_view path) {
  // ssh reads an -o value like a line of its config file: the quotes keep a path with spaces
  // whole, and "%%" stands for a literal percent sign where a single one would start a token.
  std::string out = "ControlPath=\"";
  for (char c : path) {
    out.push_back(c);
    if (c == '%') out.push_back('%');
  }
  out.push_back('"');
  return out;
}

std::string controlPersistOption(std::chrono::nanoseconds idle) {
  // The cast drops fractions, so 1900ms gives 1. The floor matters because ssh takes
  // ControlPersist=0 to mean that the master stays for good.
  const auto secs = std::max<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(idle).count(), 1);
  return fmt::format("ControlPersist={}", secs);
}

bool masterAnswers(const std::string& path) { return connectUnix(path, kShareAnswerLimit).has_value(); }

base::Result<std::shared_ptr<Share>> NewShare(ShareConfig config) {
  if (base::Error err = base::MkdirAll(config.Dir, 0700))
    return base::Unexpected(base::Errorf("making the directory for shared ssh connections: {}", err));
  struct stat st;
  if (::stat(config.Dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return base::Unexpected(base::Errorf("{} is not a directory", base::Quote(config.Dir)));
  return std::shared_ptr<Share>(new Share(std::move(config)));
}

// A lease holds a shared_ptr to its Share, so this runs only after the last lease is gone.
Share::~Share() { (void)Close(); }

std::string Share::controlPath(int i) const { return fmt::format("{}/{}.{}", c_.Dir, c_.Name, i); }

int Share::limit() const {
  std::lock_guard lock(mu_);
  return limit_;
}

std::vector<std::pair<int, int>> Share::slotUsers() const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<int, int>> out;
  for (const auto& s : slots_) out.emplace_back(s->users, s->limit);
  return out;
}

base::Result<std::shared_ptr<shareLease>> Share::join(const base::Context& ctx) {
  for (;;) {
    std::unique_lock lock(mu_);
    if (closed_) return std::shared_ptr<shareLease>();
    shareSlot* slot = nullptr;
    // The first slot with room wins. Slots are never erased and sit behind unique_ptr, so a
    // lease's slot pointer stays valid while slots_ grows.
    for (const auto& s : slots_) {
      if (s->users < s->limit) {
        slot = s.get();
        break;
      }
    }
    if (!slot && slots_.size() < kShareSlots) {
      const std::string path = controlPath(static_cast<int>(slots_.size()));
      // The index is the current slot count, so slot i keeps the path controlPath(i).
      if (path.size() + kShareTempSuffix > kMaxSocketPath) return std::shared_ptr<shareLease>();
      slots_.push_back(std::make_unique<shareSlot>(shareSlot{.path = path, .limit = limit_}));
      slot = slots_.back().get();
    }
    if (!slot) return std::shared_ptr<shareLease>();
    if (!slot->starting) {
      auto l = std::make_shared<shareLease>();
      l->share = shared_from_this();
      l->slot = slot;
      // The user who takes the count from 0 to 1 brings the master up, also on a slot that was
      // used before and drained. While its signal is set, other joiners wait below.
      if (++slot->users == 1) {
        slot->starting.emplace();
        l->starting = slot->starting;
      }
      const std::string path = slot->path;
      // The probe can take up to kShareAnswerLimit, so it must not hold up other users of the
      // lock.
      lock.unlock();
      // A master already up (kept by ControlPersist) is joined without a login.
      l->login.store(!masterAnswers(path));
      return l;
    }
    // Copied under the lock, since the slot's own signal may be cleared at any time afterwards.
    const base::Signal signal = *slot->starting;
    lock.unlock();
    // Success reserves nothing. The loop chooses afresh, because the slot may have filled up or
    // the share may have closed during the wait.
    if (base::Error err = awaitMaster(ctx, slot, signal)) return base::Unexpected(err);
  }
}

base::Error Share::awaitMaster(const base::Context& ctx, shareSlot* slot, const base::Signal& signal) {
  for (;;) {
    std::unique_lock lock(mu_);
    // One waiter at a time probes the socket; the others just sleep until the next round or the
    // signal.
    const bool other = slot->probing;
    slot->probing = true;
    const std::string path = slot->path;
    lock.unlock();
    if (!other) {
      const bool up = masterAnswers(path);
      lock.lock();
      slot->probing = false;
      // During the unlocked probe the signal may have ended and a later run may have set a new
      // one, which this waiter must not close.
      if (up && slot->starting && *slot->starting == signal) {
        signal.Close();
        slot->starting.reset();
      }
      lock.unlock();
      if (up) return {};
    }
    switch (base::WaitAny({ctx, signal}, kShareProbe)) {
      case 0: return ctx.Err();
      case 1: return {};
      default: break;
    }
  }
}

void Share::endStarting(shareLease* l) {
  // Only the lease whose signal is still the slot's may end it, so a late or repeated call does
  // nothing.
  if (l->starting && l->slot->starting && *l->slot->starting == *l->starting) {
    l->slot->starting->Close();
    l->slot->starting.reset();
  }
}

std::vector<std::string> options(const shareLease* l) {
  if (!l) return {};
  return {"-o", "ControlMaster=auto", "-o", controlPathOption(l->slot->path), "-o",
          controlPersistOption(l->share->c_.IdleTimeout)};
}

void observe(shareLease* l, std::string_view line) {
  if (!l || line.find(kShareRefused) == std::string_view::npos) return;
  // Set outside call_once, so the run counts as logging in itself even when its lease was already
  // taken off.
  l->login.store(true);
  std::call_once(l->gone, [&] {
    Share* s = l->share.get();
    std::lock_guard lock(s->mu_);
    shareSlot* slot = l->slot;
    --slot->users;
    // The sessions still on the master become its limit: with 5 users and limit 8, a refusal
    // leaves 4 and 4. A refused sole user leaves 0 users and limit 1, so the slot can be used
    // again.
    slot->limit = std::max(slot->users, 1);
    // The share's own limit only ever falls, and new slots start with it.
    s->limit_ = std::min(s->limit_, slot->limit);
    Share::endStarting(l);
    s->c_.Logger.Debug("ssh shared connection is full, later connections start another", {"control_path", slot->path},
                       {"sessions", slot->limit});
  });
}

void answered(shareLease* l) {
  if (!l || !l->starting) return;
  std::lock_guard lock(l->share->mu_);
  Share::endStarting(l);
}

void release(shareLease* l) {
  if (!l) return;
  // Shares its flag with observe, so a refused run that later ends is not subtracted twice. Ending
  // the signal wakes the waiters, and one of them starts the master instead.
  std::call_once(l->gone, [&] {
    std::lock_guard lock(l->share->mu_);
    --l->slot->users;
    Share::endStarting(l);
  });
}

bool loggedIn(const shareLease* l) { return !l || l->login.load(); }

bool Share::Joinable() const {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  for (const auto& s : slots_)
    if (s->users >= 1 && s->users < s->limit) return true;
  return false;
}

void Share::stopMaster(const std::string& ssh, const std::string& path) {
  base::Cmd cmd;
  cmd.path = ssh;
  // "-O exit" is a request to the master behind the path, not a new login.
  cmd.args = {ssh, "-o", controlPathOption(path), "-O", "exit"};
  for (const std::string& o : c_.Options) {
    cmd.args.push_back("-o");
    cmd.args.push_back(o);
  }
  for (std::string& d : sshconfig::DestinationArgs(c_.Destination)) cmd.args.push_back(std::move(d));
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kShareStopLimit);
  executil::Captured got = executil::CombinedOutput(ctx, cmd);
  cancel();
  c_.Logger.Debug("ssh stopped a shared connection", {"control_path", path},
                  {"output", std::string(base::TrimSpace(got.out))}, {"error", got.err});
}

base::Error Share::Close() {
  std::vector<std::string> paths;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    // Paths are copied so that the lock is free while ssh runs, which can take up to
    // kShareStopLimit for one path.
    for (const auto& s : slots_) paths.push_back(s->path);
  }
  std::string ssh = c_.SSHPath;
  bool found = false;
  if (!ssh.empty()) {
    // checkSSHPath returns an error, hence the negation. Without a usable ssh the masters are not
    // asked to exit, but the sockets are still removed.
    found = !checkSSHPath(ssh);
  } else if (auto p = FindSSH()) {
    ssh = *p;
    found = true;
  }
  std::vector<base::Error> errs;
  for (const std::string& path : paths) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (found) stopMaster(ssh, path);
    // A master removes its own socket when it exits, so ENOENT is the normal outcome. Another
    // failure is collected and the remaining paths are still handled.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) errs.push_back(base::MakePathError("remove", path, errno));
  }
  return base::Join(std::span<const base::Error>(errs));
}

}  // namespace internal::sshtunnel
