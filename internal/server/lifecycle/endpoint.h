// Endpoints: where a server is, or where it listens.
//
// Every endpoint prints as one canonical text, and the SHA-256 of that text
// names its runtime and state directories, so two ways of writing one server
// share them.
//
//   JOV_ASSIGN_OR_RETURN(auto ep, lifecycle::ParseEndpoint(text));
//   JOV_ASSIGN_OR_RETURN(base::Fd conn, ep.Dial(ctx));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs/fd.h"
#include "sdk/apiclient/client.h"
#include "sdk/apiclient/errors.h"

namespace internal::server::lifecycle {

// An operation that needs a Unix-socket or named-pipe endpoint got another kind.
inline constexpr base::Sentinel ErrNeedLocalEndpoint{"operation requires a local Unix server endpoint"};

// The longest socket path a Unix socket address holds (sun_path less its NUL).
inline constexpr size_t kMaxUnixSocketPath = 107;

enum class endpointKind : uint8_t {
  kNone = 0,
  kUnix,
  kHTTP,
  kTCP,
  kTailnet,
  kTailnetServe,
  kLoginServer,
  kNamedPipe,
  kSSH,
};

class Endpoint {
 public:
  Endpoint() = default;

  // The canonical text; empty for the zero value.
  std::string String() const;
  // "unix", "named-pipe", "ssh" or "tcp".
  std::string_view Network() const;
  // For "tcp" endpoints, addr split (an IPv6 host without brackets); else empty.
  std::pair<std::string, std::string> HostPort() const;

  const std::string& Address() const { return addr_; }
  const std::string& Account() const { return account_; }
  const std::string& BaseURL() const { return base_url_; }
  const std::string& SSHDestination() const { return ssh_dest_; }
  endpointKind kind() const { return kind_; }

  bool IsUnix() const { return kind_ == endpointKind::kUnix; }
  bool IsNamedPipe() const { return kind_ == endpointKind::kNamedPipe; }
  bool IsTailnet() const { return kind_ == endpointKind::kTailnet; }
  bool IsTailnetServe() const { return kind_ == endpointKind::kTailnetServe; }
  bool IsLoginServer() const { return kind_ == endpointKind::kLoginServer; }
  bool IsSSH() const { return kind_ == endpointKind::kSSH; }
  bool IsLocal() const { return IsUnix() || IsNamedPipe(); }

  // Refuses the listen-only kinds as a server's primary endpoint.
  base::Error ValidatePrimary() const;
  // 64 lower-case hex digits of SHA-256 over String().
  std::string hash() const;

  // The API client configuration that reaches this endpoint. Local and ssh
  // endpoints dial through Dial whatever host the URL names.
  base::Result<sdk::apiclient::Config> Config() const;
  // A raw byte stream to the server.
  base::Result<base::Fd> Dial(const base::Context& ctx) const;
  // The same host at scheme://host:port; kind, account and ssh destination kept.
  Endpoint withSchemePort(std::string_view scheme, std::string_view port) const;

  friend bool operator==(const Endpoint&, const Endpoint&) = default;

 private:
  friend struct EndpointBuilder;
  endpointKind kind_ = endpointKind::kNone;
  std::string addr_;
  std::string scheme_;
  std::string base_url_;
  std::string account_;
  std::string ssh_dest_;
};

// Where a client connects: paths, pipes, unix://, http(s)://, a bare host, ssh://.
base::Result<Endpoint> ParseEndpoint(std::string_view text);
// Where a server listens: also plain TCP host:port and the listen-only kinds.
base::Result<Endpoint> ParseListenEndpoint(std::string_view text);
// ParseEndpoint's error alone.
base::Error CheckHostEndpoint(std::string_view text);

// A login server or proxy answered 502, 503 or 504 for the server behind it.
class GatewayError final : public base::ErrorNode {
 public:
  GatewayError(::internal::server::lifecycle::Endpoint endpoint, sdk::apiclient::ResponseError response, base::Error err)
      : Endpoint(std::move(endpoint)), Response(std::move(response)), Err(std::move(err)) {}
  std::string message() const override;
  std::span<const base::Error> causes() const override { return {&Err, 1}; }

  ::internal::server::lifecycle::Endpoint Endpoint;
  sdk::apiclient::ResponseError Response;
  base::Error Err;
};

// err as a GatewayError when it carries a 502, 503 or 504 response and the
// endpoint is not a server's own Unix socket; else err.
base::Error gatewayError(base::Error err, const Endpoint& endpoint);

// A connected stream socket to the Unix socket at path.
base::Result<base::Fd> dialUnix(std::string_view path);

// Not on Linux: named pipes and the ssh route answer "unsupported operation"
// until they exist here.
base::Result<base::Fd> dialPipe(const base::Context& ctx, std::string_view path);
base::Result<base::Fd> dialSSH(const base::Context& ctx, const Endpoint& endpoint);

}  // namespace internal::server::lifecycle
