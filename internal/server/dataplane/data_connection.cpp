// Data connections, their sinks, and the block's side of the stream.
#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "base/sync/select.h"
#include "base/sync/task.h"
#include "internal/server/dataplane/data.h"

namespace internal::server {

namespace {

inline constexpr base::Sentinel ErrDataWriterNil{"data connection writer is nil"};
inline constexpr base::Sentinel ErrDataSinkWriterNil{"data sink writer is nil"};
inline constexpr base::Sentinel ErrDataAlreadyStarted{"data connection already started"};

// Wakes a Read blocked in another thread. A reader that does not implement ReadCanceler is left as
// it is, so such a Read lasts until the reader itself returns.
void cancelPendingRead(const DataReaderPtr& r, const base::Error& cause) {
  if (auto* rc = dynamic_cast<session::ReadCanceler*>(r.get())) rc->CancelRead(cause);
}

}  // namespace

// ---------------------------------------------------------------- input

void drainDataInput(const DataReaderPtr& r, const std::function<void()>& onData) {
  std::vector<char> piece(4096);
  bool told = false;
  // The first end does not stop the loop, so data sent behind an EOF is still seen and reported. A
  // second end, or at once an error other than EOF, stops it.
  int ends = 0;
  for (;;) {
    base::IOResult res = r->Read(std::span<char>(piece.data(), piece.size()));
    if (res.n > 0 && !told) {
      told = true;
      if (onData) onData();
    }
    if (res.err) {
      if (!base::Is(res.err, base::ErrEOF) || ++ends >= 2) return;
    } else if (res.n == 0) {
      // A reader that neither moves nor fails would spin; treat it as an end.
      if (++ends >= 2) return;
    }
  }
}

// A reader that can be cancelled is cut off. Another one is read to its end in a task, which keeps
// it alive through the captured pointer.
void releaseDataInput(const DataReaderPtr& r) {
  if (!r) return;
  if (dynamic_cast<session::ReadCanceler*>(r.get())) {
    cancelPendingRead(r, ErrDataInputClosed);
    return;
  }
  base::Go("data-input-drain", [r] { drainDataInput(r, nullptr); });
}

void dataInbound::attach(DataReaderPtr r) {
  std::unique_lock l(mu_);
  if (readClosed_) {
    l.unlock();
    releaseDataInput(r);
    cond_.notify_all();
    return;
  }
  // The first attach decides the input for good. A null reader, as Serve passes, counts as input
  // that has already ended, so Read returns EOF instead of waiting for a reader.
  if (!r_ && !eof_ && !err_) {
    if (r) {
      r_ = std::move(r);
    } else {
      eof_ = true;
    }
    l.unlock();
    cond_.notify_all();
    return;
  }
  l.unlock();
  // A later WebSocket carries output only: its input is never read.
  if (r) base::Go("data-input-drain", [r] { drainDataInput(r, nullptr); });
  cond_.notify_all();
}

base::Result<size_t> dataInbound::Read(std::span<uint8_t> buf) {
  DataReaderPtr r;
  {
    std::unique_lock l(mu_);
    cond_.wait(l, [&] { return r_ || eof_ || err_ || readClosed_; });
    if (readClosed_) return base::Unexpected(ErrDataInputClosed);
    if (err_) return base::Unexpected(err_);
    if (eof_) return base::Unexpected(base::ErrEOF);
    r = r_;
  }
  // Reads without mu_, so that closeRead and fail can take the lock and cancel a read that blocks
  // here.
  base::IOResult res = r->Read(std::span<char>(reinterpret_cast<char*>(buf.data()), buf.size()));
  // Bytes win over an error that comes with them; the next call asks the reader again.
  if (res.n > 0 || !res.err) return res.n;
  std::unique_lock l(mu_);
  if (readClosed_) return base::Unexpected(ErrDataInputClosed);
  if (base::Is(res.err, base::ErrEOF)) {
    eof_ = true;
    l.unlock();
    cond_.notify_all();
    // After the end a task reads on to catch data the client should no longer send. eof_ is
    // already set, so later Read calls return before touching the reader the task now uses. The
    // weak pointer lets the inbound go away while the task still drains.
    std::weak_ptr<dataInbound> weak = weak_from_this();
    base::Go("data-input-late", [r, weak] {
      drainDataInput(r, [weak] {
        if (auto in = weak.lock()) in->late();
      });
    });
    return base::Unexpected(base::ErrEOF);
  }
  // If fail cancelled this read, its cause is already stored and is reported instead of the
  // reader's own cancellation error.
  if (err_) return base::Unexpected(err_);
  err_ = base::Join(blockdata::ErrConnectionLost, res.err);
  base::Error e = err_;
  l.unlock();
  cond_.notify_all();
  return base::Unexpected(e);
}

void dataInbound::fail(base::Error cause) {
  DataReaderPtr r;
  {
    std::lock_guard l(mu_);
    // The first outcome stays: a cause that arrives after the end or after another error changes
    // nothing.
    if (eof_ || err_) return;
    err_ = cause ? cause : blockdata::ErrConnectionLost;
    r = r_;
  }
  cond_.notify_all();
  if (r) cancelPendingRead(r, err_);
}

void dataInbound::late() {
  std::function<void()> f;
  {
    std::lock_guard l(mu_);
    if (readClosed_) return;
    // Copied so that it runs without mu_. The callback ends in DataConnection::abort, which takes
    // the connection's lock, while DataConnection::attach holds that lock when it enters this
    // class; calling under mu_ would invert the order and could deadlock.
    f = lateInput_;
  }
  if (f) f();
}

void dataInbound::closeRead() {
  DataReaderPtr r;
  bool ended = false;
  {
    std::lock_guard l(mu_);
    // False on a second call or after a failure, so the reader is released at most once from here.
    const bool live = r_ && !err_ && !readClosed_;
    readClosed_ = true;
    if (live) {
      r = r_;
      ended = eof_;
    }
  }
  cond_.notify_all();
  if (!r) return;
  // After an EOF the late-input task is already reading this reader. Cancelling is enough; a
  // further drain would put two tasks on it.
  if (ended) {
    cancelPendingRead(r, ErrDataInputClosed);
  } else {
    releaseDataInput(r);
  }
}

// ---------------------------------------------------------------- the block's stream

base::Result<size_t> dataProviderStream::Read(std::span<uint8_t> buf) { return c_.input_->Read(buf); }

base::Result<size_t> dataProviderStream::Write(std::span<const uint8_t> data) {
  base::IOResult r = c_.output_.Write(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  if (!r.err) return r.n;
  // Output over the backlog's limit ends the whole connection and not just this write: the grace
  // timer stops and the cancelled context reaches the running ServeData.
  if (base::Is(r.err, backlog::ErrLimitExceeded)) {
    {
      std::lock_guard l(c_.mu_);
      c_.closing_ = true;
      c_.stopGraceLocked();
    }
    c_.cancel_({});
  }
  return base::Unexpected(r.err);
}

base::Error dataProviderStream::CloseRead() {
  c_.input_->closeRead();
  return {};
}

base::Error dataProviderStream::CloseWrite() { return c_.output_.CloseWrite(); }

void dataProviderStream::CancelRead(base::Error cause) { c_.input_->fail(std::move(cause)); }

// ---------------------------------------------------------------- sinks

base::Error DataSink::Attach(DataWriterPtr w) {
  if (!w) return ErrDataSinkWriterNil;
  return attach(std::move(w));
}

base::Error DataSink::attach(DataWriterPtr w) {
  DataConnection& c = *connection_;
  // Lets one sink at a time attach to the output. mu_ is held just for the switch, because
  // output_.Attach may write stored output to a slow client.
  std::lock_guard a(c.attachMu_);
  {
    std::lock_guard l(c.mu_);
    if (c.endedLocked()) return ErrDataConnectionClosed;
    if (c.sink_.get() != this) return ErrDataSinkSuperseded;
    c.stopGraceLocked();
    (void)w_.Swap(std::move(w));
    // Has to precede output_.Attach, whose writes come back through Write and would be refused on
    // an unattached sink. While replaying_ is set, cancelIfDetached still treats the client as
    // away.
    attached_.store(true);
    replaying_ = resumed_;
  }
  base::Error e = c.output_.Attach(shared_from_this());
  if (resumed_) {
    std::lock_guard l(c.mu_);
    replaying_ = false;
  }
  if (!e) {
    c.noteDelivered();
    return {};
  }
  // A full or closed backlog is final for the connection, and a detached sink means another took
  // its place. Any other error belongs to this writer alone, so the sink detaches and the grace
  // period gives the client time to return.
  if (base::Is(e, backlog::ErrLimitExceeded) || base::Is(e, backlog::ErrClosed)) return ErrDataConnectionClosed;
  if (base::Is(e, ErrDataSinkDetached)) return ErrDataSinkSuperseded;
  Detach();
  return e;
}

base::IOResult DataSink::Write(std::string_view p) {
  if (!attached_.load()) return {0, ErrDataSinkDetached};
  std::shared_ptr<base::Writer> w = w_.Load();
  if (!w) return {0, ErrDataSinkDetached};
  base::IOResult r = w->Write(p);
  // Counts what the writer accepted, never more than was offered. If it takes 4 of 10 bytes, sent_
  // grows by 4, inDoubt_ becomes 6 and the result is 4 with an error.
  const size_t n = std::min(r.n, p.size());
  connection_->sent_.fetch_add(n);
  if (r.err || n < p.size()) {
    connection_->inDoubt_.store(p.size() - n);
    return {n, r.err ? r.err : backlog::ErrShortWrite};
  }
  return {n, {}};
}

base::Error DataSink::CloseWrite() {
  if (!attached_.load()) return ErrDataSinkDetached;
  std::shared_ptr<base::Writer> w = w_.Load();
  // A writer without a half-close has nothing to signal, which counts as success.
  if (auto* cw = dynamic_cast<backlog::CloseWriter*>(w.get())) return cw->CloseWrite();
  return {};
}

// The caller holds the connection's mu_. Write reads attached_ without that lock, so a write past
// its check may still be running afterwards; settle waits for it.
void DataSink::retireLocked() {
  detached_ = true;
  attached_.store(false);
  done_.Close();
}

void DataSink::Detach() {
  DataConnection& c = *connection_;
  std::lock_guard l(c.mu_);
  // A superseded sink may notice the end of its socket late. It must not remove its successor or
  // start the grace period under it.
  if (c.sink_.get() != this) return;
  c.sink_.reset();
  retireLocked();
  c.startGraceLocked();
}

void DataSink::ConfirmWelcome() {
  DataConnection& c = *connection_;
  dataAuthorizer& a = *c.authorizer_;
  // The authorizer's lock comes before the connection's; code that needs both must keep this
  // order.
  std::lock_guard al(a.mu_);
  std::lock_guard l(c.mu_);
  // After a resume the token used for it stays valid until the client is known to have the new
  // one. The comparison stops a sink with an older Welcome from confirming a newer token.
  if (c.finished_ || c.resumedWith_.IsZero() || !(welcome_.NextReconnectToken == c.welcome_.NextReconnectToken)) {
    return;
  }
  if (auto it = a.tokens_.find(c.resumedWith_); it != a.tokens_.end() && it->second.get() == &c) a.tokens_.erase(it);
  a.retired_.add(a.clock_->Now(), a.grace_, c.resumedWith_);
  c.resumedWith_ = Secret();
}

// ---------------------------------------------------------------- connections

DataConnection::DataConnection(PassKey, std::shared_ptr<dataAuthorizer> authorizer, SessionPtr session,
                               dataChannelKey key, std::string principalKey, std::string subprotocol,
                               const base::Context& parent, wiredata::Welcome welcome)
    : authorizer_(std::move(authorizer)),
      session_(std::move(session)),
      key_(std::move(key)),
      principalKey_(std::move(principalKey)),
      subprotocol_(std::move(subprotocol)),
      welcome_(welcome) {
  // ServeData runs under this context, so cancel_ is how a close, an abort or the end of the grace
  // period reaches the block.
  auto [ctx, cancel] = base::WithCancel(blockdata::WithSubprotocol(parent, subprotocol_));
  ctx_ = ctx;
  cancel_ = cancel;
  // The inbound outlives the connection in its draining tasks; it reaches
  // back only through a weak reference, filled in once the connection is shared.
  auto self = std::make_shared<std::weak_ptr<DataConnection>>();
  lateCell_ = self;
  input_ = std::make_shared<dataInbound>([self] {
    if (auto c = self->lock()) c->abort(blockdata::NewCloseError(blockdata::ClosePolicy, ErrDataInputAfterEnd));
  });
}

DataConnection::~DataConnection() { cancel_({}); }

// Needs an owning shared_ptr, which does not exist yet in the constructor. Until this has run,
// late input finds an empty pointer and is ignored.
void DataConnection::bindSelf() { *lateCell_ = weak_from_this(); }

wiredata::Welcome DataConnection::Welcome() const {
  std::lock_guard l(mu_);
  return welcome_;
}

base::Error DataConnection::Err() const {
  std::lock_guard l(mu_);
  return err_;
}

base::Result<DataSinkPtr> DataConnection::attach(DataWriterPtr w, DataReaderPtr r, bool firstOnly) {
  if (!w) return base::Unexpected(ErrDataWriterNil);
  DataSinkPtr sink;
  bool wasStarted = false;
  uint64_t nonce = 0;
  {
    std::lock_guard l(mu_);
    if (endedLocked()) return base::Unexpected(ErrDataConnectionClosed);
    if (firstOnly && started_) return base::Unexpected(ErrDataAlreadyStarted);
    // Read and set under one lock, so of two concurrent attaches just one starts run.
    wasStarted = started_;
    started_ = true;
    sink = newSinkLocked(false);
    input_->attach(std::move(r));
    nonce = welcome_.ChannelNonce;
  }
  base::Error e = sink->attach(std::move(w));
  // Runs even if the sink failed to attach: started_ is set, and CloseWithCause then waits for
  // done_, which run closes through finish.
  if (!wasStarted) {
    base::Go("data-connection", [self = shared_from_this(), nonce] { self->run(nonce); });
  }
  if (e) return base::Unexpected(e);
  return sink;
}

base::Error DataConnection::Serve(DataWriterPtr w) {
  auto sink = attach(std::move(w), nullptr, true);
  if (!sink) return sink.error();
  done_.Wait();
  return Err();
}

void DataConnection::run(uint64_t nonce) {
  base::Error e =
      session_->ServeData(ctx_, DataRef(key_.ref), nonce, stream_, key_.clientID, key_.blockID);
  {
    // Set before output_ is checked below. In the other order a delivery between check and wait
    // would see providerDone_ false and leave delivered_ open, and run would wait for the context
    // to end.
    std::lock_guard l(mu_);
    providerDone_ = true;
  }
  // A block that ends while its client is away still owes the client what it
  // wrote and the end of it: finishing now would drop that and refuse the
  // client's RESUME. Wait for a sink to take it, or for the grace period or a
  // close to end the connection.
  if (output_.Pending()) (void)base::WaitAny({ctx_, delivered_});
  finish(serveDataErr(std::move(e)));
}

void DataConnection::noteDelivered() {
  {
    std::lock_guard l(mu_);
    if (!providerDone_) return;
  }
  if (!output_.Pending()) delivered_.Close();
}

base::Error DataConnection::serveDataErr(base::Error err) {
  if (!err) return err;
  // A closing session and a missing block both reach the client as a closed block. An error that
  // already carries ErrBlockClosed is not wrapped twice.
  if (base::Is(err, session::ErrSessionClosing) || base::Is(err, session::ErrBlockNotFound)) {
    if (base::Is(err, blockdata::ErrBlockClosed)) return err;
    return base::Errorf("{}: {}", blockdata::ErrBlockClosed, err);
  }
  if (base::Is(err, session::ErrClientNotAttached)) return base::Errorf("{}: {}", ErrDataConnectionClosed, err);
  return err;
}

DataSinkPtr DataConnection::newSinkLocked(bool resumed) {
  // From here on the old sink's Write returns ErrDataSinkDetached, so output has one destination
  // at a time.
  if (sink_ && !sink_->detached_) sink_->retireLocked();
  stopGraceLocked();
  auto sink = std::make_shared<DataSink>(shared_from_this(), welcome_, resumed);
  sink_ = sink;
  return sink;
}

void DataConnection::detachSinkLocked() {
  if (sink_) {
    sink_->retireLocked();
    sink_.reset();
  }
  if (started_) startGraceLocked();
}

void DataConnection::startGraceLocked() {
  if (graceRunning_ || endedLocked()) return;
  // Stop may come too late for a callback that already waits for mu_. If the client returns and
  // leaves meanwhile, the generation goes from 1 to 2, and the old callback, still holding 1,
  // gives up in graceExpired.
  graceGen_++;
  const auto d = authorizer_->grace();
  graceDeadline_ = authorizer_->clock().Now() + std::chrono::duration_cast<base::Clock::WallTime::duration>(d);
  std::weak_ptr<DataConnection> weak = weak_from_this();
  const uint64_t gen = graceGen_;
  graceRunning_ = true;
  grace_ = authorizer_->clock().AfterFunc(d, [weak, gen] {
    if (auto c = weak.lock()) c->graceExpired(gen);
  });
}

void DataConnection::stopGraceLocked() {
  if (!graceRunning_) return;
  grace_.Stop();
  graceRunning_ = false;
}

void DataConnection::graceExpired(uint64_t generation) {
  {
    std::lock_guard l(mu_);
    if (!graceRunning_ || generation != graceGen_) return;
    graceRunning_ = false;
    closing_ = true;
  }
  (void)CloseWithCause({});
}

bool DataConnection::cancelIfDetached() {
  std::lock_guard l(mu_);
  const bool replaying = sink_ && sink_->replaying_;
  // Applies while the grace period runs or a resumed sink is still replaying. A client that is
  // properly attached is left alone and the result is false. It does not wait for the connection
  // to finish.
  if (endedLocked() || (!graceRunning_ && !replaying)) return false;
  closing_ = true;
  stopGraceLocked();
  if (replaying) sink_->retireLocked();
  sink_.reset();
  cancel_({});
  return true;
}

std::optional<uint64_t> DataConnection::settle() {
  {
    std::lock_guard l(mu_);
    if (endedLocked() || !started_) return std::nullopt;
    // Detaching first refuses new writes, so the count can no longer grow once the wait below is
    // over.
    detachSinkLocked();
  }
  // Waits for a write in progress to an old sink, so sent is exact.
  if (output_.Attach(nullptr)) return std::nullopt;
  return sent_.load();
}

base::Error DataConnection::CloseWithCause(base::Error cause) {
  bool started = false;
  {
    std::unique_lock l(mu_);
    if (finished_) {
      l.unlock();
      // finished_ is set before the tokens are released, so a second closer waits here until the
      // cleanup is complete.
      done_.Wait();
      return {};
    }
    closing_ = true;
    stopGraceLocked();
    started = started_;
  }
  cancel_(cause);
  // A started connection is finished by run once ServeData returns, so calling this from inside
  // ServeData would wait for itself. Without a start there is no run, and the connection is
  // finished here.
  if (started) {
    done_.Wait();
  } else {
    finish(ErrDataConnectionClosed);
  }
  return {};
}

// Does not wait, so the late-input task can call it. The stored error takes precedence in finish
// over whatever ServeData returns after the cancel.
void DataConnection::abort(base::Error err) {
  {
    std::lock_guard l(mu_);
    if (endedLocked()) return;
    closing_ = true;
    abortErr_ = err;
    stopGraceLocked();
  }
  cancel_(err);
}

void DataConnection::finish(base::Error err) {
  Secret newest, resumedWith;
  {
    std::lock_guard l(mu_);
    if (finished_) return;
    finished_ = true;
    err_ = abortErr_ ? abortErr_ : err;
    stopGraceLocked();
    if (sink_) {
      sink_->attached_.store(false);
      sink_.reset();
    }
    // Copied so that the authorizer is called without mu_, in keeping with the lock order in
    // ConfirmWelcome.
    newest = welcome_.NextReconnectToken;
    resumedWith = resumedWith_;
  }
  cancel_({});
  (void)output_.Close();
  authorizer_->releaseConnection(*this, key_, newest, resumedWith);
  // Comes last, so whoever waits on done_ finds err_ set and the connection released by the
  // authorizer.
  done_.Close();
}

}  // namespace internal::server
