// The insides of the JSON hook format, for the package and its tests.
//
// A hook file is an object whose "hooks" member maps event names to arrays
// of groups ({"matcher": ..., "hooks": [handler, ...]}). Every edit is an
// RFC 6902 patch of the parsed file, so the user's other members, their
// order and their comments survive it.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agentharness/harness.h"

namespace internal::agentharness {

struct jsonHandler {
  bool valid = false;
  std::string typ;
  std::string command;
  std::chrono::nanoseconds timeout{0};
  std::string status;
  std::optional<std::vector<std::string>> args;
  std::string line;  // command, then the args joined by spaces
};

struct jsonGroup {
  bool valid = false;
  std::string matcher;
  bool hasMatcher = false;
  std::vector<jsonHandler> handlers;
};

struct jsonHooksModel {
  bool present = false;  // "hooks" is there and not null
  size_t keys = 0;       // members of "hooks", null ones included
  std::map<std::string, std::vector<jsonGroup>, std::less<>> events;
};

// Whether an entry read back is the hook as Jov would write it. The status
// message is not compared: agents show it, they do not key anything on it.
bool matches(const HookEntry& entry, const Hook& hook);
// Whether every handler of the group is Jov's (a group without handlers is).
bool ownedBy(const jsonGroup& group, std::string_view marker);
// A member name as one JSON Pointer token: "~" as "~0", "/" as "~1".
std::string escapePointer(std::string_view name);
// The timeout as written: whole seconds, a part of a second counting as one.
int64_t timeoutSeconds(std::chrono::nanoseconds timeout);

}  // namespace internal::agentharness
