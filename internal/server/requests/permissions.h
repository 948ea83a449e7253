// The platform backends of the permission methods
// (server.apple.grant_file_access, server.apple.privacy_status). On macOS
// they redeem sandbox extension tokens and read privacy decisions; this
// build has neither, so file access can only find a file readable or deny
// it, and the privacy status is always empty.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/sync/context.h"
#include "sdk/apitypes/enums.h"

namespace internal::server {

// How the server checks and gains read access to a path a client names.
struct fileAccessBackend {
  // Nothing when the server can open the path for reading.
  std::function<base::Error(const std::string& path)> canRead;
  // Redeems a sandbox extension token for this process.
  std::function<base::Error(const std::string& token)> consume;
};

// How the server reads the privacy decisions that apply to it.
struct privacyBackend {
  bool supported = false;
  // Platform service identifier to the decision found for it.
  std::function<base::Result<std::map<std::string, sdk::apitypes::PrivacyStatus>>(
      const base::Context& ctx, const std::vector<std::string>& services)>
      preflight;
  // The executable the platform holds responsible for the server process.
  std::function<base::Result<std::string>()> responsiblePath;
};

// The platform's defaults: canRead and consume of sandboxext; privacy
// decisions unsupported.
fileAccessBackend defaultFileAccessBackend();
privacyBackend defaultPrivacyBackend();

// The most files one server.apple.grant_file_access call may name.
inline constexpr int kMaxFileAccessFiles = 256;

}  // namespace internal::server
