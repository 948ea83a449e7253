/*
 * Opens a stream through the client's carrier, performs the handshake on it and wraps the outcome
 * in a DataConn that counts received bytes. DataHello and DataResume encode their opening message
 * and pass it to openDataConn, which derives a cancellable context and runs dataHandshake under a
 * timer. On success the stream and the cancel function move into the DataConn, whose Close, Abort
 * and destructor end that context.
 */
#include "sdk/apiclient/data.h"

#include <vector>

#include "base/sync/clock.h"
#include "sdk/apiclient/client.h"
#include "sdk/apiclient/errors.h"

namespace sdk::apiclient {

namespace data = apitypes::data;

DataConn::DataConn(std::unique_ptr<Stream> stream, data::Welcome welcome, base::Context ctx, base::CancelFunc cancel,
                   uint64_t received)
    : stream_(std::move(stream)), welcome_(welcome), ctx_(std::move(ctx)), cancel_(std::move(cancel)),
      received_(received) {}

DataConn::~DataConn() {
  cancel_();
}

base::IOResult DataConn::Read(std::span<char> buf) {
  base::IOResult r = stream_->Read(buf);
  // Bytes that arrive together with an error count too, since Received() is the offset a resume
  // sends.
  received_ += r.n;
  return r;
}

base::IOResult DataConn::Write(std::string_view data) { return stream_->Write(data); }

base::Error DataConn::CloseWrite() {
  if (auto* cw = dynamic_cast<CloseWriter*>(stream_.get())) return cw->CloseWrite();
  return base::Errorf("closing API data input: {}: the carrier cannot half-close a stream",
                      base::New("unsupported operation"));
}

base::Error DataConn::Close() {
  // Set before the cancel below, so that Err() does not report the context's own cancellation as a
  // failure after a local close.
  closed_ = true;
  base::Error err = stream_->Close();
  cancel_();
  return err;
}

base::Error DataConn::Abort() {
  aborted_ = true;
  closed_ = true;
  base::Error err;
  if (auto* a = dynamic_cast<Aborter*>(stream_.get())) {
    err = a->Abort();
  } else {
    err = stream_->Close();
  }
  cancel_();
  return err;
}

base::SignalView DataConn::Done() const {
  if (auto* e = dynamic_cast<const StreamEnd*>(stream_.get())) return e->Done();
  return ctx_.Done();
}

base::Error DataConn::Err() const {
  if (auto* e = dynamic_cast<const StreamEnd*>(stream_.get())) return e->Err();
  // Tested before closed_, because Abort sets both flags and would otherwise look like an ordinary
  // close.
  if (aborted_) return ErrDataStreamAborted;
  if (!ctx_.IsDone() || closed_) return {};
  return base::Cause(ctx_);
}

namespace {

base::Error handshakeError(std::string_view op, const base::Context& ctx, base::Error err) {
  // Once the context is done, a failed read or write is only a consequence, so its cause is
  // reported instead.
  base::Error cause = ctx.IsDone() ? base::Cause(ctx) : err;
  return base::Errorf("{}: {}", op, cause);
}

base::Error readFull(Stream& s, char* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    base::IOResult r = s.Read(std::span<char>(p + got, n - got));
    got += r.n;
    if (got == n) return {};
    if (r.err) {
      // EOF after 1 of 2 bytes means a cut reply; EOF before the first byte stays a plain ErrEOF.
      if (r.err == base::ErrEOF && got > 0) return base::New("unexpected EOF");
      return r.err;
    }
  }
  return {};
}

base::Result<data::Welcome> dataHandshake(const base::Context& ctx, Stream& s, const std::vector<uint8_t>& msg) {
  base::IOResult w = s.Write(std::string_view(reinterpret_cast<const char*>(msg.data()), msg.size()));
  if (w.err) return base::Unexpected(handshakeError("writing API data handshake", ctx, w.err));
  char buf[data::Welcome::kSize];
  // A reject is only two bytes long, so the opcode is read before waiting for the rest of a
  // Welcome.
  if (base::Error err = readFull(s, buf, 2)) {
    return base::Unexpected(handshakeError("reading API data handshake", ctx, err));
  }
  data::Opcode op{uint8_t(buf[0])};
  if (op == data::OpcodeWelcome) {
    if (base::Error err = readFull(s, buf + 2, data::Welcome::kSize - 2)) {
      return base::Unexpected(handshakeError("reading API data handshake", ctx, err));
    }
    data::Welcome welcome;
    if (welcome.Parse(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf), sizeof buf))) {
      return base::Unexpected(base::Errorf("{}: invalid API data handshake", ErrDataProtocolViolation));
    }
    return welcome;
  }
  if (op == data::OpcodeReject) {
    return base::Unexpected(base::MakeError<DataRejectError>(data::RejectReason{uint8_t(buf[1])}));
  }
  return base::Unexpected(base::Errorf("{}: invalid API data handshake reply {}", ErrDataProtocolViolation, op.String()));
}

base::Result<std::unique_ptr<DataConn>> openDataConn(const base::Context& ctx, const Client& client,
                                                     std::string_view subprotocol, const std::vector<uint8_t>& msg,
                                                     uint64_t received) {
  auto [dctx, cancel] = base::WithCancel(ctx);
  auto stream = client.Carrier()->OpenStream(dctx, subprotocol);
  if (!stream) {
    cancel();
    return base::Unexpected(stream.error());
  }
  // The timer covers the handshake alone, not OpenStream. It cancels only the derived context, so
  // the caller's own context stays live.
  base::Timer timer = client.Clock().AfterFunc(kDataHandshakeTimeout, [cancel] { cancel(base::ErrDeadlineExceeded); });
  auto welcome = dataHandshake(dctx, **stream, msg);
  // Must stop once the handshake returns, or it would later cancel the context that the open
  // stream lives on.
  timer.Stop();
  if (!welcome) {
    cancel();
    return base::Unexpected(welcome.error());
  }
  return std::make_unique<DataConn>(std::move(*stream), *welcome, dctx, cancel, received);
}

}  // namespace

base::Result<std::unique_ptr<DataConn>> DataHello(const base::Context& ctx, const Client& client,
                                                  std::string_view subprotocol, data::Secret ticket) {
  std::vector<uint8_t> msg;
  data::Hello{ticket}.Append(msg);
  return openDataConn(ctx, client, subprotocol, msg, 0);
}

base::Result<std::unique_ptr<DataConn>> DataResume(const base::Context& ctx, const Client& client, uint64_t received,
                                                   std::string_view subprotocol, data::Secret token) {
  std::vector<uint8_t> msg;
  data::Resume{token, received}.Append(msg);
  // The same count goes into the RESUME message and seeds the DataConn, so Received() carries on
  // from it.
  auto conn = openDataConn(ctx, client, subprotocol, msg, received);
  if (conn) return conn;
  base::Error err = conn.error();
  // A caller's cancellation is passed on as it is, not marked as a lost connection. A handshake
  // timeout leaves ctx live and does get the mark.
  if (ctx.IsDone()) return base::Unexpected(err);
  // These are definite answers, so they must not match ErrDataConnectionLost, which tells the
  // caller to try again.
  if (base::Is(err, ErrDataHandshakeRejected) || base::Is(err, ErrDataConnectionClosed) ||
      base::Is(err, ErrDataProtocolViolation) || base::As<ResponseError>(err)) {
    return base::Unexpected(err);
  }
  return base::Unexpected(base::Errorf("resuming API data: {}: {}", ErrDataConnectionLost, err));
}

}  // namespace sdk::apiclient
