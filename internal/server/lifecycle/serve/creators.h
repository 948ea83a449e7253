// The block creators a server offers: the plug-ins' creators, completed
// with the built-in terminal, onboarding, tunnel and file-system creators
// for every name no plug-in took.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/log.h"
#include "base/sync/signal.h"
#include "internal/testtimers/testtimers.h"
#include "sdk/block/block.h"

namespace internal::server::lifecycle {

inline constexpr const char* kTerminalCreator = "com.brindlewharf.terminal";
inline constexpr const char* kOnboardingCreator = "com.brindlewharf.onboarding";
inline constexpr const char* kTunnelCreator = "com.brindlewharf.tunnel";
inline constexpr const char* kFSCreator = "com.brindlewharf.fs";

struct BlockCreatorOptions {
  std::string HostID;
  std::string StateDir;
  std::string UploadDir;
  std::string JournalDir;
  bool NoFS = false;
  std::any Cgroups;
  testtimers::Settings TestTimers;
  std::function<bool()> SavesSessions;
  // The server's live program-resume rule set, a
  // std::shared_ptr<programresume::resumerules::Current>.
  std::any ResumeRules;
  std::any AgentSockets;
  base::SignalView Stopping;
  base::Logger Logger;
  // Filled by BlockCreators for the terminal creator: the running executable.
  std::string JovExecutable;
};

using CreatorMap = std::map<std::string, std::shared_ptr<sdk::block::Creator>>;
using BuiltinCreatorMaker = std::function<std::shared_ptr<sdk::block::Creator>(const BlockCreatorOptions&)>;

// The makers of the built-in creators by name, filled by their blocks.
void RegisterBuiltinCreator(const std::string& name, BuiltinCreatorMaker maker);

// A new map: every plug-in creator, then each built-in whose name no
// plug-in took (the file-system one not with NoFS), wrapped with HostID.
CreatorMap BlockCreators(const CreatorMap& plugins, BlockCreatorOptions opts);

}  // namespace internal::server::lifecycle
