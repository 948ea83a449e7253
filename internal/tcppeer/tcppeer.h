// Which user owns the socket at the other end of a local TCP connection, as
// the kernel's socket diagnostics tell it.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace internal::tcppeer {

// An address and port; the address in text form (IPv4 or IPv6).
struct Endpoint {
  std::string IP;
  uint16_t Port = 0;
};

// The uid that owns the TCP socket whose local end is remote and whose
// remote end is local: the peer of a connection this process accepted with
// those two ends. Fails when no such socket exists on this host.
base::Result<uid_t> PeerUID(const Endpoint& local, const Endpoint& remote);

// The two ends of a connected socket.
base::Result<std::pair<Endpoint, Endpoint>> Ends(int fd);

}  // namespace internal::tcppeer
