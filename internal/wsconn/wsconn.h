// One WebSocket connection, either side: the accept that takes an HTTP
// connection over, the dial that upgrades a connected socket (TLS included),
// and the connection itself. Every connection runs on the process's
// WebSocket I/O thread, on a strand of its own; its read, ping and close
// are started there and complete there, so an idle connection parks no
// thread of its own. A plain message write is made by the writer's own
// thread when the socket is free, and handed to the strand only when it
// must wait.
//
//   auto c = wsconn::Accept(std::move(fd), buffered, request, opts);
//   auto c = wsconn::Dial(ctx, std::move(fd), {.Host = "h", .Target = "/api/control"});
//   c->Push([](base::Result<wsconn::Message> m) { ...; return true; });  // on the strand
//   c->StartWrite(false, text, [](base::Error err) { ... });
//
// Names no Beast or Asio type: only wsconn.cpp includes them.
//
// The read limit is counted here, after inflation, so a compressed message
// cannot grow past it: such a message ends the connection with close status
// 1009 "read limited at %d bytes". A text message that is not valid UTF-8 is
// closed with 1007 (ErrInvalidUTF8), with the accepting owner's reason when
// it gave one (AcceptOptions::InvalidUTF8Reason).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/net/closed.h"
#include "base/fs/fd.h"
#include "base/sync/context.h"

namespace internal::wsconn {

struct Message {
  bool binary = false;
  std::string data;
  // Bytes after the message had been read with it: the peer sent more
  // without waiting for an answer. False where the reader cannot tell.
  bool more = false;
};

// A close frame the peer sent.
class CloseError final : public base::ErrorNode {
 public:
  CloseError(int status, std::string reason) : Status(status), Reason(std::move(reason)) {}
  // "websocket closed: status 1000 and reason \"bye\"".
  std::string message() const override;
  int Status;
  std::string Reason;
};

// A message over the read limit: "read limited at %d bytes"; closed with 1009.
class ReadLimitError final : public base::ErrorNode {
 public:
  explicit ReadLimitError(int64_t limit) : Limit(limit) {}
  std::string message() const override;
  int64_t Limit;
};

// A text message that is not valid UTF-8; the connection was closed with 1007.
inline constexpr base::Sentinel ErrInvalidUTF8{"websocket: invalid UTF-8 in text message"};
// Reads and writes after the connection was closed or dropped.
inline constexpr const base::Sentinel& ErrClosed = base::ErrNetClosed;

// Meter counts every byte that passes the connection's socket. The socket
// of a metered connection is written in pieces of at most 8192 bytes, each
// counted as soon as its write returns, so a slow peer's progress shows
// while it drains a large message.
struct Meter {
  std::atomic<int64_t> sent{0};
  std::atomic<int64_t> received{0};
  // Called on the strand just before a ping frame goes out.
  std::function<void()> on_ping_frame;
};

// UpgradeRequest is the HTTP request that asked for the WebSocket.
struct UpgradeRequest {
  std::string Method = "GET";
  std::string Target = "/";
  std::vector<std::pair<std::string, std::string>> Headers;  // in order, names as sent
  // The first value of the header name (any case), or empty.
  std::string Header(std::string_view name) const;
};

// Where a connection's own frames may go instead of its socket, when the
// socket's other end only carries them on (a tunnel's bridge, which would
// otherwise have to be woken to read each frame back out of the socket).
// Whatever the sink refuses goes to the socket as before, and the sink sees
// to it that nothing it takes overtakes bytes already written there.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // Takes one whole frame, head then payload, from any thread, without
  // waiting; false when it took none of it.
  virtual bool TakeFrame(std::string_view head, std::string_view payload) = 0;
};

// The sink of the connection a request came over, in the request's
// context, for the handler that takes the connection over.
inline const base::ContextKey<std::shared_ptr<FrameSink>> kFrameSinkKey("wsconn.sink");

struct AcceptOptions {
  // Offered subprotocols the server speaks, in preference order; the
  // connection takes the first of the client's list that is here. Empty:
  // the client's first offer.
  std::vector<std::string> Subprotocols;
  // When set, picks the answer from the client's offers instead (empty:
  // none), whatever Subprotocols holds.
  std::function<std::string(const std::vector<std::string>& offered)> Select;
  // Writes messages in frames of 4096 bytes rather than one frame each.
  bool AutoFragment = false;
  // Browser origins allowed besides the same origin (shell patterns on
  // "host:port", or on "scheme://host:port" when the pattern has "://").
  std::vector<std::string> OriginPatterns;
  // permessage-deflate without context takeover either way; messages under
  // the threshold go uncompressed.
  bool Deflate = true;
  size_t DeflateThreshold = 512;
  int64_t ReadLimit = 32768;
  // The reason of the 1007 close for a text message that is not valid
  // UTF-8, so that it speaks the owner's protocol. Only whole plain frames
  // get it; the layer closes a fragmented or compressed one without reason.
  std::string InvalidUTF8Reason;
  std::shared_ptr<Meter> meter;  // may be null
  std::shared_ptr<FrameSink> sink;  // may be null
};

// An accept refused with an HTTP answer (which has been sent).
class AcceptError final : public base::ErrorNode {
 public:
  AcceptError(int status, std::string text) : Status(status), Text(std::move(text)) {}
  std::string message() const override { return Text; }
  int Status;
  std::string Text;
};

// Whether a browser's Origin may open a WebSocket at host: no Origin, the
// same host, or a pattern match; an Origin that does not parse is refused.
bool OriginAllowed(std::string_view origin, std::string_view host, const std::vector<std::string>& patterns);
// One pattern against origin's "host:port" (or "scheme://host:port").
bool OriginPatternMatches(std::string_view pattern, std::string_view origin);

class Conn {
 public:
  virtual ~Conn() = default;

  virtual std::string Subprotocol() const = 0;
  // Messages longer than n bytes (after inflation) end the connection.
  virtual void SetReadLimit(int64_t n) = 0;

  // From now on each message, then the final failure, goes to deliver on
  // the strand. deliver must not block; returning false pauses reading
  // until ResumeRead, which pushes back on the peer through the transport.
  virtual void Push(std::function<bool(base::Result<Message>)> deliver) = 0;
  virtual void ResumeRead() = 0;
  // Gives the storage of a message that was read back, for a later
  // message to be read into: an owner that is done with each message soon
  // spares the allocator a large block per message. Any thread.
  virtual void Recycle(std::string buf) { (void)buf; }

  // One message; done runs on the strand once it was written or failed. A
  // message the socket took at once, while nothing else was being written,
  // is done before StartWrite returns, on the caller's thread.
  virtual void StartWrite(bool binary, std::string data, std::move_only_function<void(base::Error)> done) = 0;
  // StartWrite, waited for; a ctx that ends first drops the connection.
  // When nothing else is being written the caller's thread writes the
  // message itself. Success means every byte went to the socket.
  virtual base::Error Write(const base::Context& ctx, bool binary, std::string data) = 0;
  // Write of bytes that are only read during the call: what the socket
  // takes at once is written from them without a copy.
  virtual base::Error WriteFrom(const base::Context& ctx, bool binary, std::string_view data) {
    return Write(ctx, binary, std::string(data));
  }
  // One ping; done runs on the strand when its pong came or it failed. The
  // number names the ping for AbortPing.
  virtual uint64_t StartPing(std::move_only_function<void(base::Error)> done) = 0;
  // Fails ping number id with err, if it is still outstanding.
  virtual void AbortPing(uint64_t id, base::Error err) = 0;

  // The close handshake, beside the pending read. Once the peer has taken
  // nothing of what was written for kCloseTimeout, the socket is closed
  // whatever the peer did; a peer still reading keeps it open.
  virtual base::Error Close(int status, std::string_view reason) = 0;
  // Close for a process that ends next: over a Unix-domain socket to
  // another process, which reads what was written even after this side is
  // gone, the socket closes once the close frame is written, without the
  // peer's answer; elsewhere it is Close.
  virtual base::Error Leave(int status, std::string_view reason) { return Close(status, reason); }
  // Close without waiting, for code on the strand; done (may be null) gets
  // what Close would return.
  virtual void StartClose(int status, std::string_view reason, std::move_only_function<void(base::Error)> done) = 0;
  // Closes the socket at once.
  virtual void CloseNow() = 0;
  // Runs fn on the strand.
  virtual void Post(std::function<void()> fn) = 0;

  // Reads on the owner's own thread, for the dialling side of a plain
  // socket without deflate. Between messages the socket's reading can move
  // to the thread that takes the messages, which then reads binary frames
  // straight into its own buffer: no hand-over and no wake-up per message.
  // Anything else (a control frame, fragments, text, an empty message, a
  // frame over the limit, the end of the stream or an error) hands the
  // reading back at that frame's start, and the strand reads it as before,
  // delivering to Push's function. A ping, a close or a drop takes the
  // reading back at once while the owner is not in ReadDirect, and at the
  // next frame's start while it is.
  //
  // Asks for the reading at the next message boundary: granted runs on the
  // strand just after the last message before it was delivered, and nothing
  // is delivered until the reading is back. Where the reading cannot move,
  // granted never runs.
  virtual void RequestDirectRead(std::move_only_function<void()> granted) { (void)granted; }
  // Once granted, on the owner's thread: the next message, its first bytes
  // in buf and the rest in rest (sized to fit), and its length. nullopt:
  // the reading is back with the strand, from where this left off.
  virtual std::optional<size_t> ReadDirect(std::span<char> buf, std::string& rest) {
    (void)buf;
    (void)rest;
    return std::nullopt;
  }
  // Gives the reading back, on the owner's thread outside ReadDirect.
  virtual void EndDirectRead() {}
};

// Takes the connection fd over: buffered holds bytes read past the HTTP
// request, request the upgrade request itself. Refuses with an HTTP answer
// (AcceptError) a request that is no WebSocket upgrade or fails the origin
// rule.
base::Result<std::shared_ptr<Conn>> Accept(base::Fd fd, std::string buffered, const UpgradeRequest& request,
                                           const AcceptOptions& opts);
// Reads the HTTP request from fd itself, then accepts as above; waits at
// most 10 s for the request.
base::Result<std::shared_ptr<Conn>> AcceptFd(base::Fd fd, const AcceptOptions& opts);

// Splits a header's comma-separated list, each item trimmed; empty items go.
std::vector<std::string> SplitHeaderList(std::string_view list);
// Whether request asks for a WebSocket ("Upgrade: websocket").
bool IsUpgrade(const UpgradeRequest& request);

// Reads one HTTP request's head from fd, waiting at most timeout; bytes read
// past it come back in buffered.
struct ReadRequestResult {
  UpgradeRequest Request;
  std::string Buffered;
};
base::Result<ReadRequestResult> ReadRequest(int fd, std::chrono::milliseconds timeout);

// The client side.

// Trusted roots for TLS, made once and shared by the connections that dial
// with it.
class TLSClientConfig {
 public:
  virtual ~TLSClientConfig() = default;
};
// rootCAs holds PEM certificates to trust; empty: the system's roots.
base::Result<std::shared_ptr<TLSClientConfig>> NewTLSClientConfig(std::string_view rootCAs);

// Hooks that see how far a dial got; they run on the I/O thread and must
// not block.
struct DialTrace {
  std::function<void()> TLSHandshakeStart;
  std::function<void(const base::Error&)> TLSHandshakeDone;
  // The connection can carry the request (for TLS: after its handshake).
  std::function<void()> GotConn;
  // The server's answer to the upgrade began to arrive.
  std::function<void()> GotFirstResponseByte;
};

struct DialOptions {
  std::string Host;  // the Host header
  std::string Target = "/";
  std::vector<std::string> Subprotocols;  // offered in this order
  std::string UserAgent;
  // permessage-deflate without context takeover either way; messages under
  // the threshold go uncompressed.
  bool Deflate = true;
  size_t DeflateThreshold = 512;
  int64_t ReadLimit = 65536;
  // TLS over the socket first, checking the server's certificate for
  // ServerName (also sent as SNI); null: plain.
  std::shared_ptr<TLSClientConfig> TLS;
  std::string ServerName;
  const DialTrace* Trace = nullptr;  // may be null; must outlive the dial
  std::shared_ptr<Meter> meter;      // may be null
};

// An upgrade the server refused with an HTTP answer.
class RefusedError final : public base::ErrorNode {
 public:
  RefusedError(int status, std::string statusText, std::string body)
      : Status(status), StatusText(std::move(statusText)), Body(std::move(body)) {}
  std::string message() const override { return "websocket upgrade refused: " + StatusText; }
  int Status;
  std::string StatusText;  // "404 Not Found"
  std::string Body;        // at most 4096 bytes of it
};

// Upgrades the connected socket fd to a WebSocket. A ctx that ends first
// drops the connection and gives its cause. On the dialling side a write
// that fails because the peer closed gives the peer's CloseError.
base::Result<std::shared_ptr<Conn>> Dial(const base::Context& ctx, base::Fd fd, const DialOptions& opts);

// Starts the process's I/O thread now if it is not running yet. A first
// Dial starts it too, but a thread takes a while to run on a busy machine:
// a short command that is about to connect starts it before it looks up
// the server, so that the thread is ready when the server's answer comes.
void StartIO();

// The bound of a close handshake.
inline constexpr std::chrono::seconds kCloseTimeout{5};
// The largest piece the socket of a metered connection is written in.
inline constexpr size_t kWritePiece = 8192;

}  // namespace internal::wsconn
