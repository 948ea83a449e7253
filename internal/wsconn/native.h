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
// An error, tried again at the next call, while the system cannot give the
// loop the descriptors it watches with (it is out of file descriptors).
base::Result<boost::asio::io_context*> IOContext();
// From a handler on the loop (elsewhere it does nothing): once the
// handlers ready now have run, the loop sleeps at once instead of looking
// for more work for a moment. For a handler that has woken another thread
// by writing to a local socket, and whose next event comes only after a
// longer way than the look lasts (a tunnel's bridge: the device's next
// message comes a round trip through a relay later). The kernel often
// queues the woken reader on the writer's CPU, and there the look would
// only hold it off.
void SleepAfterHandlers();
// The OpenSSL context behind c.
boost::asio::ssl::context& NativeTLSContext(TLSClientConfig& c);

}  // namespace internal::wsconn
