#include "blocks/terminal/clipboard.h"

#include "base/encoding/siphash.h"
#include "base/sync/select.h"
#include "blocks/terminal/block.h"

namespace blocks::terminal {

namespace {

using namespace std::chrono_literals;

// Drawn once per process: the hash only has to tell copies apart here.
const base::SipKey& PackageSeed() {
  static const base::SipKey key = base::RandomSipKey();
  return key;
}

constexpr auto kClipboardInterval = 100ms;  // the event throttle's interval

}  // namespace

void recentCopy::remember(std::string_view text, base::Clock::WallTime now) {
  const uint64_t h = base::SipHash24(PackageSeed(), text);
  std::lock_guard lock(mu_);
  hash_ = h;
  size_ = int64_t(text.size());
  at_ = now;
}

bool recentCopy::matches(std::string_view text, base::Clock::WallTime now) {
  uint64_t h;
  {
    std::lock_guard lock(mu_);
    if (!at_ || size_ != int64_t(text.size())) return false;
    if (now > *at_ && now - *at_ > std::chrono::nanoseconds(1s)) return false;
    h = hash_;
  }
  return base::SipHash24(PackageSeed(), text) == h;
}

// Never waits: a copy still waiting is replaced, so the newest always wins.
void Block::queueClipboard(std::string text) {
  for (;;) {
    base::Error err = pendingClipboard_.TrySend(text);
    if (pendingClipboard_.IsClosed()) return;
    if (!err) break;
    (void)pendingClipboard_.TryRecv();
  }
  std::shared_ptr<clipboardWorker> w = clipboardWorker_;
  {
    std::lock_guard lock(w->mu);
    if (w->running || w->closed) return;
    w->running = true;
  }
  base::Go("terminal clipboard", [weak = weak_from_this(), w] { runClipboard(weak, w); });
}

void Block::writeChildClipboard(const std::string& text) {
  childCopy_.remember(text, clock().Now());
  queueClipboard(text);
}

bool Block::WriteObservedClipboard(const std::string& text) {
  if (childCopy_.matches(text, clock().Now())) return false;
  queueClipboard(text);
  return true;
}

void Block::runClipboard(std::weak_ptr<Block> weak, std::shared_ptr<clipboardWorker> worker) {
  auto finish = [&] {
    std::lock_guard lock(worker->mu);
    worker->running = false;
    worker->idle.notify_all();
  };
  base::Chan<std::string> pending;
  base::SignalView closed;
  base::Clock* clock;
  {
    auto self = weak.lock();
    if (!self) return finish();
    pending = self->pendingClipboard_;
    closed = self->closed_;
    clock = &self->clock();
  }
  for (;;) {
    if (closed.IsClosed()) break;
    auto text = pending.TryRecv();
    if (!text) {
      // Looked at again under the lock: a copy queued after the first look
      // started no worker, since this one still ran.
      std::lock_guard lock(worker->mu);
      text = pending.TryRecv();
      if (!text) {
        worker->running = false;
        worker->idle.notify_all();
        return;
      }
    }
    {
      auto self = weak.lock();
      if (!self) break;
      self->storeClipboard(*text);
    }
    // Copies made meanwhile are thinned to the newest.
    base::Timer wait = clock->NewTimer(kClipboardInterval);
    base::WaitAny({closed, wait.Fired()});
    wait.Stop();
  }
  finish();
}

void Block::storeClipboard(const std::string& text) {
  auto blob = clipboardSpool().PutBytes("text/plain", text);
  if (!blob) {
    logger()->Warn("storing clipboard write failed", {"bytes", int64_t(text.size())}, base::Err(blob.error()));
    return;
  }
  ClipboardWritten payload{text, blob->id, int64_t(text.size())};
  if (!FitsInEvent(text, payload)) payload.Text.clear();
  throttle_->Emit(sdk::block::actionqueue::Static(
      sdk::block::action::EventAction<ClipboardWritten>{"clipboard_written", std::move(payload)}));
}

base::Result<ClipboardReadResp> Block::clipboardReadAPI(const base::Context& ctx, ClipboardReadReq req) {
  if (ctx.IsDone()) return base::Unexpected(ctx.Err());
  auto r = ReadBlob(clipboardSpool(), req.Id, req.Offset, req.MaxBytes, "clipboard write");
  if (!r) return base::Unexpected(r.error());
  return ClipboardReadResp{r->Id, std::move(r->Data), r->Total, r->Eof};
}

}  // namespace blocks::terminal
