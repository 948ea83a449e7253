// What HTTPClient holds, shared by its WebSocket upgrade (http.cpp) and its
// GET (help.cpp). Private to the library; names no Beast or Asio type.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "internal/wsconn/wsconn.h"
#include "sdk/apiclient/http.h"

namespace sdk::apiclient {

struct HTTPClient::Impl {
  DialFunc dial;
  TLSConfig cfg;
  bool local = false;  // see HTTPClient::Local
  // What a secure dial uses, read at the first that needs it (or at
  // PrepareTLS): a plain or Unix-socket client never reads the roots.
  std::once_flag tlsOnce;
  std::shared_ptr<internal::wsconn::TLSClientConfig> tls;  // null when tlsErr is set
  base::Error tlsErr;

  // The TLS configuration, or the error of setting it up.
  base::Result<std::shared_ptr<internal::wsconn::TLSClientConfig>> tlsConfig();
};

inline std::string hostHeader(const URL& u) { return u.Port.empty() ? u.Host : u.Host + ":" + u.Port; }

inline std::string requestTarget(const URL& u) {
  std::string t = u.Path.empty() ? "/" : u.Path;
  if (u.HasQuery) t += "?" + u.Query;
  return t;
}

inline bool secureScheme(const URL& u) { return u.Scheme == "https" || u.Scheme == "wss"; }

}  // namespace sdk::apiclient
