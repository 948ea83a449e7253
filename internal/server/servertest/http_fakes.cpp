/*
 * Serves the HTTP routes' tests with in-memory client streams and data channels. A test registers
 * a channel with addTicket; a hello redeems the ticket once, Attach starts one producer task, and
 * that task writes the fixed content to the current writer piece by piece. After a drop, a resume
 * token yields a new sink, and attaching a writer to it moves the producer back to the client's
 * count. The producer, the sinks and the closing calls share state under the channel's mutex, and
 * the condition variable is notified when that state changes. Blocking writes run outside the
 * lock.
 */
#include "internal/server/servertest/http_fakes.h"

#include <algorithm>
#include <cstring>

#include "base/json/json.h"
#include "base/sync/select.h"
#include "base/sync/task.h"
#include "internal/jsonscan/jsonscan.h"
#include "sdk/block/data/data.h"

namespace internal::server::servertest {

// ---------------------------------------------------------------- control stream

FakeControlStream::FakeControlStream(sdk::apitypes::ClientID id, dataproto::Secret tok, bool resumed,
                                     compat::Revision revision, std::shared_ptr<const netapi::Handler> api)
    : token(tok),
      id_(id),
      resumed_(resumed),
      revision_(revision),
      api_(std::move(api)),
      gate_(std::make_shared<netapi::OrderedGate>()) {}

sdk::apitypes::ControlWelcomeClient FakeControlStream::WelcomeClient() const {
  sdk::apitypes::ControlWelcomeClient c;
  c.ID = id_;
  c.ReconnectToken = token;
  c.Resumed = resumed_;
  return c;
}

// Signals subscribed at once, but reads no event until the returned function runs. That function
// captures a bare this, so the stream must outlive it. It ends with the error of the queue or of
// send.
std::function<base::Error()> FakeControlStream::SubscribeEvents(
    const base::Context& ctx, std::function<base::Error(uint64_t, std::string_view)> send) {
  subscribed_.Close();
  return [this, ctx, send = std::move(send)]() -> base::Error {
    for (;;) {
      auto ev = events_.Recv(ctx);
      if (!ev) return ev.error();
      // Numbers start at 1. The number is taken before send, so LastEventSequence counts an event
      // even when sending it fails.
      uint64_t seq = seq_.fetch_add(1) + 1;
      if (base::Error err = send(seq, *ev)) return err;
    }
  };
}

bool FakeControlStream::Suspend() {
  suspended.fetch_add(1);
  return keepOnSuspend.load();
}

// ---------------------------------------------------------------- data channel

std::shared_ptr<http::DataConnection> FakeDataSink::Connection() const { return conn_; }

base::Error FakeDataSink::Attach(std::shared_ptr<http::DataOutput> w) { return conn_->attachWriter(this, std::move(w)); }

void FakeDataSink::Detach() { conn_->detach(this); }

namespace {
constinit const base::Sentinel kConnectionClosed{"data connection closed"};
constinit const base::Sentinel kSinkSuperseded{"data sink superseded"};

dataproto::Welcome newWelcome(uint64_t nonce) {
  return {dataproto::NewSecret(), dataproto::kWelcomeGraceMillis, nonce};
}
}  // namespace

// A chunk of 0 is raised to 1, because empty pieces would never move the producer forward.
FakeDataConnection::FakeDataConnection(std::string content, size_t chunk, std::chrono::nanoseconds stallLimit)
    : content_(std::move(content)), chunk_(std::max<size_t>(chunk, 1)), stallLimit_(stallLimit) {
  uint64_t nonce = 0;
  auto s = dataproto::NewSecret();
  std::memcpy(&nonce, s.bytes().data(), sizeof nonce);
  // Setting the lowest bit keeps the nonce from being zero: 0 becomes 1, 6 becomes 7.
  welcome_ = newWelcome(nonce | 1);
  producerDone_.Close();  // until the block starts
}

FakeDataConnection::~FakeDataConnection() = default;

dataproto::Welcome FakeDataConnection::Welcome() const {
  std::lock_guard l(mu_);
  return welcome_;
}

// The first call starts the producer; a later one replaces the sink and writer and goes on from
// the current offset. The tasks start after the lock is released and hold a shared pointer, so the
// channel lives as long as they run.
base::Result<std::shared_ptr<http::DataSink>> FakeDataConnection::Attach(std::shared_ptr<http::DataOutput> w,
                                                                         std::shared_ptr<http::DataInput> r) {
  std::shared_ptr<FakeDataSink> sink;
  bool start = false;
  {
    std::lock_guard l(mu_);
    if (finished_ || closing_flag_) return base::Unexpected(kConnectionClosed);
    // Tells whoever serves the previous sink that it has been replaced.
    if (sink_) sink_->done_.Close();
    sink = std::make_shared<FakeDataSink>(shared_from_this(), welcome_, offset_);
    sink_ = sink;
    w_ = std::move(w);
    start = !started_;
    started_ = true;
    if (start) producerDone_ = base::Signal();
  }
  cv_.notify_all();
  auto self = shared_from_this();
  if (start) base::Go("fake-data-block", [self] { self->produce(); });
  if (r) base::Go("fake-data-input", [self, r] { self->readInput(r); });
  return std::shared_ptr<http::DataSink>(sink);
}

void FakeDataConnection::readInput(std::shared_ptr<http::DataInput> r) {
  char buf[4096];
  for (;;) {
    auto got = r->Read(buf);
    // Bytes are kept before the error is looked at, so a last read that returns both data and an
    // end still counts in full.
    if (got.n > 0) {
      std::lock_guard l(mu_);
      input_.append(buf, got.n);
    }
    if (got.err) return;
  }
}

// The one task that writes content. It sleeps until it has a writer and may write, takes one piece
// under the lock, writes it unlocked, then records the outcome. Closing is noticed between pieces,
// so a blocked Write delays the end of the channel until it returns.
void FakeDataConnection::produce() {
  for (;;) {
    std::shared_ptr<http::DataOutput> w;
    std::string piece;
    {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] {
        // The limit is tested before a piece, not within it: with chunk 10 and pauseAt_ 25, pieces
        // start at 0, 10 and 20, and writing stops at 30. A limit equal to the content's length
        // also holds back the final CloseWrite.
        return closing_flag_ || (w_ != nullptr && !paused_ && (pauseAt_ == 0 || offset_ < pauseAt_));
      });
      if (closing_flag_) {
        // Closing with an empty cause still has to leave an error, since an empty Err means the
        // content was written to its end.
        base::Error cause = cause_ ? cause_ : kConnectionClosed;
        l.unlock();
        finish(cause);
        producerDone_.Close();
        return;
      }
      w = w_;
      if (offset_ >= content_.size()) {
        l.unlock();
        (void)w->CloseWrite();
        finish({});
        producerDone_.Close();
        return;
      }
      piece = content_.substr(offset_, std::min(chunk_, content_.size() - offset_));
      // Set under the same lock that chose the piece, so resume can't miss a write that is about
      // to begin.
      writing_ = true;
      writeSince_ = std::chrono::steady_clock::now();
    }
    base::Signal wrote;
    if (stallLimit_ > std::chrono::nanoseconds(0)) {
      auto self = shared_from_this();
      auto limit = stallLimit_;
      // Watches this one write. If it hasn't settled within the limit, the channel is marked as
      // closing, unless it is already, so an earlier cause is kept. The write itself isn't
      // interrupted here; closing_ tells the other side.
      base::Go("fake-data-stall", [self, wrote, limit] {
        if (wrote.WaitFor(limit)) return;
        {
          std::lock_guard l(self->mu_);
          if (self->closing_flag_ || self->finished_) return;
          self->closing_flag_ = true;
          self->cause_ = ::sdk::block::data::ErrReconnectRequired;
        }
        self->closing_.Close();
        self->cv_.notify_all();
      });
    }
    auto res = w->Write(piece);
    wrote.Close();
    std::lock_guard l(mu_);
    writing_ = false;
    cv_.notify_all();
    // A resume waits for this write to settle, so the offset is still ours.
    offset_ += res.n;
    // After a resume from an earlier count the offset falls, but written_ doesn't: with 24 written
    // and a resume from 8, a piece of 10 gives offset 18 and written_ stays 24.
    written_ = std::max(written_, offset_);
    // The client may have received bytes the writer didn't report. If a piece of 10 at offset 20
    // fails after 4, the offset is 24 and 6 are in doubt, so resume accepts counts up to 30.
    inDoubt_ = res.err ? piece.size() - res.n : 0;
    // A writer attached in the meantime must survive the old one's failure, hence the comparison.
    if (res.err && w_ == w) w_ = nullptr;  // wait for a resume
  }
}

// The first call decides the result. The error is stored before done_ closes, so a waiter on Done
// reads the final Err. Dropping sink_ also breaks the ownership cycle, as each sink holds its
// connection.
void FakeDataConnection::finish(base::Error err) {
  {
    std::lock_guard l(mu_);
    if (finished_) return;
    finished_ = true;
    closing_flag_ = true;
    err_ = std::move(err);
    sink_ = nullptr;
    w_ = nullptr;
  }
  closing_.Close();
  cv_.notify_all();
  done_.Close();
}

// Blocks until the channel has finished, so it must not be called from the producer task or with
// mu_ held. The first cause to arrive is kept.
void FakeDataConnection::CloseWithCause(base::Error cause) {
  bool started;
  {
    std::lock_guard l(mu_);
    if (!finished_ && !closing_flag_) {
      closing_flag_ = true;
      cause_ = std::move(cause);
    }
    started = started_;
  }
  closing_.Close();
  cv_.notify_all();
  // Without a producer nobody else would call finish, and the wait below would never end.
  if (!started) finish(kConnectionClosed);
  done_.Wait();
}

base::Error FakeDataConnection::Err() const {
  std::lock_guard l(mu_);
  return err_;
}

base::Error FakeDataConnection::attachWriter(FakeDataSink* sink, std::shared_ptr<http::DataOutput> w) {
  {
    std::lock_guard l(mu_);
    if (finished_ || closing_flag_) return kConnectionClosed;
    if (sink_.get() != sink) return kSinkSuperseded;
    // Here the resume takes effect: the producer continues from the count stored in the sink.
    // Until then it has no writer and stays idle.
    offset_ = sink->offset_;
    w_ = std::move(w);
  }
  cv_.notify_all();
  return {};
}

void FakeDataConnection::detach(FakeDataSink* sink) {
  std::lock_guard l(mu_);
  // A late Detach from a replaced sink must not take the writer away from its successor.
  if (sink_.get() != sink) return;
  sink_->done_.Close();
  sink_ = nullptr;
  w_ = nullptr;
}

// Swaps the reconnect token for a new one and returns a sink without a writer; the caller attaches
// one next. A rejected call leaves the token as it was.
http::RedeemedResume FakeDataConnection::resume(const dataproto::Secret& token, uint64_t received) {
  std::unique_lock l(mu_);
  if (!(token == welcome_.NextReconnectToken)) return {nullptr, dataproto::RejectInvalidSecret};
  // The count is judged once the write in progress has settled.
  w_ = nullptr;
  // The wait releases mu_, so closing is tested after it and w_ is cleared again below, in case
  // the old sink attached a writer meanwhile.
  cv_.wait(l, [&] { return !writing_; });
  if (finished_ || closing_flag_) return {nullptr, dataproto::RejectUnavailable};
  if (received > written_ + inDoubt_) return {nullptr, dataproto::RejectMalformedHandshake};
  inDoubt_ = 0;
  welcome_.NextReconnectToken = dataproto::NewSecret();
  if (sink_) sink_->done_.Close();
  w_ = nullptr;
  sink_ = std::make_shared<FakeDataSink>(shared_from_this(), welcome_, received);
  return {sink_, {}};
}

bool FakeDataConnection::hasToken(const dataproto::Secret& token) const {
  std::lock_guard l(mu_);
  return token == welcome_.NextReconnectToken;
}

std::string FakeDataConnection::input() const {
  std::lock_guard l(mu_);
  return input_;
}

bool FakeDataConnection::started() const {
  std::lock_guard l(mu_);
  return started_;
}

void FakeDataConnection::setPaused(bool paused) {
  {
    std::lock_guard l(mu_);
    paused_ = paused;
  }
  cv_.notify_all();
}

void FakeDataConnection::setPauseAt(uint64_t n) {
  {
    std::lock_guard l(mu_);
    pauseAt_ = n;
  }
  cv_.notify_all();
}

uint64_t FakeDataConnection::written() const {
  std::lock_guard l(mu_);
  return written_;
}

std::chrono::nanoseconds FakeDataConnection::writeWaiting() const {
  std::lock_guard l(mu_);
  if (!writing_) return {};
  return std::chrono::steady_clock::now() - writeSince_;
}

// ---------------------------------------------------------------- the server

FakeHTTPAPI::FakeHTTPAPI(compat::Registry history) : history_(std::move(history)) {}

// Negotiates a revision first, so a refused client creates no stream, though the call is counted.
// A known reconnect token gives a new stream with the old one's client ID and ordered gate, but
// its own event queue and sequence; otherwise a fresh stream is made.
base::Result<std::shared_ptr<http::ControlStream>> FakeHTTPAPI::ConnectStream(
    std::function<void()>, const identity::Principal& principal, const sdk::apitypes::ControlHello& hello) {
  connectCalls.fetch_add(1);
  compat::Range theirs{hello.APIMinRevision, hello.APIRevision};
  auto rev = history_.Negotiate(theirs);
  if (!rev) {
    return base::Unexpected(base::MakeError<sdk::apitypes::ControlRevisionError>(history_.Range(), theirs));
  }
  std::lock_guard l(mu_);
  if (!hello.ReconnectToken.IsZero()) {
    for (const auto& s : streams_) {
      if (s->token == hello.ReconnectToken) {
        auto next = std::make_shared<FakeControlStream>(s->id_, dataproto::NewSecret(), true, *rev, router);
        next->gate_ = s->gate_;
        // Clearing the old token lets it resume once.
        s->token = dataproto::Secret();
        // May reallocate streams_ and invalidate s and the loop, so the function must return right
        // after it.
        streams_.push_back(next);
        return std::shared_ptr<http::ControlStream>(next);
      }
    }
  }
  (void)principal;
  auto s = std::make_shared<FakeControlStream>(sdk::apitypes::ClientID(sdk::apitypes::NewUUIDv7()),
                                               dataproto::NewSecret(), false, *rev, router);
  streams_.push_back(s);
  return std::shared_ptr<http::ControlStream>(s);
}

std::string FakeHTTPAPI::RequestName(const netapi::Request& req) const {
  if (req.Method == "block.method" && !blockMethodName.empty()) return blockMethodName;
  return req.Method;
}

http::RedeemedHello FakeHTTPAPI::RedeemDataHello(const base::Context&, std::string_view subprotocol,
                                                 const dataproto::Secret& ticket,
                                                 const identity::Principal& principal) {
  std::lock_guard l(mu_);
  auto it = tickets_.find(ticket.bytes());
  if (it == tickets_.end()) return {nullptr, dataproto::RejectInvalidSecret};
  ticketEntry t = std::move(it->second);
  // Erased before the subprotocol is compared, so a mismatch uses up the ticket too.
  tickets_.erase(it);
  if (t.subprotocol != subprotocol) return {nullptr, dataproto::RejectSubprotocolMismatch};
  channels_.emplace_back(t.ch, principal.Key());
  return {t.ch, {}};
}

http::RedeemedResume FakeHTTPAPI::RedeemDataResume(std::string_view, const dataproto::Secret& token,
                                                   uint64_t received, const identity::Principal& principal) {
  std::shared_ptr<FakeDataConnection> ch;
  {
    std::lock_guard l(mu_);
    for (const auto& [c, key] : channels_) {
      if (c->hasToken(token)) {
        if (key != principal.Key()) return {nullptr, dataproto::RejectInvalidSecret};
        ch = c;
      }
    }
  }
  if (!ch) return {nullptr, dataproto::RejectInvalidSecret};
  // Called after the server's lock is released, because resume can wait for a write to settle. It
  // checks the token again, as another resume may have replaced it since the search.
  return ch->resume(token, received);
}

sdk::apitypes::HelpCatalog FakeHTTPAPI::DescribeHelp(const base::Context&) const {
  sdk::apitypes::HelpCatalog c;
  std::lock_guard l(mu_);
  for (const auto& name : helpNames_) {
    sdk::apitypes::HelpMethod m;
    m.Name = name;
    m.Description = "A fake method.";
    m.Invoke.Method = name;
    c.Methods.push_back(std::move(m));
  }
  return c;
}

void FakeHTTPAPI::handle(std::string name, netapi::HandlerFn fn) {
  // The router gets the name before it is moved into the help list below.
  router->HandleFunc(name, std::move(fn));
  std::lock_guard l(mu_);
  helpNames_.push_back(std::move(name));
}

dataproto::Secret FakeHTTPAPI::addTicket(std::shared_ptr<FakeDataConnection> ch, std::string subprotocol) {
  auto t = dataproto::NewSecret();
  std::lock_guard l(mu_);
  tickets_[t.bytes()] = ticketEntry{std::move(ch), std::move(subprotocol)};
  return t;
}

std::vector<std::shared_ptr<FakeControlStream>> FakeHTTPAPI::streams() const {
  std::lock_guard l(mu_);
  return streams_;
}

// ---------------------------------------------------------------- history

compat::Registry renameHistory() {
  auto rename = std::make_shared<compat::Rewrite>();
  rename->Revision = 2;
  rename->Doc = "fake.rename: old became new";
  rename->Names = {"fake.rename"};
  // Builds a plain text replacement of the first quoted match: {"old":1} becomes {"new":1}, while
  // "older" doesn't match because the quotes are part of the key. A message without a body or a
  // match passes unchanged.
  auto swap = [](std::string_view from, std::string_view to) {
    return [from = std::string(from), to = std::string(to)](const compat::Message& m) -> base::Result<compat::Message> {
      if (!m.Body) return m;
      std::string text = *m.Body;
      std::string key = "\"" + from + "\"";
      size_t at = text.find(key);
      if (at == std::string::npos) return m;
      text.replace(at, key.size(), "\"" + to + "\"");
      return compat::Message{m.Kind, m.Name, compat::MakeBody(std::move(text))};
    };
  };
  rename->Up = swap("old", "new");
  rename->Down = swap("new", "old");
  auto added = std::make_shared<compat::Rewrite>();
  added->Revision = 2;
  added->Doc = "fake.added is new";
  added->Names = {"fake.added"};
  added->Down = [](const compat::Message&) -> base::Result<compat::Message> {
    return base::Unexpected(compat::ErrMessageDoesNotExist);
  };
  // Both directions fail, so fake.added can't cross revision 2 either way.
  added->Up = added->Down;
  compat::Config cfg;
  cfg.Current = 2;
  cfg.Min = 1;
  cfg.Since = {{"fake.added", 2}, {"fake.rename", 0}};
  cfg.Changes = {rename, added};
  return compat::Must(compat::New(cfg));
}

}  // namespace internal::server::servertest
