/*
 * Holds the state that a tunnel's tasks share and the small locked operations on it. Each
 * forward's block, address and stopped flag sit under that forward's own lock, while the link, the
 * client IDs and the count of unanswered creations sit under the tunnel's mu; no function here
 * holds both kinds at once. setLink publishes a new link or its loss, and waitLink blocks until
 * there is one. When the last forward stops, allStopped closes.
 */
#include <mutex>

#include "base/sync/select.h"
#include "internal/cli/tunnel/tunnel.h"
#include "sdk/apiclient/errors.h"

namespace internal::cli::tunnel {

namespace api = ::sdk::apitypes;

// Without a cause, as in errSessionGone, the span is empty, so a walk of the chain meets no nil
// error.
std::span<const base::Error> sessionGoneError::causes() const {
  if (err_[0].nil()) return {};
  return err_;
}

bool sessionGoneError::is(const base::Error& target) const { return target == sdk::apiclient::ErrSessionGone; }

base::Error newSessionGoneError(base::Error cause) { return base::MakeError<sessionGoneError>(std::move(cause)); }

const base::Error errSessionGone = newSessionGoneError({});

base::Error wakeSignal::wait(const base::Context& ctx) const {
  auto got = ch_.Recv(ctx);
  if (!got) return got.error();
  return {};
}

api::BlockID forward::blockID() const {
  std::lock_guard g(mu);
  return block;
}

bool forward::isStopped() const {
  std::lock_guard g(mu);
  return stopped;
}

// Local forwards never need this: their address is that of their own listener, not one the server
// reports.
bool forward::needsAddr() const {
  std::lock_guard g(mu);
  return spec.Direction.IsRemote() && !block.IsZero() && addr.empty();
}

namespace {

base::Logger defaultLogger() { return base::Logger(base::LoggerOptions{}); }

}  // namespace

Tunnel::Tunnel(Config config, linkPtr first)
    : cfg(std::move(config)),
      log(cfg.Logger ? *cfg.Logger : defaultLogger()),
      clock(cfg.Clock != nullptr ? *cfg.Clock : base::SystemClock()) {
  // A zero or negative timeout would end each call at once, so it becomes the default.
  if (cfg.RequestTimeout <= std::chrono::nanoseconds::zero()) cfg.RequestTimeout = kDefaultRequestTimeout;
  for (const Spec& s : cfg.Forwards) forwards.push_back(std::make_unique<forward>(s));
  if (first != nullptr) clients.insert(first->client);
}

std::vector<std::string> Tunnel::Addrs() const {
  std::vector<std::string> out;
  out.reserve(forwards.size());
  for (const auto& f : forwards) {
    std::lock_guard g(f->mu);
    out.push_back(f->addr);
  }
  return out;
}

Tunnel::callContext Tunnel::requestContext(const base::Context& ctx) const {
  return callContext(base::WithTimeout(ctx, cfg.RequestTimeout, clock));
}

std::vector<forward*> Tunnel::allForwards() const {
  std::vector<forward*> out;
  out.reserve(forwards.size());
  for (const auto& f : forwards) out.push_back(f.get());
  return out;
}

void Tunnel::addClient(const api::ClientID& id) {
  std::lock_guard g(mu);
  clients.insert(id);
}

int64_t Tunnel::lostCount() const {
  std::lock_guard g(mu);
  return lostCreates;
}

void Tunnel::addLost(int64_t delta) {
  std::lock_guard g(mu);
  lostCreates += delta;
  // Closing or adopting more blocks than were counted leaves 0, not -1, which would hide the next
  // loss.
  if (lostCreates < 0) lostCreates = 0;
}

linkPtr Tunnel::currentLink() const {
  std::lock_guard g(mu);
  return link;
}

void Tunnel::setLink(linkPtr l) {
  base::Signal changed;
  {
    std::lock_guard g(mu);
    link = l;
    // last keeps the latest real link while link is null.
    if (l != nullptr) last = std::move(l);
    changed = linkChanged;
    linkChanged = base::Signal();
  }
  // Closed outside mu: a waiter woken by it takes mu at once.
  changed.Close();
}

base::Result<linkPtr> Tunnel::waitLink(const base::Context& ctx) const {
  for (;;) {
    base::SignalView changed;
    {
      std::lock_guard g(mu);
      if (link != nullptr) return link;
      // Copied under the same lock as the null check, so a setLink that comes right after closes
      // this very signal and the wakeup is not missed.
      changed = linkChanged;
    }
    base::WaitAny({ctx.Done(), changed});
    if (ctx.IsDone()) return base::Unexpected(base::Cause(ctx));
  }
}

void Tunnel::stop(forward& f) {
  api::BlockID block;
  {
    std::lock_guard g(f.mu);
    block = f.block;
    f.block = {};
    f.stopped = true;
  }
  if (f.listener != nullptr) (void)f.listener->Close();
  log.Warn("the forward's block was closed on the server, so the forward stopped", {"forward", f.spec},
           {"block", block});
  closeAllStoppedIfDone();
}

void Tunnel::closeAllStoppedIfDone() {
  for (const auto& f : forwards) {
    if (!f->isStopped()) return;
  }
  // Several calls can find every forward stopped, but the signal is closed once.
  std::call_once(allStoppedOnce, [this] { allStopped.Close(); });
}

}  // namespace internal::cli::tunnel
