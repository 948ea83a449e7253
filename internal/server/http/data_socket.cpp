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
  base::Chan<base::Result<wsconn::Message>> ch = in->ch_;
  // Each delivery pauses reading until the next call asks for more, so the
  // channel never holds more than one message.
  conn->Push([ch](base::Result<wsconn::Message> m) {
    (void)ch.TrySend(std::move(m));
    return false;
  });
  return in;
}

base::Result<wsconn::Message> wsInbox::next(const base::Context& ctx, std::chrono::nanoseconds timeout) {
  if (!first_) conn_->ResumeRead();
  first_ = false;
  for (;;) {
    int i = base::WaitAny({ctx, ch_.Readable()}, timeout);
    if (i == base::kTimedOut) return base::Unexpected(ErrDataHandshakeTimedOut);
    if (i == 0) return base::Unexpected(ctx.Err());
    if (auto m = ch_.TryRecv()) return std::move(*m);
  }
}

base::Result<wsconn::Message> wsInbox::next(const base::SignalView& stop,
                                            const std::function<base::Error()>& stopErr) {
  if (!first_) conn_->ResumeRead();
  first_ = false;
  for (;;) {
    int i = base::WaitAny({stop, ch_.Readable()});
    if (i == 0) return base::Unexpected(stopErr());
    if (auto m = ch_.TryRecv()) return std::move(*m);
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
  while (sent < data.size()) {
    size_t n = std::min(kDataMessageBytes, data.size() - sent);
    auto t0 = std::chrono::steady_clock::now();
    base::Error err = conn_->WriteFrom(ctx_, true, data.substr(sent, n));
    if (std::chrono::steady_clock::now() - t0 >= std::chrono::milliseconds(10)) waited_.fetch_add(1);
    if (err) return {sent, err};
    sent += n;
  }
  return {sent, {}};
}

base::Error dataWebSocketWriter::CloseWrite() { return conn_->Write(ctx_, true, std::string()); }

// ---------------------------------------------------------------- reader

base::Error dataWebSocketReader::run() {
  for (;;) {
    auto m = inbox_->next(stopSignal_, [this] {
      std::lock_guard l(mu_);
      return err_;
    });
    if (!m) {
      stop(m.error());
      std::lock_guard l(mu_);
      return err_;
    }
    if (base::Error err = receive(std::move(*m))) return err;
  }
}

base::Error dataWebSocketReader::receive(wsconn::Message m) {
  received_.fetch_add(1);
  std::unique_lock l(mu_);
  if (canceled_) {
    std::string().swap(message_);  // a canceled input keeps no buffer
    return {};
  }
  if (!m.binary) return {};
  message_ = std::move(m.data);
  offset_ = 0;
  has_ = true;
  cv_.notify_all();
  cv_.wait(l, [&] { return !has_ || canceled_ || stopped_; });
  if (stopped_) return err_;
  if (canceled_) has_ = false;
  return {};
}

base::IOResult dataWebSocketReader::Read(std::span<char> buf) {
  if (buf.empty()) return {0, {}};
  std::unique_lock l(mu_);
  for (;;) {
    if (canceled_) {
      has_ = false;
      cv_.notify_all();
      return {0, cause_};
    }
    if (has_) {
      if (message_.empty()) {
        has_ = false;
        cv_.notify_all();
        if (!halfClosed_) {
          halfClosed_ = true;
          return {0, base::ErrEOF};
        }
        continue;
      }
      size_t n = std::min(buf.size(), message_.size() - offset_);
      std::memcpy(buf.data(), message_.data() + offset_, n);
      offset_ += n;
      if (offset_ == message_.size()) {
        has_ = false;
        cv_.notify_all();
      }
      return {n, {}};
    }
    if (stopped_) return {0, err_};
    cv_.wait(l, [&] { return has_ || canceled_ || stopped_; });
  }
}

void dataWebSocketReader::CancelRead(base::Error cause) {
  std::lock_guard l(mu_);
  if (canceled_) return;
  canceled_ = true;
  cause_ = std::move(cause);
  cv_.notify_all();
}

void dataWebSocketReader::stop(base::Error err) {
  {
    std::lock_guard l(mu_);
    if (stopped_) return;
    stopped_ = true;
    err_ = std::move(err);
    cv_.notify_all();
  }
  stopSignal_.Close();
}

// ---------------------------------------------------------------- pinger

base::Error heuristicPinger::Ping(const base::Context& ctx) {
  uint64_t w = writer_->waited(), r = reader_->received();
  if (w != seen_ || r != seenReceived_) {
    seen_ = w;
    seenReceived_ = r;
    return {};
  }
  if (base::Error err = pingNow(ctx)) return err;
  std::function<void()> fn;
  {
    std::lock_guard l(mu_);
    fn = onPong_;
  }
  if (fn) fn();
  return {};
}

base::Error heuristicPinger::pingNow(const base::Context& ctx) {
  struct answer {
    base::Signal done;
    std::mutex mu;
    base::Error err;
  };
  auto a = std::make_shared<answer>();
  uint64_t id = conn_->StartPing([a](base::Error err) {
    {
      std::lock_guard l(a->mu);
      a->err = std::move(err);
    }
    a->done.Close();
  });
  if (base::WaitAny({a->done, ctx}) == 1) {
    conn_->AbortPing(id, ctx.Err());
    a->done.Wait();
  }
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
  s->pinger = std::make_shared<heuristicPinger>(conn, s->writer, s->reader);
  return s;
}

}  // namespace internal::server::http
