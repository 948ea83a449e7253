// For the few .cpp files that run Asio operations of their own beside the
// WebSocket connections: the one I/O loop and the TLS context of a client
// configuration. Names Asio types by declaration only, so including it costs
// nothing; a user includes the Asio headers it needs itself.
#pragma once

#include "internal/wsconn/wsconn.h"

namespace boost::asio {
class io_context;
namespace ssl {
class context;
}  // namespace ssl
}  // namespace boost::asio

namespace internal::wsconn {

// The process's WebSocket I/O loop; its thread runs until the process exits.
boost::asio::io_context& IOContext();
// The OpenSSL context behind c.
boost::asio::ssl::context& NativeTLSContext(TLSClientConfig& c);

}  // namespace internal::wsconn
