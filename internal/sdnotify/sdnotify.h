// Readiness and status notifications to the service manager over the
// datagram socket NOTIFY_SOCKET names.
//
//   JOV_ASSIGN_OR_RETURN(auto n, sdnotify::FromEnvironment());
//   JOV_ASSIGN_OR_RETURN(bool sent, n.Ready(ctx, "Accepting connections"));
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sync/context.h"

namespace internal::sdnotify {

inline constexpr base::Sentinel ErrInvalidState{"sdnotify: invalid state"};

class Notifier {
 public:
  // Inert: sends nothing.
  Notifier() = default;

  // Whether a notification was sent. The write ends with ctx.
  base::Result<bool> Notify(const base::Context& ctx, std::string_view state) const;
  // state, then "\nSTATUS=" and status when status is not empty.
  base::Result<bool> lifecycle(const base::Context& ctx, std::string_view state, std::string_view status) const;
  base::Result<bool> Ready(const base::Context& ctx, std::string_view status) const {
    return lifecycle(ctx, "READY=1", status);
  }

  // The socket's path ("@name" for an abstract socket); empty when inert.
  const std::string& Socket() const { return socket_; }

 private:
  friend base::Result<Notifier> New(std::string_view socket);
  std::string socket_;
};

// A notifier for socket: empty is inert; a path from "/" or an abstract
// "@name"; NUL, "@" alone and relative paths are refused.
base::Result<Notifier> New(std::string_view socket);
// New of NOTIFY_SOCKET.
base::Result<Notifier> FromEnvironment();

}  // namespace internal::sdnotify
