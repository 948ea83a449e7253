// The environment of a server a client starts in the background: the
// allow-listed part of the client's environment, then the user's --env
// entries.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace internal::server::lifecycle {

using EnvList = std::vector<std::string>;

// Freed blocks of up to this size stay in a server thread's cache (the
// rest go back to the shared heap): most of a server's allocations, whose
// reuse the cache speeds up. The server sets it for itself as it starts,
// and a client that starts one hands it over.
inline constexpr size_t kServerThreadCacheBytes = 128;

// Checks --env entries: each needs a name and no NUL byte.
base::Error ValidateEnv(const EnvList& entries);
// The distinct names of entries in first-seen order, compared exactly.
std::vector<std::string> EnvNames(const EnvList& entries);

bool allowedEnvKey(std::string_view name);
// The allow-listed entries of env, less the variables that would change how
// the started server runs (readiness, rights, test timers).
EnvList allowedEnv(const EnvList& env);
// Applies --env additions to base: NAME=VALUE sets, a bare NAME copies the
// value from source when it has one.
base::Result<EnvList> addEnv(const EnvList& base, const EnvList& source, const EnvList& additions);
// Every entry not named name (exactly), then name=value.
EnvList setEnv(const EnvList& entries, std::string_view name, std::string_view value);
// Replaces the first entry of key (exactly) or appends one; an absent env
// starts from the process's environment.
EnvList appendOrReplaceEnv(const std::optional<EnvList>& env, std::string_view key, std::string_view value);

}  // namespace internal::server::lifecycle
