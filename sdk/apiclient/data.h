// Data connections: one block data stream on a WebSocket of its own, opened
// with a ticket (HELLO) or resumed after a drop (RESUME).
//
//   JOV_ASSIGN_OR_RETURN(auto dc, apiclient::DataConnect(ctx, *control, "jov.data.terminal.v1", in));
//   ... dc->Read(buf) ...
//   // after a drop (ErrDataConnectionLost):
//   auto again = client.DataResume(ctx, dc->Received(), "jov.data.terminal.v1", dc->Welcome().NextReconnectToken);
//
// Nothing reconnects by itself; the caller decides when to resume.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io/io.h"
#include "base/sync/context.h"
#include "sdk/apiclient/carrier.h"
#include "sdk/apitypes/data/handshake.h"

namespace sdk::apiclient {

class Client;

// The handshake reply must arrive within this time of the WebSocket opening.
inline constexpr std::chrono::seconds kDataHandshakeTimeout{7};

class DataConn final : public base::Reader, public base::Writer {
 public:
  DataConn(std::unique_ptr<Stream> stream, apitypes::data::Welcome welcome, base::Context ctx,
           base::CancelFunc cancel, uint64_t received);
  ~DataConn() override;

  // The WELCOME; its token is never printed.
  const apitypes::data::Welcome& Welcome() const { return welcome_; }
  // Stream bytes received since the stream began (counting a resume's start).
  uint64_t Received() const { return received_; }

  base::IOResult Read(std::span<char> buf) override;
  base::IOResult Write(std::string_view data) override;
  base::Error CloseWrite();
  base::Error Close();
  base::Error Abort();
  base::SignalView Done() const;
  base::Error Err() const;

  // "API data connection", whatever is asked.
  std::string String() const { return "API data connection"; }

 private:
  std::unique_ptr<Stream> stream_;
  apitypes::data::Welcome welcome_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::atomic<bool> closed_{false}, aborted_{false};
  uint64_t received_;
};

// Opens a data connection with a ticket obtained elsewhere.
base::Result<std::unique_ptr<DataConn>> DataHello(const base::Context& ctx, const Client& client,
                                                  std::string_view subprotocol, apitypes::data::Secret ticket);
// Resumes a dropped connection; a failure on the network matches
// ErrDataConnectionLost, so it can be tried again.
base::Result<std::unique_ptr<DataConn>> DataResume(const base::Context& ctx, const Client& client, uint64_t received,
                                                   std::string_view subprotocol, apitypes::data::Secret token);

}  // namespace sdk::apiclient
