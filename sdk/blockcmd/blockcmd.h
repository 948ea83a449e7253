// The connection record a block plug-in program writes on the descriptor
// named by JOV_BLOCKSERVER_INFO_FD when it has started serving: how the
// workspace server reaches its block server. Shared by the server, which
// reads it, and plug-in programs, which write it.
//
//   blockcmd::ConnectionInfo info{.PID = getpid(), .Network = "unix",
//                                 .Addr = socketPath, .BaseURL = "http://plugin"};
//   auto text = base::json::Marshal(info);
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json/json.h"

namespace sdk::blockcmd {

// The variable that names the record's descriptor in a plug-in's environment.
inline constexpr std::string_view kInfoFDEnv = "JOV_BLOCKSERVER_INFO_FD";

struct ConnectionInfo {
  // The process that serves; 0 when not given. A wrapper that runs the real
  // server as its child reports the child's.
  int64_t PID = 0;
  // "unix", or a network whose name begins with "tcp" (tcp, tcp4, tcp6).
  std::string Network;
  // The socket path for "unix"; present but not dialled for TCP.
  std::string Addr;
  // The block server's API base URL; with "unix" its host is only a name.
  std::string BaseURL;
  std::string SDKVersion;
  std::vector<std::string> Features;

  bool operator==(const ConnectionInfo&) const = default;

  JOV_JSON_FIELDS(field(&ConnectionInfo::PID, "pid", "Process ID of the serving process; 0: not given."),
                  field(&ConnectionInfo::Network, "network", "unix, or a tcp network."),
                  field(&ConnectionInfo::Addr, "addr", "Socket path or listening address."),
                  field(&ConnectionInfo::BaseURL, "base_url", "Base URL of the block server's API."),
                  field(&ConnectionInfo::SDKVersion, "sdk_version", omitempty, "The plug-in's SDK version."),
                  field(&ConnectionInfo::Features, "features", omitempty, "Optional features of the block server."))
};

// The document read from the descriptor: the record's members at the top
// level; members a reader does not know are ignored.
struct ConnectionInfoPayload {
  ConnectionInfo Info;

  JOV_JSON_FIELDS(embed(&ConnectionInfoPayload::Info))
};

}  // namespace sdk::blockcmd
