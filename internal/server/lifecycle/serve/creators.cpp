/*
 * Keeps a process-wide table of creator makers by name and completes a map of plug-in creators
 * from it. RegisterBuiltinCreator fills the table and BlockCreators reads it, both under one lock;
 * a name with no maker, or whose maker returns null, is left out of the result.
 */
#include "internal/server/lifecycle/serve/creators.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>

#include "base/fs/files.h"

namespace internal::server::lifecycle {
namespace {

std::mutex g_mu;
std::map<std::string, BuiltinCreatorMaker>& makers() {
  // Never freed, so the table stays usable while other statics are destroyed at exit.
  static auto* m = new std::map<std::string, BuiltinCreatorMaker>();
  return *m;
}

BuiltinCreatorMaker makerFor(const std::string& name) {
  std::lock_guard lock(g_mu);
  auto it = makers().find(name);
  return it == makers().end() ? nullptr : it->second;
}

}  // namespace

void RegisterBuiltinCreator(const std::string& name, BuiltinCreatorMaker maker) {
  std::lock_guard lock(g_mu);
  makers()[name] = std::move(maker);
}

CreatorMap BlockCreators(const CreatorMap& plugins, BlockCreatorOptions opts) {
  CreatorMap out = plugins;
  auto add = [&](const char* name) {
    if (out.count(name)) return;
    // A copy taken under the lock, so the maker runs unlocked and may itself register one.
    BuiltinCreatorMaker make = makerFor(name);
    if (!make) return;
    auto c = make(opts);
    if (!c) return;
    out[name] = sdk::block::CreatorWithHostID(std::move(c), opts.HostID);
  };
  if (!out.count(kTerminalCreator)) {
    char buf[PATH_MAX];
    // readlink adds no terminator; n alone bounds the path.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n < 0) {
      opts.Logger.Warn("locating Jov executable for terminal PATH",
                       base::Err(base::MakePathError("readlink", "/proc/self/exe", errno)));
      opts.JovExecutable.clear();
    } else {
      opts.JovExecutable.assign(buf, static_cast<size_t>(n));
    }
    add(kTerminalCreator);
  }
  add(kOnboardingCreator);
  add(kTunnelCreator);
  if (!out.count(kFSCreator) && !opts.NoFS) add(kFSCreator);
  return out;
}

}  // namespace internal::server::lifecycle
