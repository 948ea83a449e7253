// A listening socket that a service manager handed to the server.
#pragma once

#include <memory>
#include <string>

#include "base/fs/fd.h"

namespace internal::sdlisten {

struct Socket {
  // The descriptor as an open file; may be absent.
  std::shared_ptr<base::Fd> File;
  int FD = -1;
  // The name the service manager gave it; may be empty.
  std::string Name;
  // The bound address ("/run/user/1000/jov/server.sock", "127.0.0.1:7297",
  // "[::1]:7297", "@abstract"); empty when the descriptor is not a socket.
  std::string Addr;
  bool Listening = false;
  // The address's network: "unix" (stream), "unixgram", "unixpacket", "tcp",
  // "udp", or another family's name; empty when the descriptor is not a socket.
  std::string Network;
};

}  // namespace internal::sdlisten
