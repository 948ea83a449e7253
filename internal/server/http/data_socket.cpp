/*
 * Carries one data WebSocket between the connection's strand and code that blocks. Arriving
 * messages first queue in the inbox, where next takes them; once newDataSocket starts the reader,
 * the inbox passes each one straight to the reader's offer, and Read copies the bytes out. Both
 * queues push back alike: a false return pauses the connection, and draining to half the bound
 * resumes it. offer runs with the inbox's lock held and then takes the reader's, so the reader may
 * call back only into recycle and resume, which take no inbox lock. The pinger compares the
 * writer's and reader's counters to decide whether a real ping is needed.
 */
#include "internal/server/http/data_socket.h"

#include <algorithm>
#include <cstring>

#include "base/io/io.h"
#include "base/sync/select.h"
#include "internal/server/http/http.h"

namespace internal::server::http {

std::shared_ptr<wsInbox> wsInbox::Start(const std::shared_ptr<wsconn::Conn>& conn) {
  auto in = std::make_shared<wsInbox>();
  in->conn_ = conn;
  // The callback holds the inbox weakly because the inbox owns conn; a strong pointer would form a
  // cycle. Once the inbox is gone, it answers false.
  conn->Push([weak = std::weak_ptr<wsInbox>(in)](base::Result<wsconn::Message> m) {
    auto self = weak.lock();
    return self && self->deliver(std::move(m));
  });
  return in;
}

bool wsInbox::deliver(base::Result<wsconn::Message> m) {
  bool ring = false;
  bool more = true;
  {
    std::lock_guard l(mu_);
    if (offer_) return offer_(std::move(m));
    queued_ += cost(m);
    queue_.push_back(std::move(m));
    // Takes and clears the flag in one step, so one sleep of the reader gets at most one ring.
    std::swap(ring, waiting_);
    // The message that crosses the bound is still kept. With 100,000-byte messages the third
    // brings 300,000 against 262,144 and pauses; taking one leaves 200,000, taking another leaves
    // 100,000, which is under 131,072 and resumes.
    if (queued_ >= kInboxReadAhead) {
      paused_ = true;
      more = false;
    }
  }
  if (ring) (void)doorbell_.TrySend('m');
  return more;
}

std::optional<base::Result<wsconn::Message>> wsInbox::take() {
  bool resume = false;
  std::optional<base::Result<wsconn::Message>> m;
  {
    std::lock_guard l(mu_);
    if (queue_.empty()) {
      // Set under the same lock as the empty check, so a message arriving right after it sees the
      // flag and rings.
      waiting_ = true;
      return std::nullopt;
    }
    m.emplace(std::move(queue_.front()));
    queue_.pop_front();
    queued_ -= cost(*m);
    if (paused_ && queued_ <= kInboxReadAhead / 2) {
      paused_ = false;
      resume = true;
    }
  }
  if (resume) conn_->ResumeRead();
  return m;
}

void wsInbox::redirect(std::function<bool(base::Result<wsconn::Message>)> offer) {
  bool resume = false;
  {
    std::lock_guard l(mu_);
    bool more = true;
    // The lock is held from here until offer_ is set, so no new message can overtake the queued
    // ones. The last answer decides whether reading may go on.
    for (auto& m : queue_) more = offer(std::move(m));
    queue_.clear();
    queued_ = 0;
    // A pause of ours ends here; one the new owner asked for is its own to end.
    resume = paused_ && more;
    paused_ = false;
    offer_ = std::move(offer);
  }
  if (resume) conn_->ResumeRead();
}

base::Result<wsconn::Message> wsInbox::next(const base::Context& ctx, std::chrono::nanoseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The queue is looked at before ctx, so a message already waiting is returned even if ctx has
    // ended. A stale ring only costs another turn, with the remaining time computed afresh.
    if (auto m = take()) return std::move(*m);
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
    int i = base::WaitAny({ctx, doorbell_.Readable()}, std::max(left, std::chrono::nanoseconds(0)));
    if (i == 0) return base::Unexpected(ctx.Err());
    (void)doorbell_.TryRecv();
    if (i == base::kTimedOut) {
      // One last look, for a message that came in just as the time ran out.
      if (auto m = take()) return std::move(*m);
      return base::Unexpected(ErrDataHandshakeTimedOut);
    }
  }
}

// ---------------------------------------------------------------- writer

dataWebSocketWriter::dataWebSocketWriter(std::shared_ptr<wsconn::Conn> conn) : conn_(std::move(conn)) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

base::IOResult dataWebSocketWriter::Write(std::string_view data) {
  size_t sent = 0;
  // Empty data sends nothing, which matters because an empty message is what CloseWrite sends.
  // 150,000 bytes go out as 65,536, 65,536 and 18,928.
  while (sent < data.size()) {
    size_t n = std::min(kDataMessageBytes, data.size() - sent);
    auto t0 = std::chrono::steady_clock::now();
    base::Error err = conn_->WriteFrom(ctx_, true, data.substr(sent, n));
    // A write held up for 10 ms or more counts as traffic for the pinger, even if it then failed.
    if (std::chrono::steady_clock::now() - t0 >= std::chrono::milliseconds(10)) waited_.fetch_add(1);
    // sent covers whole messages only, not the piece that failed.
    if (err) return {sent, err};
    sent += n;
  }
  return {sent, {}};
}

base::Error dataWebSocketWriter::CloseWrite() { return conn_->Write(ctx_, true, std::string()); }

// ---------------------------------------------------------------- reader

void dataWebSocketReader::start() {
  // Needs a shared_ptr to own the reader already, so this can't move into the constructor. The
  // pointer is weak because the reader owns the inbox that stores this callback.
  inbox_->redirect([weak = weak_from_this()](base::Result<wsconn::Message> m) {
    auto self = weak.lock();
    return self && self->offer(std::move(m));
  });
}

base::Error dataWebSocketReader::run() {
  stopSignal_.Wait();
  std::lock_guard l(mu_);
  return err_;
}

bool dataWebSocketReader::offer(base::Result<wsconn::Message> m) {
  bool fail = false;
  {
    std::lock_guard l(mu_);
    if (!m) {
      failed_ = true;
      failure_ = m.error();
      // With messages still queued the failure is only recorded; Read or CancelRead calls stop
      // later.
      fail = failDue() && !stopped_;
    } else {
      received_.fetch_add(1);
      if (canceled_) {
        inbox_->recycle(std::move(m->data));  // a canceled input keeps no buffer
        return true;
      }
      // Text messages are dropped, yet were counted above as a sign of the client.
      if (!m->binary) return true;
      queued_ += cost(m->data);
      messages_.push_back(std::move(m->data));
      cv_.notify_all();
      if (queued_ >= kReaderQueue) {
        paused_ = true;
        return false;
      }
      return true;
    }
  }
  // Called after the lock is released, since stop takes mu_ itself.
  if (fail) stop(m.error());
  return false;
}

// The caller holds mu_ and the queue isn't empty. True is returned once per pause, so the caller
// must remember it and resume.
bool dataWebSocketReader::popFront() {
  queued_ -= cost(messages_.front());
  inbox_->recycle(std::move(messages_.front()));
  messages_.pop_front();
  offset_ = 0;
  if (paused_ && queued_ <= kReaderQueue / 2) {
    paused_ = false;
    return true;
  }
  return false;
}

base::IOResult dataWebSocketReader::Read(std::span<char> buf) {
  if (buf.empty()) return {0, {}};
  bool resume = false;
  base::IOResult r;
  {
    std::unique_lock l(mu_);
    for (;;) {
      if (canceled_) {
        while (!messages_.empty()) resume = popFront() || resume;
        r = {0, cause_};
        break;
      }
      if (!messages_.empty()) {
        const std::string& front = messages_.front();
        if (front.empty()) {
          // popFront comes first in the expression; the other way round, a resume already due
          // would skip the pop.
          resume = popFront() || resume;
          if (!halfClosed_) {
            // Only the first empty message gives EOF; later ones are skipped.
            halfClosed_ = true;
            r = {0, base::ErrEOF};
            break;
          }
          continue;
        }
        // As much as buf holds, across messages up to a half-close: one
        // wake-up and one write on the block's side for several messages.
        size_t n = 0;
        // With a 10-byte buf and messages of 4 and 8 bytes, this copies 4 and 6 and leaves offset_
        // at 6; the next Read starts with the last 2.
        while (n < buf.size() && !messages_.empty() && !messages_.front().empty()) {
          const std::string& m = messages_.front();
          size_t k = std::min(buf.size() - n, m.size() - offset_);
          std::memcpy(buf.data() + n, m.data() + offset_, k);
          offset_ += k;
          n += k;
          if (offset_ == m.size()) resume = popFront() || resume;
        }
        r = {n, {}};
        break;
      }
      // Reached, for instance, when the queue's last entry was the half-close: that Read returned
      // EOF and left the failure pending.
      if (failDue() && !stopped_) {
        base::Error f = failure_;
        l.unlock();
        stop(std::move(f));
        l.lock();
        continue;
      }
      // Checked after the queue, so bytes received before a stop are still read.
      if (stopped_) {
        r = {0, err_};
        break;
      }
      cv_.wait(l, [&] { return !messages_.empty() || canceled_ || stopped_ || failed_; });
    }
  }
  if (!r.err) {
    // The last message before a failure was read: the failure is due now.
    base::Error f;
    bool fail = false;
    {
      std::lock_guard l(mu_);
      fail = failDue() && !stopped_;
      if (fail) f = failure_;
    }
    if (fail) stop(std::move(f));
  }
  if (resume) inbox_->resume();
  return r;
}

void dataWebSocketReader::CancelRead(base::Error cause) {
  bool resume = false, fail = false;
  base::Error f;
  {
    std::lock_guard l(mu_);
    if (canceled_) return;
    canceled_ = true;
    cause_ = std::move(cause);
    while (!messages_.empty()) resume = popFront() || resume;
    // Cancelling makes a recorded failure due at once, as nobody will read what stood before it.
    fail = failDue() && !stopped_;
    if (fail) f = failure_;
    cv_.notify_all();
  }
  if (fail) stop(std::move(f));
  if (resume) inbox_->resume();
}

void dataWebSocketReader::stop(base::Error err) {
  {
    std::lock_guard l(mu_);
    // The first error wins, and err_ is set before the signal closes, so run finds it.
    if (stopped_) return;
    stopped_ = true;
    err_ = std::move(err);
    cv_.notify_all();
  }
  stopSignal_.Close();
}

// ---------------------------------------------------------------- pinger

bool heuristicPinger::trafficSinceLastLook() {
  std::lock_guard l(mu_);
  uint64_t w = writer_->waited(), r = reader_->received();
  // Both counts start at zero, so without traffic the first look already asks for a ping.
  if (w == seen_ && r == seenReceived_) return false;
  seen_ = w;
  seenReceived_ = r;
  return true;
}

void heuristicPinger::ponged() {
  std::function<void()> fn;
  {
    std::lock_guard l(mu_);
    // Copied so that the callback runs unlocked and may itself call setOnPong.
    fn = onPong_;
  }
  if (fn) fn();
}

void heuristicPinger::StartPing(const base::Context& ctx, std::move_only_function<void(base::Error)> done) {
  if (trafficSinceLastLook()) {
    // A skipped ping calls done before StartPing returns, and doesn't run onPong_.
    done({});
    return;
  }
  startPingNow(ctx, [self = shared_from_this(), done = std::move(done)](base::Error err) mutable {
    if (!err) self->ponged();
    done(std::move(err));
  });
}

void heuristicPinger::startPingNow(const base::Context& ctx, std::move_only_function<void(base::Error)> done) {
  // The answer (or the abort that ctx's end makes of it) comes once, on the
  // connection's strand; the watch on ctx is stopped by whichever of the
  // answer and its own setting comes second.
  struct pending {
    std::mutex mu;
    bool answered = false;
    base::AfterFuncHandle watch;
  };
  auto p = std::make_shared<pending>();
  // The watch needs this id, so it can only be set after the ping has started, and the answer may
  // come in between.
  const uint64_t id = conn_->StartPing([p, done = std::move(done)](base::Error err) mutable {
    base::AfterFuncHandle watch;
    {
      std::lock_guard l(p->mu);
      p->answered = true;
      watch = std::move(p->watch);
    }
    watch.Stop();
    done(std::move(err));
  });
  base::AfterFuncHandle watch = base::AfterFunc(ctx, [conn = conn_, id, ctx] { conn->AbortPing(id, ctx.Err()); });
  std::lock_guard l(p->mu);
  // The answer came first and found no watch to stop, so it is stopped here.
  if (p->answered) {
    watch.Stop();
  } else {
    p->watch = std::move(watch);
  }
}

// Blocks until the answer, so it must not run on the connection's strand, which delivers it.
// onPong_ isn't called.
base::Error heuristicPinger::pingNow(const base::Context& ctx) {
  struct answer {
    base::Signal done;
    std::mutex mu;
    base::Error err;
  };
  auto a = std::make_shared<answer>();
  startPingNow(ctx, [a](base::Error err) {
    {
      std::lock_guard l(a->mu);
      a->err = std::move(err);
    }
    a->done.Close();
  });
  a->done.Wait();
  std::lock_guard l(a->mu);
  return a->err;
}

std::shared_ptr<dataSocket> newDataSocket(const base::Context& ctx, std::shared_ptr<wsconn::Conn> conn,
                                          std::shared_ptr<wsInbox> inbox) {
  auto s = std::make_shared<dataSocket>();
  s->ctx = ctx;
  s->conn = conn;
  s->writer = std::make_shared<dataWebSocketWriter>(conn);
  s->reader = std::make_shared<dataWebSocketReader>(std::move(inbox));
  // Messages already in the inbox move to the reader here and count as received, so the pinger's
  // first look may see them as traffic.
  s->reader->start();
  s->pinger = std::make_shared<heuristicPinger>(conn, s->writer, s->reader);
  return s;
}

}  // namespace internal::server::http
