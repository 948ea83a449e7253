// How the client library reaches a server: a carrier opens one control
// connection (whole text messages) and any number of data byte streams. The
// WebSocket carrier (websocket.h) is the default; a program may pass its own
// in Config.
//
// Optional capabilities are separate interfaces found with dynamic_cast:
// ReadLimiter, PushReader and AsyncWriter on a control transport; StreamEnd,
// Aborter and CloseWriter on a stream.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io/io.h"
#include "base/sync/context.h"
#include "base/sync/signal.h"

namespace sdk::apiclient {

class ControlTransport {
 public:
  virtual ~ControlTransport() = default;
  // Sends a close with status and reason and ends the connection.
  virtual base::Error Close(int status, std::string_view reason) = 0;
  // Ends the connection at once, without a close handshake.
  virtual void CloseNow() = 0;
  // Close for a process that ends next, which need not hear the answer
  // where the transport keeps what was sent without it.
  virtual base::Error Leave(int status, std::string_view reason) { return Close(status, reason); }
  // One whole message, in arrival order; an error means the connection is finished.
  virtual base::Result<std::string> ReadMessage(const base::Context& ctx) = 0;
  // Sends data as one message. After an error the connection is not used again.
  virtual base::Error WriteMessage(const base::Context& ctx, std::string_view data) = 0;
};

// Refuses incoming messages longer than n bytes.
class ReadLimiter {
 public:
  virtual ~ReadLimiter() = default;
  virtual void SetReadLimit(int64_t n) = 0;
};

// Hands each message to a function on the transport's own thread instead of
// ReadMessage, which saves a hand-over per message for an owner that only
// dispatches what arrives. After StartPush, ReadMessage is not called again.
class PushReader {
 public:
  virtual ~PushReader() = default;
  // deliver gets each message, then the final failure (as ReadMessage would
  // report them); it runs on the transport's thread and must not block. A
  // message it gets is valid UTF-8, as a WebSocket text message is checked
  // to be before it is delivered.
  virtual void StartPush(std::function<void(base::Result<std::string>)> deliver) = 0;
  // Close without waiting, for code that runs in deliver.
  virtual void StartClose(int status, std::string_view reason) = 0;
};

// Writes a message without waiting for it to reach the wire, which saves the
// caller a hand-over per message. Messages keep the order of the calls.
class AsyncWriter {
 public:
  virtual ~AsyncWriter() = default;
  // done gets the outcome (as WriteMessage would report it) on the
  // transport's thread and must not block. After a failure the connection is
  // not used again.
  virtual void StartWrite(std::string data, std::function<void(base::Error)> done) = 0;
};

// A data byte stream. Read and Write follow the usual rules; the end of the
// stream is base::ErrEOF or one of the data close errors (errors.h).
class Stream : public base::Reader, public base::Writer {
 public:
  virtual base::Error Close() = 0;
};

// Tells when and why a stream ended.
class StreamEnd {
 public:
  virtual ~StreamEnd() = default;
  // Closes once, when the stream has ended.
  virtual base::SignalView Done() const = 0;
  // Why it ended; nil while open and after a clean end.
  virtual base::Error Err() const = 0;
};

// Ends a stream as aborted rather than closed.
class Aborter {
 public:
  virtual ~Aborter() = default;
  virtual base::Error Abort() = 0;
};

// Half-close: no more bytes from this side; reading goes on.
class CloseWriter {
 public:
  virtual ~CloseWriter() = default;
  virtual base::Error CloseWrite() = 0;
};

class Carrier {
 public:
  virtual ~Carrier() = default;
  // A fresh control connection, ready for the hello.
  virtual base::Result<std::unique_ptr<ControlTransport>> Control(const base::Context& ctx) = 0;
  // A fresh data stream speaking subprotocol; ctx bounds its whole life.
  virtual base::Result<std::unique_ptr<Stream>> OpenStream(const base::Context& ctx, std::string_view subprotocol) = 0;
};

}  // namespace sdk::apiclient
