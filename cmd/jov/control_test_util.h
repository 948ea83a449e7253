// The process tests' own control connections to the server they started,
// for what no command shows: a key sent as the app sends it, a block's
// method called by its owner.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/apiclient/client.h"
#include "sdk/apiclient/control.h"
#include "sdk/apiclient/http.h"

namespace jovproc {

// A client of the server on the Unix socket sock.
inline std::unique_ptr<sdk::apiclient::Client> client(const std::string& sock) {
  sdk::apiclient::Config cfg;
  cfg.HTTPClient = sdk::apiclient::UnixSocketHTTPClient(sock);
  auto c = sdk::apiclient::NewConfig(cfg);
  EXPECT_TRUE(c.has_value());
  return c ? std::make_unique<sdk::apiclient::Client>(std::move(*c)) : nullptr;
}

// A control connection to the server on sock; null when it cannot be had.
inline std::shared_ptr<sdk::apiclient::ControlClient> control(const std::string& sock,
                                                              std::vector<sdk::apiclient::ControlOption> opts = {}) {
  auto c = client(sock);
  if (!c) return nullptr;
  auto conn = c->Control({}, std::move(opts));
  EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().message());
  return conn ? *conn : nullptr;
}

// method with args over c; its result, empty (and the test failed) on an error.
inline std::string call(sdk::apiclient::ControlClient& c, std::string_view method, std::string_view args) {
  auto out = c.InvokeRaw({}, method, args);
  EXPECT_TRUE(out.has_value()) << method << " " << args << ": " << (out ? "" : out.error().message());
  return out ? *out : "";
}

}  // namespace jovproc
