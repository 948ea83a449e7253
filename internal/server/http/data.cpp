/*
 * Serves the data WebSocket route. The handler upgrades the request, reads one binary handshake
 * message, redeems it as a HELLO or a RESUME, and answers with a welcome or a rejection. An
 * admitted connection passes to a serving that waits on watches instead of a thread and reacts to
 * one event at a time. Whether a connection ends in the handshake or after serving, its error goes
 * through the same ended callback, which logs it if needed and drops the socket. The tables turn
 * data plane errors into close statuses and decide which endings deserve a warning.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/io/io.h"
#include "base/sync/chan.h"
#include "base/sync/parked.h"
#include "base/sync/select.h"
#include "base/sync/task.h"
#include "internal/antithesis/antithesis.h"
#include "internal/server/http/data_socket.h"
#include "internal/server/http/http.h"
#include "internal/server/httptransport/httptransport.h"
#include "sdk/block/data/data.h"

namespace internal::server::http {
namespace {

const antithesis::Marker kKeepaliveLost =
    antithesis::Reachable("the keepalive declares a silent terminal stream client lost");
const antithesis::Marker kHandshakeSilent =
    antithesis::Reachable("a terminal stream client sent nothing before its handshake timer fired");

namespace blkdata = ::sdk::block::data;

// Whether some leaf of err's chain reads text: the data plane's error
// values are known by their texts.
bool hasLeafText(const base::Error& err, std::string_view text) {
  if (!err) return false;
  // Only an error without causes is compared, and its whole message must match. Joining "x" and
  // "data connection closed" matches through the second cause, while a single leaf "x: data
  // connection closed" does not.
  if (err.causes().empty()) return err.message() == text;
  for (const auto& c : err.causes()) {
    if (hasLeafText(c, text)) return true;
  }
  return false;
}

// These must equal the texts of the data plane's errors letter for letter. If a text changes on
// one side only, the error is no longer recognized and falls through to the general cases.
constexpr std::string_view kBacklogExceeded = "backlog: buffered output exceeds limit";
constexpr std::string_view kConnectionClosed = "data connection closed";
constexpr std::string_view kSinkSuperseded = "data sink superseded";

void closeDataStream(wsconn::Conn& conn, const base::Error& err) {
  dataClose c = dataCloseFor(err);
  (void)conn.Close(c.status, c.reason);
}

}  // namespace

// ---------------------------------------------------------------- tables

std::string dataRejectError::message() const {
  // Reads the first cause without a check, so the error must be built with one. Every rejection
  // made here passes a cause.
  return fmt::format("data handshake rejected ({}): {}", reason_.value, cause_[0].message());
}

// Maps a rejection to a standard WebSocket status: 1013 try again later, 1002 protocol error, 1011
// internal error. A reason not listed, including one added later, becomes 1008, policy violation.
int rejectCloseStatus(dataproto::RejectReason reason) {
  switch (reason.value) {
    case 4:
      return 1013;
    case 5:
      return 1002;
    case 6:
      return 1011;
    default:
      return 1008;
  }
}

// The first match wins, and the texts are checked before the general mapping. An error that joins
// an exceeded backlog with a closed connection is therefore reported as reconnect required.
dataproto::CloseCode dataCloseCode(const base::Error& err) {
  if (!err) return dataproto::CloseOK;
  if (hasLeafText(err, kBacklogExceeded)) return dataproto::CloseReconnectRequired;
  if (hasLeafText(err, kConnectionClosed)) return dataproto::CloseAborted;
  return blkdata::CloseCodeOf(err);
}

dataClose dataCloseFor(const base::Error& err) {
  uint16_t code = dataCloseCode(err).value;
  switch (code) {
    case 0:
      return {1000, ""};
    case 1:
      return {1001, "data provider canceled"};
    case 2:
      return {4000, "block closed"};
    case 3:
    case 4:
      return {1008, "data provider unavailable"};
    case 5:
      return {1013, "data reconnect required"};
    case 6:
      return {4006, "data stream broke a rule"};
    case 7:
      return {1011, "data provider failed"};
    case 8:
      return {4008, "data provider out of resources"};
    default:
      // Statuses 4000 to 4999 are for private use, so a code without its own case is moved there:
      // 42 becomes 4042. A code of 1000 or more would leave that range, so it falls back to 1011.
      if (code < 1000) return {4000 + code, "data stream ended"};
      return {1011, "data stream ended"};
  }
}

// True only for endings nobody expects. Expected ones are ruled out step by step, and whatever is
// left is logged, so a new kind of error shows up in the log until it is listed here.
bool dataShouldLog(const base::Error& err) {
  if (!err) return false;
  if (base::Is(err, base::ErrCanceled)) return false;
  for (std::string_view t : {std::string_view("data stream reconnect required"), std::string_view("data block closed"),
                             kBacklogExceeded, kConnectionClosed, std::string_view("data reference not found"),
                             std::string_view("data subprotocol not supported")}) {
    if (hasLeafText(err, t)) return false;
  }
  if (base::Is(err, ErrDataHandshakeTimedOut)) return false;
  // Settles the matter for rejections: a client's malformed or refused handshake stays quiet, and
  // only an internal error is logged. The text checks above come first, so a rejection caused by
  // one of those errors is quiet too.
  if (const auto* rj = base::As<dataRejectError>(err)) return rj->reason() == dataproto::RejectInternalError;
  if (const auto* ce = base::As<wsconn::CloseError>(err)) {
    // Statuses of a client that left in an ordinary way, including 4001, which clientLeft treats
    // as an abort. Other statuses go on to the close code check below.
    switch (ce->Status) {
      case 1000:
      case 1001:
      case 1002:
      case 1008:
      case 4001:
        return false;
      default:
        break;
    }
  }
  auto code = blkdata::CloseCodeOf(err);
  if (code == dataproto::CloseAborted || code == dataproto::ClosePolicy) return false;
  return true;
}

// ---------------------------------------------------------------- the route

namespace {

// What the handshake functions share for one connection. It lives on handleData's stack and refers
// to the server, so anything that outlives the handler must copy what it needs; dataServing copies
// the logger and the schedule.
struct routeState {
  const Server& srv;
  base::Logger log;
  keepalive::Schedule keepalive;
};

// Sends the reason as a message first and closes afterwards, because the client can read nothing
// more after the close. The result is a dataRejectError on every path; when encoding or writing
// fails, that failure is joined to the cause. A failed write closes nothing here, since the ended
// callback drops the socket.
base::Error rejectDataHandshake(const base::Context& ctx, wsconn::Conn& conn, dataproto::RejectReason reason,
                                base::Error cause) {
  std::vector<uint8_t> buf;
  if (base::Error err = dataproto::Reject{reason}.Append(buf)) {
    (void)conn.Close(1011, "data handshake failed");
    return base::MakeError<dataRejectError>(reason, base::Join(cause, err));
  }
  if (base::Error err = conn.Write(ctx, true, std::string(buf.begin(), buf.end()))) {
    return base::MakeError<dataRejectError>(reason, base::Join(cause, err));
  }
  (void)conn.Close(rejectCloseStatus(reason), "data handshake rejected");
  return base::MakeError<dataRejectError>(reason, std::move(cause));
}

// Sets err on every call. After an error the returned string may hold a partial message and must
// not be sent.
std::string welcomeBytes(const dataproto::Welcome& w, base::Error& err) {
  std::vector<uint8_t> buf;
  err = w.Append(buf);
  return std::string(buf.begin(), buf.end());
}

// What a connection's serving hands its end to: called once, on the task
// that ended it, with the error the route reports.
using dataEnded = std::function<void(base::Error)>;

// The serving of an admitted connection. It waits for the keepalive's
// verdict, the reader's end, a resume elsewhere, the stream's end, a
// pending attach and the stream's closing, on the process's watches rather
// than on a task: an idle data connection holds no thread. Each wake-up
// runs as a task of its own and may block, as a close or an attach does.
class dataServing : public std::enable_shared_from_this<dataServing> {
 public:
  // conn_ is taken from the member sink_, since the parameter has already been moved from. Members
  // are initialized in the order of their declaration, so sink_ must stay declared before conn_.
  dataServing(const routeState& rs, std::shared_ptr<dataSocket> sock, std::shared_ptr<DataSink> sink,
              std::function<base::Error()> pendingAttach, dataEnded ended)
      : log_(rs.log),
        sched_(rs.keepalive.Normalized()),
        sock_(std::move(sock)),
        sink_(std::move(sink)),
        conn_(sink_->Connection()),
        pendingAttach_(std::move(pendingAttach)),
        ended_(std::move(ended)) {}

  // Sets up every field before arming, because the first step may run on another task at once. It
  // needs an object already owned by a shared_ptr, as arm calls shared_from_this, so the
  // constructor can't do this work.
  void start() {
    auto [loopCtx, loopCancel] = base::WithCancel(sock_->ctx);
    loopCtx_ = loopCtx;
    loopCancel_ = loopCancel;
    std::shared_ptr<DataSink> sink = sink_;
    // Pings go out after the welcome on the same ordered socket, so a pong proves that the client
    // has received the welcome.
    sock_->pinger->setOnPong([sink] { sink->ConfirmWelcome(); });
    if (pendingAttach_) {
      attachPending_ = true;
      // The attach may block, so it runs on its own task and reports through a queue. The queue
      // has room for one result and gets exactly one, so TrySend can't lose it. The task holds
      // copies and never touches the serving's fields.
      base::Go("data-attach", [attachQ = attachQ_, attach = pendingAttach_] { (void)attachQ.TrySend(attach()); });
      std::shared_ptr<heuristicPinger> pinger = sock_->pinger;
      auto timeout = sched_.Timeout;
      base::Context lc = loopCtx_;
      // Pings a resumed client at once, so that its welcome is confirmed without waiting for the
      // first keepalive round. A failed ping changes nothing here; the keepalive loop judges the
      // client.
      base::Go("data-first-ping", [pinger, sink, timeout, lc] {
        auto [pctx, pcancel] = base::WithTimeout(lc, timeout);
        if (!pinger->pingNow(pctx)) sink->ConfirmWelcome();
        pcancel();
      });
    }
    std::shared_ptr<dataWebSocketReader> r = sock_->reader;
    std::shared_ptr<dataWebSocketWriter> w = sock_->writer;
    // The loop's verdict only goes into the queue, and step acts on it. This keeps all changes to
    // the serving's state in its own runs.
    keepalive_ = keepalive::Loop::Start(loopCtx_, sock_->pinger, sched_, base::SystemClock(),
                                        [kaQ = kaQ_, r, w](base::Error err) {
                                          kKeepaliveLost.Hit([&] {
                                            return antithesis::DetailMap{{"messages_read", int64_t(r->received())},
                                                                         {"writes_waited", int64_t(w->waited())}};
                                          });
                                          (void)kaQ.TrySend(err);
                                        });
    arm();
  }

 private:
  // The items of the current state, in the order step tells them apart.
  std::vector<base::Waitable> items() const {
    // The position in this list is the case number in step. An item not waited for is replaced by
    // an empty Waitable, so the places of the others don't shift.
    return {kaQ_.Readable(),
            sock_->reader->stopped(),
            sink_->Done(),
            conn_->Done(),
            attachPending_ ? attachQ_.Readable() : base::Waitable(),
            closingSeen_ ? base::Waitable() : base::Waitable(conn_->Closing())};
  }

  // The closing, once seen, stays ready: the items are then made anew
  // without it (step returns false with rearm_ set).
  void arm() {
    // The two callbacks hold the serving alive between wake-ups, since serveDataSocket keeps no
    // reference of its own after start.
    base::GoWhenReady("data-serve", items(), [self = shared_from_this()] { return self->step(); },
                      [self = shared_from_this()] { self->afterSteps(); });
  }

  void afterSteps() {
    // Clears the flag while reading it, so that the next time step returns false counts as the
    // real end unless it asks again.
    if (std::exchange(rearm_, false)) {
      arm();
      return;
    }
    if (attachPending_) waitAttach();
    // ended_ comes last because it closes the socket, which the attach task and the pings still
    // use until they have stopped.
    keepalive_->Stop();
    loopCancel_();
    ended_(std::move(result_));
  }

  void waitAttach() {
    if (!attachPending_) return;
    // Dropping the socket first makes a blocked attach give up. The receive after it has no
    // deadline and would otherwise depend on the client. The attach's own result is thrown away,
    // as the serving is ending anyway.
    sock_->conn->CloseNow();
    (void)attachQ_.Recv(base::Background());
    attachPending_ = false;
  }

  // Status 1000 or 4001 means the client is done, and the whole data connection is closed with
  // that cause. Anything else, such as a broken network, only detaches this sink, so that the
  // client can resume; it returns no error and so logs no warning.
  base::Error clientLeft(const base::Error& readErr) {
    const auto* ce = base::As<wsconn::CloseError>(readErr);
    if (ce && ce->Status == 1000) {
      conn_->CloseWithCause(blkdata::ErrClosedByClient);
      return readErr;
    }
    if (ce && ce->Status == 4001) {
      conn_->CloseWithCause(blkdata::ErrAbortedByClient);
      return readErr;
    }
    sink_->Detach();
    log_.Info("data connection lost, waiting for resume", base::Err(readErr));
    return {};
  }

  base::Error attachFailed(const base::Error& err) {
    if (hasLeafText(err, kConnectionClosed)) {
      // The failure may arrive before the connection has finished, so this waits for its end and
      // only then reads the final error that chooses the close status.
      conn_->Done().Wait();
      closeDataStream(*sock_->conn, conn_->Err());
      return conn_->Err();
    }
    // A newer connection has taken over the stream. This one is dropped quietly, without an error
    // and without touching the stream.
    if (hasLeafText(err, kSinkSuperseded)) {
      log_.Debug("data stream resumed on another connection");
      sock_->conn->CloseNow();
      return {};
    }
    return err;
  }

  // One wake-up: true to wait again on the same items, false when the
  // serving ended (result_) or the items changed (rearm_).
  bool step() {
    // Builds the list afresh, since an attach that has finished leaves an empty place. The other
    // positions are the same as when the wait was armed.
    const std::vector<base::Waitable> ready = items();
    const int which = base::PollAny(ready);
    switch (which) {
      case 0: {
        // The queue is readable and this is its sole reader, so TryRecv has a value to give.
        base::Error err = *kaQ_.TryRecv();
        // The ping failed only because the socket was already closed. The reader knows how it
        // ended, so the case is handled like the reader's end below instead of as a silent client.
        if (base::Is(err, wsconn::ErrClosed)) {
          base::Error readErr = sock_->reader->run();
          waitAttach();
          result_ = clientLeft(readErr);
          return false;
        }
        loopCancel_();
        // Detaching keeps the stream for a resume, and result_ stays empty because a silent client
        // is no fault of the server. While an attach is pending the socket is dropped at once;
        // otherwise the client gets a proper close with 1001.
        sink_->Detach();
        log_.Info("data client stopped answering pings", base::Err(err));
        if (attachPending_) {
          waitAttach();
        } else {
          (void)sock_->conn->Close(1001, "keepalive timeout");
        }
        return false;
      }
      case 1: {
        base::Error readErr = sock_->reader->run();
        waitAttach();
        result_ = clientLeft(readErr);
        return false;
      }
      // Another connection resumed this stream, so only the socket goes; the data connection lives
      // on there.
      case 2:
        log_.Debug("data stream resumed on another connection");
        sock_->conn->CloseNow();
        return false;
      case 3: {
        // The stream itself is over. Its error chooses the close status and is also the route's
        // result, so the ended callback can decide whether to log it.
        base::Error err = conn_->Err();
        closeDataStream(*sock_->conn, err);
        result_ = err;
        return false;
      }
      case 4: {
        base::Error err = *attachQ_.TryRecv();
        attachPending_ = false;
        if (err) {
          result_ = attachFailed(err);
          return false;
        }
        // Waiting on the same items is enough: the attach queue is now empty and receives nothing
        // more, so it can't wake the serving again.
        return true;
      }
      case 5: {
        // Closing the data connection must end a write blocked on a client
        // that stopped reading: after the close bound the socket is dropped.
        closingSeen_ = true;
        std::shared_ptr<dataWebSocketWriter> w = sock_->writer;
        base::SignalView done = conn_->Done();
        // Waits on a separate task so that the serving can still react to other events. It returns
        // early when the connection finishes in time, and the writer is aborted only after the
        // bound.
        base::Go("data-close-bound", [w, done] {
          if (!done.WaitFor(wsconn::kCloseTimeout)) w->abort();
        });
        rearm_ = true;
        return false;
      }
      default:
        return true;  // woken for an item that is no longer ready
    }
  }

  base::Logger log_;
  keepalive::Schedule sched_;
  std::shared_ptr<dataSocket> sock_;
  std::shared_ptr<DataSink> sink_;
  std::shared_ptr<DataConnection> conn_;
  std::function<base::Error()> pendingAttach_;
  dataEnded ended_;
  // Touched only by start and by the serving's runs, one at a time.
  base::Context loopCtx_;
  base::CancelFunc loopCancel_;
  base::Chan<base::Error> kaQ_{1};
  base::Chan<base::Error> attachQ_{1};
  std::shared_ptr<keepalive::Loop> keepalive_;
  bool attachPending_ = false;
  bool closingSeen_ = false;
  bool rearm_ = false;
  // Stays empty unless a step sets it, and an empty result means an ending that needs no warning.
  base::Error result_;
};

// Serves an admitted connection from here on without the caller's task;
// ended gets the route's error once it is over, after the socket was
// closed.
void serveDataSocket(const routeState& rs, std::shared_ptr<dataSocket> sock, std::shared_ptr<DataSink> sink,
                     std::function<base::Error()> pendingAttach, dataEnded ended) {
  auto serving = std::make_shared<dataServing>(rs, sock, std::move(sink), std::move(pendingAttach),
                                               [sock, ended = std::move(ended)](base::Error err) {
                                                 sock->close();
                                                 ended(std::move(err));
                                               });
  serving->start();
}

// The route's error for a connection that ended here, or nothing when it
// went on to be served: ended then gets the error once that is over.
std::optional<base::Error> serveDataHello(const routeState& rs, const base::Context& ctx,
                                          const std::shared_ptr<wsconn::Conn>& ws, const std::shared_ptr<wsInbox>& inbox,
                                          std::string_view subprotocol, const dataproto::Hello& hello,
                                          const identity::Principal& principal, dataEnded ended) {
  auto got = rs.srv.api()->RedeemDataHello(ctx, subprotocol, hello.Ticket, principal);
  // A reply with neither a reason nor a connection is treated as an internal error, so the client
  // still gets a rejection and the server logs it.
  if (got.reject.value != 0 || !got.conn) {
    auto reason = got.reject.value != 0 ? got.reject : dataproto::RejectInternalError;
    return rejectDataHandshake(ctx, *ws, reason, base::New("data HELLO rejected"));
  }
  std::shared_ptr<DataConnection> conn = got.conn;
  base::Error encErr;
  std::string welcome = welcomeBytes(conn->Welcome(), encErr);
  if (encErr) {
    // The connection was created for this HELLO and no client has it yet, so it is closed here
    // instead of being left without one.
    conn->CloseWithCause({});
    return rejectDataHandshake(ctx, *ws, dataproto::RejectInternalError, encErr);
  }
  if (base::Error err = ws->Write(ctx, true, std::move(welcome))) {
    conn->CloseWithCause({});
    return err;
  }
  // Made only after the welcome has been written, so that no output of the stream can come before
  // it.
  auto sock = newDataSocket(ctx, ws, inbox);
  auto sink = conn->Attach(sock->writer, sock->reader);
  if (!sink) {
    sock->close();
    // As a failed attach of a resume, without a sink of its own.
    const base::Error& err = sink.error();
    if (hasLeafText(err, kConnectionClosed)) {
      conn->Done().Wait();
      closeDataStream(*ws, conn->Err());
      return conn->Err();
    }
    if (hasLeafText(err, kSinkSuperseded)) {
      rs.log.Debug("data stream resumed on another connection");
      ws->CloseNow();
      // An empty error is not the same as nullopt: it says the connection ended here with nothing
      // to report, while nullopt says that it is being served.
      return base::Error();
    }
    return err;
  }
  serveDataSocket(rs, sock, *sink, nullptr, std::move(ended));
  return std::nullopt;
}

std::optional<base::Error> serveDataResume(const routeState& rs, const base::Context& ctx,
                                           const std::shared_ptr<wsconn::Conn>& ws,
                                           const std::shared_ptr<wsInbox>& inbox, std::string_view subprotocol,
                                           const dataproto::Resume& resume, const identity::Principal& principal,
                                           dataEnded ended) {
  auto got = rs.srv.api()->RedeemDataResume(subprotocol, resume.ReconnectToken, resume.Received, principal);
  if (got.reject.value != 0 || !got.sink) {
    auto reason = got.reject.value != 0 ? got.reject : dataproto::RejectInternalError;
    return rejectDataHandshake(ctx, *ws, reason, base::New("data RESUME rejected"));
  }
  std::shared_ptr<DataSink> sink = got.sink;
  base::Error encErr;
  std::string welcome = welcomeBytes(sink->Welcome(), encErr);
  if (encErr) {
    // Unlike a failed HELLO, a failed RESUME only detaches the sink: the stream existed before,
    // and the client may try again.
    sink->Detach();
    return rejectDataHandshake(ctx, *ws, dataproto::RejectInternalError, encErr);
  }
  {
    // The context passed in is the background one and never expires, so this write needs a bound
    // of its own against a client that doesn't read.
    auto [wctx, wcancel] = base::WithTimeout(ctx, kDataResumeWelcomeTimeout);
    base::Error err = ws->Write(wctx, true, std::move(welcome));
    wcancel();
    if (err) {
      sink->Detach();
      return err;
    }
  }
  auto sock = newDataSocket(ctx, ws, inbox);
  // A resumed connection carries output only.
  sock->reader->CancelRead(blkdata::ErrConnectionLost);
  std::shared_ptr<DataOutput> w = sock->writer;
  // The attach is left to the serving's own task, so that pings, a closed socket or another resume
  // are noticed while it is in progress. The lambda keeps the sink and the writer alive until
  // then.
  serveDataSocket(rs, sock, sink, [sink, w] { return sink->Attach(w); }, std::move(ended));
  return std::nullopt;
}

}  // namespace

void Server::handleData(httpserver::ResponseWriter& w, const httpserver::Request& r) const {
  if (!checkOrigin(w, r)) return;
  std::vector<std::string> offered;
  for (const auto& [k, v] : r.Header.Fields) {
    // Header names ignore case, so each character is lowered before comparing. The length is
    // checked first because std::equal is given no end for the literal and would read past its 22
    // characters on a longer name.
    if (k.size() != 22 || !std::equal(k.begin(), k.end(), "sec-websocket-protocol", [](char a, char b) {
          return char(std::tolower(static_cast<unsigned char>(a))) == b;
        })) {
      continue;
    }
    for (auto& p : wsconn::SplitHeaderList(v)) offered.push_back(std::move(p));
  }
  auto hj = w.Hijack();
  if (!hj) {
    httptransport::WriteError(w, 500, hj.error());
    return;
  }
  wsconn::AcceptOptions ao;
  // Whatever the client offers is acceptable for the upgrade. The chosen subprotocol is handed on
  // when the ticket or token is redeemed.
  ao.Subprotocols = offered;
  ao.OriginPatterns = webSocketOriginPatterns_;
  ao.Deflate = true;
  ao.DeflateThreshold = 512;
  ao.ReadLimit = kDataMessageBytes;
  auto* sw = dynamic_cast<httptransport::StatusWriter*>(&w);
  auto accepted = wsconn::Accept(std::move(hj->Conn), std::move(hj->Buffered), upgradeRequestOf(r), ao);
  if (!accepted) {
    // The connection has been taken from the HTTP server, so the response writer no longer sees
    // what is sent. The status is recorded on it by hand, both here and for the 101 below.
    if (const auto* ae = base::As<wsconn::AcceptError>(accepted.error()); ae && sw) sw->SetStatus(ae->Status);
    log_.Warn("accepting data websocket", base::Err(accepted.error()));
    return;
  }
  if (sw) sw->SetStatus(101);
  std::shared_ptr<wsconn::Conn> ws = *accepted;
  std::string protocol = ws->Subprotocol();

  auto principal = identity::PrincipalFromContext(r.Context);
  base::Logger connLog = log_.With({{"transport", "data"}, {"protocol", protocol}});
  if (principal) {
    std::vector<base::Field> pf;
    httptransport::AppendPrincipalLogFields(pf, *principal);
    for (const auto& f : pf) connLog = connLog.With(f);
  }
  // Server shutdown ends data connections through the data plane, not
  // through this context.
  base::Context ctx = base::Background();
  routeState rs{*this, connLog, keepalive_};
  // The connection's end, here or, once it is served without this task,
  // where its serving ends; the server counts the connection until then.
  dataEnded ended = [connLog, ws, hold = std::shared_ptr<void>(std::move(hj->Hold))](base::Error end) {
    // The callback never uses hold in its body; its copies keep it, and with it the server's
    // count, until the last of them is gone.
    if (dataShouldLog(end)) connLog.Warn("data websocket ended unexpectedly", base::Err(end));
    ws->CloseNow();
  };

  // Yields the error of a connection that ended during the handshake, or nothing once a serving
  // has taken it over.
  std::optional<base::Error> end = [&]() -> std::optional<base::Error> {
    ws->SetReadLimit(kDataMessageBytes);
    auto inbox = wsInbox::Start(ws);
    auto first = inbox->next(ctx, kDataHandshakeTimeout);
    if (!first) {
      // A silent client is reported here at Info level and then rejected. dataShouldLog knows this
      // error, so no warning follows.
      if (first.error() == ErrDataHandshakeTimedOut) {
        connLog.Info("refusing data client that sent nothing after the WebSocket upgrade",
                     {"timeout", std::chrono::nanoseconds(kDataHandshakeTimeout)});
        kHandshakeSilent.Hit();
        return rejectDataHandshake(ctx, *ws, dataproto::RejectMalformedHandshake, first.error());
      }
      return first.error();
    }
    const wsconn::Message& m = *first;
    if (!m.binary) {
      return rejectDataHandshake(ctx, *ws, dataproto::RejectMalformedHandshake,
                                 base::Errorf("data handshake message type {} is not binary", 1));
    }
    // Must come before the opcode is read, since an empty message has no first byte.
    if (m.data.empty()) {
      return rejectDataHandshake(ctx, *ws, dataproto::RejectMalformedHandshake, base::New("data handshake is empty"));
    }
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(m.data.data()), m.data.size());
    uint8_t op = bytes[0];
    if (op == dataproto::OpcodeHello.value || op == dataproto::OpcodeResume.value) {
      dataproto::Hello hello;
      dataproto::Resume resume;
      base::Error perr = op == dataproto::OpcodeHello.value ? hello.Parse(bytes) : resume.Parse(bytes);
      if (perr) return rejectDataHandshake(ctx, *ws, dataproto::RejectMalformedHandshake, perr);
      // The request should have been given a principal before this route, so its absence is an
      // internal error and is logged. It is checked only now because a rejection can be sent over
      // the WebSocket at this point.
      if (!principal) {
        return rejectDataHandshake(ctx, *ws, dataproto::RejectInternalError, httptransport::ErrNotClassified);
      }
      if (op == dataproto::OpcodeHello.value) {
        return serveDataHello(rs, ctx, ws, inbox, protocol, hello, *principal, ended);
      }
      return serveDataResume(rs, ctx, ws, inbox, protocol, resume, *principal, ended);
    }
    return rejectDataHandshake(ctx, *ws, dataproto::RejectMalformedHandshake,
                               base::New(fmt::format("unknown data handshake opcode 0x{:02x}", op)));
  }();
  // With no value, the serving holds its own copy of the callback and calls it later. Calling it
  // here as well would drop the socket while it is being served.
  if (end) ended(std::move(*end));
}

}  // namespace internal::server::http
