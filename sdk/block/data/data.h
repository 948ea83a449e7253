// What a block is handed when it serves one data stream, and how the stream
// ends.
//
// Data(ctx, ref, stream) of a DataProvider reads and writes the stream and
// returns when it is done; the failure it returns picks the stream's close
// code (CloseCodeOf). A block that wants a particular code returns a
// CloseError. The stream's context carries the client that opened it, the
// channel nonce and the negotiated subprotocol; a block method's context may
// carry a ticket issuer, which hands out single-use tickets for a client's
// next data connection.
//
//   if (!authorised) return data::NewCloseError(data::ClosePolicy, base::New("read only"));
//   auto ticket = data::IssueTicket(ctx, data::Ref("upload:" + id), "jov.data.bytes.v1");
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/io/io.h"
#include "base/sync/context.h"
#include "sdk/apitypes/data/errors.h"
#include "sdk/apitypes/data/handshake.h"
#include "sdk/apitypes/data/ref.h"
#include "sdk/apitypes/dataconnect.h"
#include "sdk/apitypes/ids.h"

namespace sdk::block::data {

using apitypes::data::CloseCode;
using apitypes::data::Ref;
using apitypes::data::CloseAborted;
using apitypes::data::CloseBlockClosed;
using apitypes::data::CloseInternal;
using apitypes::data::CloseOK;
using apitypes::data::ClosePolicy;
using apitypes::data::CloseReconnectRequired;
using apitypes::data::CloseRefNotFound;
using apitypes::data::CloseResourceExhausted;
using apitypes::data::CloseSubprotocolNotSupported;

// Stream is one data stream as the block sees it. Reading and writing may
// happen on two tasks at once.
class Stream {
 public:
  virtual ~Stream() = default;
  // The block reads no more; a later Read fails with "data input closed by
  // its provider".
  virtual base::Error CloseRead() = 0;
  // The block's output is complete; the client sees the end of the stream.
  virtual base::Error CloseWrite() = 0;
  // Bytes the client sent, waiting while no client connection is attached;
  // base::ErrEOF once the client closed its side.
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Bytes for the client.
  virtual base::Result<size_t> Write(std::span<const uint8_t> data) = 0;
};

// The common endings, tested with base::Is (also through wrapping).
inline constexpr base::Sentinel ErrRefNotFound{"data reference not found"};
inline constexpr base::Sentinel ErrSubprotocolNotSupported{"data subprotocol not supported"};
inline constexpr base::Sentinel ErrReconnectRequired{"data stream reconnect required"};
inline constexpr base::Sentinel ErrBlockClosed{"data block closed"};
inline constexpr base::Sentinel ErrClosedByClient{"data stream closed by its client"};
inline constexpr base::Sentinel ErrAbortedByClient{"data stream aborted by its client"};
inline constexpr base::Sentinel ErrConnectionLost{"data connection lost"};
inline constexpr base::Sentinel ErrNoTicketIssuer{"no client to issue a data ticket to"};
// The same failure as the data reference check's.
inline constexpr const base::Sentinel& ErrInvalidRef = apitypes::data::ErrInvalidRef;

// CloseError ends a stream with an explicit close code. Its text is the
// code's name, followed by ": " and the cause's text when there is a cause.
class CloseError : public base::ErrorNode {
 public:
  CloseError(CloseCode code, base::Error cause) : code_(code), cause_(std::move(cause)) {}
  std::string message() const override;
  std::span<const base::Error> causes() const override;
  CloseCode Code() const { return code_; }
  const base::Error& Err() const { return cause_; }

 private:
  CloseCode code_;
  base::Error cause_;
};

base::Error NewCloseError(CloseCode code, base::Error cause = {});

// CloseCodeOf maps a stream's result to its close code: 0 for none; the
// code of a CloseError anywhere in the chain; 5, 2, 3 and 4 for the
// reconnect, block-closed, ref-not-found and subprotocol sentinels; 1 for
// cancellation and for the three client-side endings; 7 for anything else.
CloseCode CloseCodeOf(const base::Error& err);

// The client that opened the stream; set only for a non-zero ID.
base::Context WithClientID(const base::Context& ctx, apitypes::ClientID id);
std::pair<apitypes::ClientID, bool> ClientID(const base::Context& ctx);

// The data channel's nonce, 0 when absent.
base::Context WithChannelNonce(const base::Context& ctx, uint64_t nonce);
uint64_t ChannelNonce(const base::Context& ctx);

// The negotiated subprotocol, empty when absent.
base::Context WithSubprotocol(const base::Context& ctx, std::string subprotocol);
std::string Subprotocol(const base::Context& ctx);

// TicketIssuer issues a single-use ticket with which the client behind the
// current call can open the named stream with the named subprotocol.
using TicketIssuer =
    std::function<base::Result<apitypes::DataConnectOutput>(const Ref& ref, std::string_view subprotocol)>;

base::Context WithTicketIssuer(const base::Context& ctx, TicketIssuer issuer);
// The issuer's result, unchanged; ErrNoTicketIssuer when the context has none.
base::Result<apitypes::DataConnectOutput> IssueTicket(const base::Context& ctx, const Ref& ref,
                                                      std::string_view subprotocol);

}  // namespace sdk::block::data
