// The client library's own small HTTP client: a dial function, a GET and a
// WebSocket upgrade. Every connection runs on one shared I/O thread, each on
// a strand of its own; callers wait for their operation (or their context).
//
//   auto http = apiclient::UnixSocketHTTPClient("/run/user/1000/jov/api.sock");
//   auto http = apiclient::DefaultHTTPClient();   // TCP, TLS for https and wss
//
// Names no Beast or Asio type: only http.cpp includes them.
#pragma once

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
#include "base/fs/fd.h"
#include "base/sync/context.h"
#include "sdk/apiclient/keepalive.h"
#include "sdk/apiclient/url.h"

namespace sdk::apiclient {

// Connects a stream socket for url (its host and port, or whatever the
// function stands for); TLS is added on top for https and wss.
using DialFunc = std::function<base::Result<base::Fd>(const base::Context& ctx, const URL& url)>;

struct TLSConfig {
  // PEM certificates to trust instead of the system's roots; empty: system roots.
  std::string RootCAs;
};

// One open WebSocket. One task reads and one writes at a time; Close, Drop
// and pings may come from any task.
class WebSocketConn : public Pinger {
 public:
  struct Message {
    bool binary = false;
    std::string data;  // a text message's is valid UTF-8: one that is not ends the connection
    // Not a message: the reading moved to the reader's thread, and
    // ReadDirect gives the next messages (after an AskDirect).
    bool direct = false;
  };
  // The subprotocol the server selected; empty when none.
  virtual std::string Subprotocol() const = 0;
  // The next whole message. A read stays pending while the owner is not
  // reading (up to a bounded read-ahead of messages), so pings, pongs and
  // closes are handled meanwhile. A failure is final; a peer's close carries
  // its status (WebSocketCloseError). A ctx that ends while waiting drops the
  // connection.
  virtual base::Result<Message> Read(const base::Context& ctx) = 0;
  // Reading on the caller's own thread, for a reader of binary messages:
  // the next message's first bytes into buf and the rest into rest, and its
  // length, with no hand-over from the I/O thread. nullopt: read the next
  // message with Read. The first call asks for the reading; Read then
  // gives a Message with direct set once it has moved, after the messages
  // read before, and ReadDirect reads from then on, until it gives nullopt
  // again.
  virtual std::optional<size_t> ReadDirect(std::span<char> buf, std::string& rest) {
    (void)buf;
    (void)rest;
    return std::nullopt;
  }
  // No more ReadDirect: Read gives every message from here on.
  virtual void StopDirect() {}
  // Hands a read message's storage back for a later message; for owners
  // that are done with each message soon.
  virtual void Recycle(std::string buf) { (void)buf; }
  // One message; over 8192 bytes it is streamed in pieces of 8192. A ctx that
  // ends while writing drops the connection.
  virtual base::Error Write(const base::Context& ctx, bool binary, std::string_view data) = 0;
  // Queues one message behind the writes before it and returns at once; done
  // gets the outcome on the I/O thread and must not block. For small messages
  // whose writer learns of a failure soon enough from the connection's end.
  virtual void WriteAsync(bool binary, std::string data, std::function<void(base::Error)> done) {
    done(Write({}, binary, data));
  }
  // The close handshake, beside any pending read, bounded by a timeout.
  virtual base::Error Close(int status, std::string_view reason) = 0;
  // Close for a process that ends next: over a Unix socket to another
  // process it does not wait for the server's answer.
  virtual base::Error Leave(int status, std::string_view reason) { return Close(status, reason); }
  virtual void SetReadLimit(int64_t n) = 0;
  // The close handshake started without waiting for it, for code that runs
  // on the I/O thread and must not block it.
  virtual void StartClose(int status, std::string_view reason) = 0;
  // From now on every message (or the final failure) goes to deliver on the
  // I/O thread instead of to Read, and the next read starts as soon as
  // deliver returns; deliver must not block. Saves the hand-over to a reading
  // task for owners that only dispatch what arrives.
  virtual void Push(std::function<void(base::Result<Message>)> deliver) = 0;
};

struct UpgradeOptions {
  std::vector<std::string> Subprotocols;  // offered in this order
  // permessage-deflate without context takeover either way; messages under
  // the threshold are not compressed.
  bool Deflate = true;
  size_t DeflateThreshold = 512;
  int64_t ReadLimit = 65536;
};

// Hooks a caller puts into a request's context to see how far making the
// connection got. They run on the I/O thread and must not block.
struct ClientTrace {
  std::function<void()> TLSHandshakeStart;
  std::function<void(const base::Error&)> TLSHandshakeDone;
  // The connection can carry the request (for https: after TLS).
  std::function<void()> GotConn;
  // The server's answer to the request began to arrive.
  std::function<void()> GotFirstResponseByte;
};

// ctx carrying trace; the HTTP client's GET and upgrade call its hooks.
base::Context WithClientTrace(const base::Context& ctx, ClientTrace trace);
const ClientTrace* ContextClientTrace(const base::Context& ctx);

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// The answer to one plain GET: its status and header fields as they came,
// the body read as the caller goes. Closing it (or destroying it) ends the
// exchange and closes the connection.
class HTTPResponse {
 public:
  virtual ~HTTPResponse() = default;

  int Status = 0;
  // In the order received.
  HeaderFields Header;
  // The declared length (Content-Length); nullopt when the answer has none.
  std::optional<uint64_t> ContentLength;

  // The value of the first field of that name, compared without regard to
  // case; empty when there is none.
  std::string HeaderValue(std::string_view name) const;
  // The body's next bytes, at most max: fewer only at its end, where it
  // gives nothing. A ctx that ends while reading drops the connection.
  virtual base::Result<std::string> Read(const base::Context& ctx, size_t max) = 0;
  virtual void Close() = 0;
};

// The standard reason phrase of an HTTP status ("Not Found"); empty for a
// code that has none.
std::string_view StatusText(int code);

class HTTPClient {
 public:
  explicit HTTPClient(DialFunc dial, TLSConfig tls = {});
  ~HTTPClient();

  // A client whose dial reaches a server on this machine (a Unix socket):
  // its WebSockets offer no compression, which costs both sides CPU where
  // no link is slow enough to gain by it (a capture's megabyte would take
  // the server longer to deflate than to make).
  static std::shared_ptr<HTTPClient> Local(DialFunc dial);

  // Reads what a secure dial needs (the trusted roots: the system's are read
  // once per process) if nothing has yet. A secure dial does it itself when
  // needed; a caller that times its dials calls this first, so that the
  // dial's time limit does not pay for it.
  void PrepareTLS() const;

  // GET url and the body's bytes, at most limit. Errors: "building API
  // request: %w", "fetching API help: %w", "reading API help response: %w"
  // (also "... body exceeds %d bytes"); a status outside 200..299 is a
  // ResponseError.
  base::Result<std::string> GetHelp(const base::Context& ctx, const URL& url, int64_t limit) const;
  // GET url with these header fields besides Host, following no redirect:
  // the answer once its header has come, whatever its status. Errors are
  // the connection's, the TLS handshake's or ctx's, as they are.
  base::Result<std::unique_ptr<HTTPResponse>> Get(const base::Context& ctx, const URL& url,
                                                  const HeaderFields& header) const;
  // Upgrades to a WebSocket (url's scheme ws or wss). A refusal with an HTTP
  // answer is a ResponseError made from at most 4096 bytes of its body.
  base::Result<std::shared_ptr<WebSocketConn>> Upgrade(const base::Context& ctx, const URL& url,
                                                       const UpgradeOptions& opts) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Dials TCP to the URL's host and port (80 or 443 by default, by scheme).
base::Result<base::Fd> DialTCP(const base::Context& ctx, const URL& url);

// The shared default: TCP, and TLS with the system's roots for https and wss.
std::shared_ptr<HTTPClient> DefaultHTTPClient();
// Dials the Unix socket at path.
base::Result<base::Fd> DialUnixSocket(const base::Context& ctx, const std::string& path);
// Dials the Unix socket at path whatever the URL's host: the local endpoint
// (a Local client).
std::shared_ptr<HTTPClient> UnixSocketHTTPClient(std::string path);

}  // namespace sdk::apiclient
