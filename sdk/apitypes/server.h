// The records of the server's own methods: server.version, server.stop and
// server.whoami. Same rules as every API record (see client.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/json.h"
#include "base/time.h"
#include "sdk/apitypes/client.h"

namespace sdk::apitypes {

// VersionOutput is what build the server runs.
struct VersionOutput {
  std::string JovVersion;
  std::string Platform;
  std::string Commit;
  std::optional<base::Time> BuiltAt;
  bool Dirty = false;
  int64_t APIRevision = 0;
  int64_t APIMinRevision = 0;

  bool operator==(const VersionOutput&) const = default;

  JOV_JSON_FIELDS(field(&VersionOutput::JovVersion, "jov_version", "The version of Jov the server runs."),
                  field(&VersionOutput::Platform, "platform", "The platform the server was built for."),
                  field(&VersionOutput::Commit, "commit", omitempty,
                        "The commit the server was built from. Left out if unknown."),
                  field(&VersionOutput::BuiltAt, "built_at", omitempty,
                        "When the server was built, as an RFC 3339 timestamp. Left out if unknown."),
                  field(&VersionOutput::Dirty, "dirty", "Whether the build had changes not in the commit."),
                  field(&VersionOutput::APIRevision, "api_revision", omitempty,
                        "The newest API revision the server speaks."),
                  field(&VersionOutput::APIMinRevision, "api_min_revision", omitempty,
                        "The oldest API revision the server speaks."))
};

// ServerStopInput holds the arguments of server.stop.
struct ServerStopInput {
  bool IfIdle = false;

  bool operator==(const ServerStopInput&) const = default;

  JOV_JSON_FIELDS(field(&ServerStopInput::IfIdle, "if_idle", omitempty,
                        "Stop only if no session is open and no other client is connected; otherwise fail with "
                        "conflict and keep running."))
};

// ServerStopOutput is the result of server.stop; it has no members.
struct ServerStopOutput {
  bool operator==(const ServerStopOutput&) const = default;
  JOV_JSON_FIELDS()
};

// ServerWhoamiOutput is how the server sees the caller.
struct ServerWhoamiOutput {
  ::sdk::apitypes::Principal Principal;
  std::string Account;

  bool operator==(const ServerWhoamiOutput&) const = default;

  JOV_JSON_FIELDS(field(&ServerWhoamiOutput::Principal, "principal",
                        "Who you are, as the server identified you when it accepted the connection."),
                  field(&ServerWhoamiOutput::Account, "account", omitempty,
                        "The account the server runs as. Left out if unknown."))
};

}  // namespace sdk::apitypes
