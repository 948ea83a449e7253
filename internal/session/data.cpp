// Data channels: a block's streams served to one client at a time per
// reference.

#include <mutex>
#include <optional>
#include <shared_mutex>

#include "internal/session/session.h"

namespace internal::session {

std::string dataChannelKey::text() const {
  // IDs never hold a NUL, so the joined text names one key only.
  std::string out = clientID.String();
  // Appended as a character, because a string literal holding just a NUL would append nothing.
  out.push_back('\0');
  out += blockID.String();
  out.push_back('\0');
  out += ref.String();
  return out;
}

bool Session::clientAttachedLocked(const ClientID& client) const {
  return clients_.contains(client);
}

// Answers whether a channel could be opened now, but reserves nothing. ServeData therefore repeats
// the checks, and can still refuse a block that passed here while it was starting.
base::Error Session::ValidateData(const blk::data::Ref& ref, const ClientID& client, const BlockID& id) const {
  if (base::Error e = ref.Validate()) return e;
  std::shared_lock r(mu_);
  if (state_ != sessionState::open) return ErrSessionClosing;
  if (!clientAttachedLocked(client)) return base::Errorf("{}: {}", ErrClientNotAttached, client.String());
  auto it = blocks_.find(id);
  if (it == blocks_.end() || it->second->state_ != blockState::open) {
    return base::Errorf("{}: {}", ErrBlockNotFound, id.String());
  }
  // Whether a block still starting offers data is known once it runs.
  if (it->second->start_) return {};
  if (!dynamic_cast<blk::DataProvider*>(it->second->impl_.get())) {
    return base::Errorf("{}: {}", ErrNoDataProvider, id.String());
  }
  return {};
}

// Cancels the matching channels and returns them, but leaves their entries in the map. Each
// ServeData call erases its own entry once Data has returned, so until then the same key stays
// refused.
std::vector<std::shared_ptr<dataChannel>> Session::cancelDataChannelsLocked(
    const std::function<bool(const dataChannelKey&)>& match, base::Error cause) {
  std::vector<std::shared_ptr<dataChannel>> out;
  for (auto& [text, ch] : dataChannels_) {
    if (!match(ch->key)) continue;
    ch->cancel(cause);
    out.push_back(ch);
  }
  return out;
}

namespace {

// Calls CancelRead when the channel ends, until it is removed. Removal waits
// for a call in progress, so the stream is never touched after ServeData
// returned.
class cancelReadHook {
 public:
  // The callback shares State with the hook instead of pointing at the hook, so a callback that
  // runs late still finds valid memory.
  cancelReadHook(const base::Context& ctx, ReadCanceler* rc) : state_(std::make_shared<State>()) {
    state_->rc = rc;
    handle_ = base::AfterFunc(ctx, [st = state_, ctx] {
      std::lock_guard g(st->mu);
      if (st->rc) st->rc->CancelRead(base::Cause(ctx));
    });
  }
  ~cancelReadHook() {
    // Stop may come too late for a callback already started. Taking the lock waits for one that is
    // inside CancelRead, and the null pointer turns a later one into a no-op.
    handle_.Stop();
    std::lock_guard g(state_->mu);
    state_->rc = nullptr;
  }

 private:
  struct State {
    std::mutex mu;
    ReadCanceler* rc = nullptr;
  };
  std::shared_ptr<State> state_;
  base::AfterFuncHandle handle_;
};

}  // namespace

// Serves one channel on the calling task and returns when the provider's Data does.
base::Error Session::ServeData(const base::Context& ctx, const blk::data::Ref& ref, uint64_t nonce,
                               blk::data::Stream& stream, const ClientID& client, const BlockID& id) {
  if (base::Error e = ref.Validate()) return e;
  if (nonce == 0) return ErrInvalidDataNonce;
  auto [derived, cancel] = base::WithCancel(ctx);
  // Covers the early returns below, so that the derived context is cancelled on every way out.
  struct CancelOnReturn {
    base::CancelFunc c;
    ~CancelOnReturn() { c(); }
  } cancelOnReturn{cancel};
  base::Context chCtx = blk::data::WithChannelNonce(blk::data::WithClientID(derived, client), nonce);

  std::unique_lock w(mu_);
  auto it = blocks_.find(id);
  if (it != blocks_.end()) {
    // The copy keeps the block alive during the wait, which may give up the lock. That is why the
    // session, the client and the block are all checked afresh afterwards.
    std::shared_ptr<Block> pending = it->second;
    if (base::Error e = waitStartedLocked(ctx, pending, w)) return e;
  }
  if (state_ != sessionState::open) return ErrSessionClosing;
  if (!clientAttachedLocked(client)) return base::Errorf("{}: {}", ErrClientNotAttached, client.String());
  it = blocks_.find(id);
  if (it == blocks_.end() || it->second->state_ != blockState::open || !it->second->impl_) {
    return base::Errorf("{}: {}", ErrBlockNotFound, id.String());
  }
  std::shared_ptr<Block> b = it->second;
  std::shared_ptr<blk::Block> impl = b->impl_;
  auto* provider = dynamic_cast<blk::DataProvider*>(impl.get());
  if (!provider) return base::Errorf("{}: {}", ErrNoDataProvider, id.String());
  auto ch = std::make_shared<dataChannel>();
  ch->key = dataChannelKey{client, id, ref};
  ch->cancel = cancel;
  const std::string key = ch->key.text();
  if (dataChannels_.contains(key)) return ErrDataChannelActive;
  dataChannels_.emplace(key, ch);
  // The channel and its lease are added under the same lock as the open check. A close therefore
  // either finds both, cancels the channel and waits for the lease, or has already marked the
  // block and this call refused it.
  b->addLease();
  w.unlock();

  base::Error result;
  {
    std::optional<cancelReadHook> hook;
    if (auto* rc = dynamic_cast<ReadCanceler*>(&stream)) hook.emplace(chCtx, rc);
    try {
      // Runs without the session lock, since it lasts as long as the channel. An exception becomes
      // a PanicError, so the cleanup below still happens.
      result = provider->Data(chCtx, ref, stream);
    } catch (...) {
      result = PanicFromCurrentException();
    }
    // Read before this function's own cancel, so a cause seen here came from elsewhere. A closed
    // block overrides whatever Data returned: even a clean end is reported as ErrBlockClosed.
    base::Error cause = base::Cause(chCtx);
    if (cause && base::Is(cause, blk::data::ErrBlockClosed)) result = cause;
  }  // the CancelRead arrangement goes first
  cancel();
  w.lock();
  auto found = dataChannels_.find(key);
  if (found != dataChannels_.end() && found->second == ch) dataChannels_.erase(found);
  w.unlock();
  // Dropped only after Data has returned and the entry is gone, because freeBlock waits for leases
  // before it calls the block's Close. Anyone waiting on done then finds the channel fully
  // removed.
  b->dropLease();
  ch->done.Close();
  return result;
}

}  // namespace internal::session
