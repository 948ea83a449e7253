// The Unix-socket endpoint: opening its socket (fresh or handed over by the
// service manager) and telling who connects by the kernel's credentials.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>

#include "base/error.h"
#include "base/log.h"
#include "base/sync/context.h"
#include "internal/sdlisten/socket.h"
#include "internal/server/lifecycle/config.h"
#include "internal/server/lifecycle/endpoint.h"
#include "internal/unixsocket/unixsocket.h"

namespace internal::server::lifecycle {

// How long a server already at the path has to answer before its socket
// counts as stale.
inline constexpr std::chrono::milliseconds kStaleSocketProbe{250};
// The send buffer of every accepted Unix connection.
inline constexpr int kUnixSendBuffer = 4 << 20;

// Listens on endpoint's socket path with permission bits mode. A stale
// socket there is replaced; a live server, or a file that is no socket,
// is left alone and refused.
base::Result<std::unique_ptr<NetListener>> ListenUnix(const base::Context& ctx, mode_t mode, const Endpoint& endpoint);

// Serves a Unix socket a service manager passed in; its file keeps its mode
// and stays when the listener closes. *st receives the socket file's
// status when st is not null.
base::Result<std::unique_ptr<NetListener>> ListenUnixInherited(const base::Context& ctx, const base::Logger& logger,
                                                               mode_t mode, const Endpoint& endpoint,
                                                               const sdlisten::Socket& socket,
                                                               struct stat* st = nullptr);

// What a client is told when the server has no descriptor left to take
// its connection: "the server has run out of file descriptors (N open,
// limit M)".
std::string outOfDescriptorsText(const unixsocket::Listener::Exhausted& why);
// Has l answer that, as an HTTP 503 with a JSON error, to the connections
// it cannot take for want of a descriptor.
void refuseAtLimit(unixsocket::Listener& l);

// The listener of a Unix-socket endpoint.
class unixListener final : public InheritedListener {
 public:
  unixListener(::internal::server::lifecycle::Endpoint endpoint, mode_t mode);

  base::Context Accept(const base::Context& conn_ctx, const base::Fd& conn) override;
  sdk::apitypes::ServerListenerAdmission Admission() const override;
  ::internal::server::lifecycle::Endpoint Endpoint() const override { return endpoint_; }
  base::Result<identity::Principal> Identify(const Request& r) const override;
  base::Result<std::unique_ptr<NetListener>> Listen(const base::Context& ctx, const base::Logger& logger) override;
  base::Result<std::unique_ptr<NetListener>> ListenInherited(const base::Context& ctx, const base::Logger& logger,
                                                             const sdlisten::Socket& socket) override;
  sdk::apitypes::PrincipalTransport Transport() const override;

  // For tests: the socket file's owner and mode that peers are judged by.
  void setSocketFile(uid_t uid, gid_t gid, mode_t mode) {
    file_uid_ = uid;
    file_gid_ = gid;
    file_mode_ = mode;
  }

 private:
  ::internal::server::lifecycle::Endpoint endpoint_;
  mode_t mode_;
  // The socket file as Listen made or found it; written before the first
  // Accept, read only afterwards.
  uid_t file_uid_;
  gid_t file_gid_;
  mode_t file_mode_;
};

}  // namespace internal::server::lifecycle
