/*
 * Carries the API's control messages and data streams over WebSocket connections. Both kinds are
 * opened by one function, which upgrades an HTTP request and refuses a server that negotiated
 * another subprotocol; a keepalive watch is then started on the connection. A data stream sends
 * its bytes as binary messages, and an empty binary message is the half-close in either direction.
 * Its end can come from the reader, the drain task, the opening context or the caller; these meet
 * in one function under a mutex, where the first reason wins.
 */
#include "sdk/apiclient/websocket.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/sync/task.h"
#include "base/text/format.h"
#include "sdk/apiclient/client.h"
#include "sdk/apiclient/errors.h"
#include "sdk/apiclient/http.h"
#include "sdk/apitypes/control.h"
#include "sdk/apitypes/data/ref.h"

namespace sdk::apiclient {

namespace {

constexpr size_t kDataMessageMax = 65536;

// Joins a connection to its keepalive watch. Close, Leave, StartClose and CloseNow stop the watch
// before they touch the connection, so that a wanted close is not watched as a silent peer.
class ControlTransportImpl final : public ControlTransport, public ReadLimiter, public PushReader,
                                   public AsyncWriter {
 public:
  ControlTransportImpl(std::shared_ptr<WebSocketConn> conn, std::shared_ptr<KeepaliveWatch> watch)
      : conn_(std::move(conn)), watch_(std::move(watch)) {}
  ~ControlTransportImpl() override {
    watch_->Stop();
    conn_->Drop();
  }

  void SetReadLimit(int64_t n) override { conn_->SetReadLimit(n); }

  base::Result<std::string> ReadMessage(const base::Context& ctx) override {
    return finishRead(conn_->Read(ctx), false);
  }

  void StartPush(std::function<void(base::Result<std::string>)> deliver) override {
    // The callback holds a bare this, so the transport must be alive whenever it runs.
    conn_->Push([this, deliver = std::move(deliver)](base::Result<WebSocketConn::Message> m) {
      deliver(finishRead(std::move(m), true));
    });
  }

  void StartClose(int status, std::string_view reason) override {
    watch_->Stop();
    conn_->StartClose(status, reason);
  }

  // Turns the outcome of one read into text or a control error, for blocking and pushed reads
  // alike. on_io_thread is true only for pushed reads, and picks StartClose over Close for a
  // binary message.
  base::Result<std::string> finishRead(base::Result<WebSocketConn::Message> m, bool on_io_thread) {
    if (!m) {
      watch_->Stop();
      // When the keepalive has failed, its error is the cause reported; the read error then only
      // tells that the connection broke.
      base::Error cause = watch_->Err();
      if (!cause) cause = m.error();
      return base::Unexpected(NewControlError("reading control message", cause));
    }
    // Counted before the type check: even a binary message shows that the peer is there.
    watch_->Received();
    if (m->binary) {
      if (on_io_thread) {
        StartClose(1003, "control accepts only text messages");
      } else {
        (void)conn_->Close(1003, "control accepts only text messages");
      }
      return base::Unexpected(NewControlError("reading control message: binary message"));
    }
    return std::move(m->data);
  }

  base::Error WriteMessage(const base::Context& ctx, std::string_view data) override {
    base::Error err = conn_->Write(ctx, false, data);
    if (!err) return {};
    if (data.size() > 8192) CloseNow();
    return NewControlError("writing control message", err);
  }

  void StartWrite(std::string data, std::function<void(base::Error)> done) override {
    conn_->WriteAsync(false, std::move(data), [done = std::move(done)](base::Error err) {
      if (err) err = NewControlError("writing control message", err);
      done(std::move(err));
    });
  }

  base::Error Close(int status, std::string_view reason) override {
    watch_->Stop();
    return closed(conn_->Close(status, reason));
  }

  base::Error Leave(int status, std::string_view reason) override {
    watch_->Stop();
    return closed(conn_->Leave(status, reason));
  }

  void CloseNow() override {
    watch_->Stop();
    conn_->Drop();
  }

 private:
  // What a close or a leave of the connection met, as this transport's error.
  static base::Error closed(base::Error err) {
    if (err) return NewControlError("closing control connection", err);
    return {};
  }

  std::shared_ptr<WebSocketConn> conn_;
  std::shared_ptr<KeepaliveWatch> watch_;
};

// The reader's and the writer's fields have no lock, so calls of Read must not overlap one
// another, nor calls of Write and CloseWrite. How the stream ended is shared between threads and
// kept behind end_mu_.
class DataStream final : public Stream, public StreamEnd, public Aborter, public CloseWriter,
                         public std::enable_shared_from_this<DataStream> {
 public:
  DataStream(std::shared_ptr<WebSocketConn> conn, std::shared_ptr<KeepaliveWatch> watch, base::Context ctx)
      : conn_(std::move(conn)), watch_(std::move(watch)), ctx_(std::move(ctx)), io_ctx_(base::WithoutCancel(ctx_)) {}

  ~DataStream() override {
    watcher_.Stop();
    watch_->Stop();
    conn_->Drop();
  }

  // Binds the stream to its opening context for as long as the stream is
  // open; the watch goes when the stream ends, so a long-lived context does
  // not collect ended streams.
  void Watch() {
    // Held across AfterFunc, so end cannot run between the check and the assignment and miss the
    // handle it has to stop.
    std::lock_guard lock(end_mu_);
    if (ended_) return;
    // A weak reference, because a strong one would keep the stream alive for as long as the
    // context.
    watcher_ = base::AfterFunc(ctx_, [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      self->watch_->Stop();
      // Breaks a blocked read or write, as these run on io_ctx_ and do not see the cancellation.
      // classify looks at ctx_ too, so they report the same cause unless the keepalive failed.
      self->conn_->Drop();
      self->end(base::Cause(self->ctx_));
    });
  }

  base::IOResult Read(std::span<char> buf) override {
    // An empty buffer gives zero bytes and no error, even after the stream has ended.
    if (buf.empty()) return {0, {}};
    // A read error is final. After end of file this also keeps Read off the connection, which
    // drain is then reading.
    if (read_err_) return {0, read_err_};
    for (;;) {
      if (!reading_) {
        // Straight from the socket into buf on this thread, when the
        // connection lets it; what does not fit waits in msg_.
        if (auto len = conn_->ReadDirect(buf, msg_)) {
          watch_->Received();
          size_t n = std::min(*len, buf.size());
          // len is the whole message's length. A 10-byte message read into a 4-byte buf returns 4
          // and leaves 6 bytes in msg_, which the next calls hand out from pos_ 0.
          if (*len > n) {
            pos_ = 0;
            reading_ = true;
            direct_msg_ = true;
          }
          return {n, {}};
        }
        auto m = conn_->Read(io_ctx_);
        if (!m) return {0, finishRead(classify(m.error()))};
        // Not a message to hand out: go round and try ReadDirect again.
        if (m->direct) continue;
        if (!m->binary) return {0, finishProtocol("server sent a text message")};
        msg_ = std::move(m->data);
        pos_ = 0;
        reading_ = true;
        direct_msg_ = false;
        // The server's half-close. The stream has not ended, as this side may still write, so end
        // is not called here; drain goes on reading to learn how the connection finishes.
        if (msg_.empty()) {
          reading_ = false;
          watch_->Received();
          read_err_ = base::ErrEOF;
          base::Go("apiclient data drain", [self = shared_from_this()] { self->drain(); });
          return {0, base::ErrEOF};
        }
      }
      size_t n = std::min(buf.size(), msg_.size() - pos_);
      std::memcpy(buf.data(), msg_.data() + pos_, n);
      pos_ += n;
      // For a message that came through conn_->Read, this is where the watch hears of it, once for
      // each piece taken.
      if (n > 0) watch_->Received();
      if (pos_ == msg_.size()) {
        reading_ = false;
        if (direct_msg_) {
          msg_.clear();  // kept for the next message's rest
        } else {
          // The buffer goes back to the connection; msg_ is then set anew, since a moved-from
          // string has no specified content.
          conn_->Recycle(std::move(msg_));
          msg_ = std::string();
        }
      }
      return {n, {}};
    }
  }

  base::IOResult Write(std::string_view data) override {
    if (write_closed_) return {0, base::ErrClosedPipe};
    size_t done = 0;
    // Empty data sends nothing, which matters because an empty message would tell the server that
    // writing is over.
    while (done < data.size()) {
      // 150000 bytes go out as messages of 65536, 65536 and 18928. If the second fails, the count
      // returned is 65536.
      size_t n = std::min(kDataMessageMax, data.size() - done);
      if (base::Error err = conn_->Write(io_ctx_, true, data.substr(done, n))) return {done, writeError(err)};
      done += n;
    }
    return {data.size(), {}};
  }

  base::Error CloseWrite() override {
    if (write_closed_) return {};
    // Set before the write, so a half-close that failed is not sent again; a second call just
    // returns success.
    write_closed_ = true;
    if (base::Error err = conn_->Write(io_ctx_, true, {})) return writeError(err);
    return {};
  }

  base::Error Close() override {
    watch_->Stop();
    // Recorded before the connection closes, so that the read this breaks cannot put its own error
    // in first.
    end({});
    return conn_->Close(1000, "");
  }

  base::Error Abort() override {
    watch_->Stop();
    // classify and writeError look for this reason, so a read or write broken by the abort reports
    // the abort and not a close status.
    end(ErrDataStreamAborted);
    return conn_->Close(4001, "");
  }

  base::SignalView Done() const override { return done_; }
  base::Error Err() const override {
    std::lock_guard lock(end_mu_);
    return end_err_;
  }

 private:
  // Records how the stream ended; later calls change nothing. End of file counts as a clean end
  // and leaves Err empty.
  void end(base::Error reason) {
    if (reason == base::ErrEOF) reason = {};
    std::lock_guard lock(end_mu_);
    if (ended_) return;
    ended_ = true;
    end_err_ = std::move(reason);
    // May run inside the watcher's own callback, which calls end.
    watcher_.Stop();
    // Closed after end_err_ is set, so whoever wakes on Done finds the reason in Err.
    done_.Close();
  }

  // Picks the reason to report for a failed connection, the most telling first: our own abort,
  // then the keepalive, then the opening context, and last the close status the peer sent.
  base::Error classify(const base::Error& err) {
    {
      std::lock_guard lock(end_mu_);
      if (ended_ && end_err_ == ErrDataStreamAborted) return ErrDataStreamAborted;
    }
    if (base::Error k = watch_->Err()) return base::Errorf("{}: {}", CloseStatusError(-1), k);
    if (ctx_.IsDone()) return base::Cause(ctx_);
    return CloseStatusError(CloseStatusOf(err));
  }

  base::Error finishRead(base::Error err) {
    read_err_ = err;
    watch_->Stop();
    end(err);
    return err;
  }

  base::Error finishProtocol(std::string_view detail) {
    conn_->Drop();
    return finishRead(base::Errorf("{}: {}", ErrDataProtocolViolation, detail));
  }

  // Reads on after the server's half-close until the connection ends. Further empty binary
  // messages are let pass; text or more bytes break the protocol. It reports through end and
  // leaves read_err_ alone, which belongs to the reader.
  void drain() {
    conn_->StopDirect();
    for (;;) {
      auto m = conn_->Read(io_ctx_);
      if (!m) {
        watch_->Stop();
        end(classify(m.error()));
        return;
      }
      watch_->Received();
      if (!m->binary || !m->data.empty()) {
        conn_->Drop();
        watch_->Stop();
        end(base::Errorf("{}: {}", ErrDataProtocolViolation,
                         m->binary ? "server sent bytes after its half-close" : "server sent a text message"));
        return;
      }
    }
  }

  // A reason already recorded wins over the write's own error. End of file makes no sense to a
  // writer and becomes ErrClosedPipe. The stream is not ended here.
  base::Error writeError(const base::Error& err) {
    {
      std::lock_guard lock(end_mu_);
      if (ended_ && end_err_) return end_err_;
    }
    base::Error c = classify(err);
    if (c == base::ErrEOF) return base::ErrClosedPipe;
    return c;
  }

  std::shared_ptr<WebSocketConn> conn_;
  std::shared_ptr<KeepaliveWatch> watch_;
  base::Context ctx_;
  // Built from ctx_, so it must stay declared after it.
  base::Context io_ctx_;
  // The reader's.
  bool reading_ = false;
  std::string msg_;
  size_t pos_ = 0;
  bool direct_msg_ = false;  // msg_ holds the rest of a message read on this thread
  base::Error read_err_;
  // The writer's.
  bool write_closed_ = false;

  // Guards ended_, end_err_ and watcher_.
  mutable std::mutex end_mu_;
  base::Signal done_;
  bool ended_ = false;
  base::Error end_err_;
  base::AfterFuncHandle watcher_;
};

// Hands the stream out while the carrier keeps it alive through its owner.
class StreamHandle final : public Stream, public StreamEnd, public Aborter, public CloseWriter {
 public:
  explicit StreamHandle(std::shared_ptr<DataStream> s) : s_(std::move(s)) {}
  base::IOResult Read(std::span<char> buf) override { return s_->Read(buf); }
  base::IOResult Write(std::string_view data) override { return s_->Write(data); }
  base::Error Close() override { return s_->Close(); }
  base::Error Abort() override { return s_->Abort(); }
  base::Error CloseWrite() override { return s_->CloseWrite(); }
  base::SignalView Done() const override { return s_->Done(); }
  base::Error Err() const override { return s_->Err(); }

 private:
  std::shared_ptr<DataStream> s_;
};

class WebSocketCarrier final : public Carrier, public ScheduledCarrier {
 public:
  WebSocketCarrier(URL base, std::string account, std::shared_ptr<HTTPClient> http, KeepaliveSchedule keepalive,
                   base::Clock& clock)
      : base_(std::move(base)), account_(std::move(account)), http_(std::move(http)), keepalive_(keepalive),
        clock_(clock) {}

  // The new carrier shares the HTTP client and the clock; this one keeps its own schedule.
  std::shared_ptr<Carrier> WithSchedule(KeepaliveSchedule s) const override {
    return std::make_shared<WebSocketCarrier>(base_, account_, http_, s, clock_);
  }

  base::Result<std::unique_ptr<ControlTransport>> Control(const base::Context& ctx) override {
    JOV_ASSIGN_OR_RETURN(auto conn, open(ctx, "/api/control", apitypes::kControlProtocol, "API control", 512));
    auto watch = KeepaliveWatch::Start(conn, keepalive_, clock_);
    return std::unique_ptr<ControlTransport>(new ControlTransportImpl(std::move(conn), std::move(watch)));
  }

  base::Result<std::unique_ptr<Stream>> OpenStream(const base::Context& ctx, std::string_view subprotocol) override {
    // Subprotocols come from tickets the server issued; one that is no HTTP
    // token would let the server's bytes shape our request's headers.
    if (base::Error err = apitypes::data::ValidateSubprotocol(subprotocol)) {
      return base::Unexpected(base::Errorf("connecting to API data: {}", err));
    }
    JOV_ASSIGN_OR_RETURN(auto conn, open(ctx, "/api/data", subprotocol, "API data", 512));
    auto watch = KeepaliveWatch::Start(conn, keepalive_, clock_);
    auto s = std::make_shared<DataStream>(std::move(conn), std::move(watch), ctx);
    // Must follow make_shared: inside the constructor weak_from_this would still be empty.
    s->Watch();
    return std::unique_ptr<Stream>(new StreamHandle(std::move(s)));
  }

 private:
  base::Result<std::shared_ptr<WebSocketConn>> open(const base::Context& ctx, std::string_view path,
                                                    std::string_view want, std::string_view name, size_t threshold) {
    JOV_ASSIGN_OR_RETURN(auto text, WebSocketURL(base_, path));
    JOV_ASSIGN_OR_RETURN(auto url, ParseURL(text));
    UpgradeOptions o;
    o.Subprotocols.emplace_back(want);
    // The account travels as a second offer. The server must still choose want, so an answer
    // naming the account entry is refused below.
    if (!account_.empty()) o.Subprotocols.push_back("jov.as." + account_);
    o.DeflateThreshold = threshold;
    o.ReadLimit = 65536;
    auto conn = http_->Upgrade(ctx, url, o);
    if (!conn) return base::Unexpected(base::Errorf("connecting to {}: {}", name, conn.error()));
    if ((*conn)->Subprotocol() != want) {
      (*conn)->Drop();
      return base::Unexpected(base::Errorf("connecting to {}: server negotiated subprotocol {}, want {}", name,
                                           base::Quote((*conn)->Subprotocol()), base::Quote(want)));
    }
    return std::move(*conn);
  }

  URL base_;
  std::string account_;
  std::shared_ptr<HTTPClient> http_;
  KeepaliveSchedule keepalive_;
  // Held by reference, so the clock must outlive the carrier.
  base::Clock& clock_;
};

}  // namespace

// Compares schemes as they stand, relying on URL keeping them in lower case. An https base with
// path "/v1/" and the path "/api/data" give a wss URL with path "/v1/api/data".
base::Result<std::string> WebSocketURL(const URL& base, std::string_view path) {
  URL u = base;
  if (u.Scheme == "http") {
    u.Scheme = "ws";
  } else if (u.Scheme == "https") {
    u.Scheme = "wss";
  } else if (u.Scheme != "ws" && u.Scheme != "wss") {
    return base::Unexpected(base::Errorf("unsupported Jov API URL scheme {}", base::Quote(base.Scheme)));
  }
  return JoinPath(u, path).String();
}

std::shared_ptr<Carrier> NewWebSocketCarrier(URL base, std::string account, std::shared_ptr<HTTPClient> http,
                                             KeepaliveSchedule keepalive, base::Clock& clock) {
  return std::make_shared<WebSocketCarrier>(std::move(base), std::move(account), std::move(http), keepalive, clock);
}

}  // namespace sdk::apiclient
