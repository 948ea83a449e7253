/*
 * Starts block plug-in programs, asks each one over its control client which block creators it
 * offers, and merges the answers into one Set. Load starts the programs through a process set that
 * calls bind for them, waits until the set is ready, and then sorts the results. A discovered
 * plug-in that failed by then is skipped and listed in Failed, while a configured one fails the
 * whole Load. Load also fills the list of closers in the shared state, which Set::Close takes and
 * runs from last to first.
 */
#include "internal/blockplugin/blockplugin.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <set>

#include "base/exec/exec.h"
#include "base/fs/home.h"
#include "base/fs/path.h"
#include "base/sync/task.h"
#include "base/text/format.h"
#include "internal/blockplugin/reload.h"
#include "sdk/blockexec/processset.h"
#include "sdk/blockremote/remote.h"

namespace internal::blockplugin {
namespace {

using base::Errorf;
using base::Field;

// Both limits are atomic nanosecond counts, so the setters in detail can change them while another
// thread is in Load.
std::atomic<int64_t> g_startTimeout{std::chrono::nanoseconds(std::chrono::seconds(60)).count()};
std::atomic<int64_t> g_bindTimeout{std::chrono::nanoseconds(std::chrono::seconds(60)).count()};

std::chrono::nanoseconds startTimeout() { return std::chrono::nanoseconds(g_startTimeout.load()); }
std::chrono::nanoseconds bindTimeout() { return std::chrono::nanoseconds(g_bindTimeout.load()); }

using pluginSet = blockexec::ProcessSet<std::shared_ptr<loadedPlugin>>;

// Turns a started process into a loadedPlugin. It gets the control client, builds the remote on
// it, discovers the creators, and returns all this with a function that closes the two
// connections. A nested process that cannot be adopted is no bind error: the reason is kept in
// nestedRefused, and Load logs it once the plug-in is ready.
base::Result<blockexec::Bound<std::shared_ptr<loadedPlugin>>> bind(const base::Context& ctx,
                                                                   const std::shared_ptr<blockexec::Process>& proc) {
  auto [bctx, release] = base::WithTimeout(ctx, bindTimeout());
  auto loaded = std::make_shared<loadedPlugin>();
  // Taken at once, while the program that reported the pid is surely alive.
  if (auto nested = adoptNestedProcess(*proc)) {
    loaded->initialNested = *nested;
  } else {
    loaded->nestedRefused = nested.error();
  }
  auto control = proc->ControlClient(bctx);
  if (!control) {
    release();
    return base::Unexpected(control.error());
  }
  std::shared_ptr<blockremote::Client> remote = blockremote::NewClient(*control);
  auto found = blockremote::Discover(bctx, remote);
  release();
  if (!found) {
    // The remote is built on the control client, so it is closed first, here and in the close
    // function below.
    remote->Close();
    (*control)->CloseNow();
    return base::Unexpected(found.error());
  }
  loaded->proc = proc;
  // At the start the current and the initial fields name the same processes. Load's ready message
  // and its nested closer read the initial ones.
  loaded->nested = loaded->initialNested;
  loaded->initialProc = proc;
  loaded->control = *control;
  loaded->remote = remote;
  for (auto& [name, creator] : found->Creators) loaded->creators[name] = creator;
  loaded->problems = std::move(found->Problems);
  // Captures the two connections and not loaded, so keeping this function does not keep the
  // loadedPlugin alive.
  std::function<base::Error()> close = [remote, control = *control]() -> base::Error {
    remote->Close();
    control->CloseNow();
    return {};
  };
  return blockexec::Bound<std::shared_ptr<loadedPlugin>>{.value = std::move(loaded), .close = std::move(close)};
}

// Starts two background tasks that only log. Each takes its pointer now, so it follows the control
// or process that was current at this call even if p gets another one later.
void watch(const std::shared_ptr<loadedPlugin>& p, const base::Logger& logger) {
  p->remote->SetLogger(logger);
  base::Go("block plugin control watch", [control = p->currentControl(), logger] {
    if (!control) return;
    control->Done().Wait();
    auto status = control->Status();
    // A missing status, a status without an error and a cancellation all end the task quietly.
    if (!status || !status->Err || base::Is(status->Err, base::ErrCanceled)) return;
    logger.Warn("block plugin control closed", base::Err(status->Err));
  });
  base::Go("block plugin exit watch", [proc = p->currentProcess(), logger] {
    if (!proc) return;
    if (base::Error err = proc->Wait()) logger.Warn("block plugin process exited", base::Err(err));
  });
}

}  // namespace

// Known only inside this source file. Load alone writes creators and failed, so the getters read
// them without the lock.
struct Set::state {
  CreatorMap creators;
  std::vector<Plugin> failed;
  std::mutex mu;  // guards closers
  std::vector<std::function<base::Error()>> closers;
};

namespace detail {
void SetStartTimeout(std::chrono::nanoseconds d) { g_startTimeout.store(d.count()); }
void SetBindTimeout(std::chrono::nanoseconds d) { g_bindTimeout.store(d.count()); }
}  // namespace detail

// Follows the XDG base directory convention: the user's data directory first, then the system
// ones. A variable that is set but empty counts as unset and gets the default.
std::vector<std::string> DefaultDirs() {
  std::vector<std::string> bases;
  if (const char* home = std::getenv("XDG_DATA_HOME"); home && *home) {
    bases.emplace_back(home);
  } else if (auto dir = base::UserHomeDir()) {
    bases.push_back(base::JoinPath(*dir, ".local/share"));
  }
  const char* sys = std::getenv("XDG_DATA_DIRS");
  const std::string list = sys && *sys ? sys : "/usr/local/share:/usr/share";
  size_t at = 0;
  // Empty entries are dropped, so "/a::/b" gives /a and /b. The last entry has no colon after it,
  // so end becomes list.size() and at moves one past it, which stops the loop.
  while (at <= list.size()) {
    size_t end = list.find(':', at);
    if (end == std::string::npos) end = list.size();
    if (end > at) bases.push_back(list.substr(at, end - at));
    at = end + 1;
  }
  std::vector<std::string> out;
  for (const auto& b : bases) out.push_back(base::JoinPath(b, "jov/blocks"));
  return out;
}

const CreatorMap& Set::Creators() const {
  // Creators returns a reference, so a Set without state needs an empty map that outlives the
  // call.
  static const CreatorMap kNone;
  return s_ ? s_->creators : kNone;
}

std::vector<Plugin> Set::Failed() const { return s_ ? s_->failed : std::vector<Plugin>{}; }

base::Error Set::Close() const {
  if (!s_) return {};
  std::vector<std::function<base::Error()>> closers;
  {
    std::lock_guard lock(s_->mu);
    // Taking the list out under the lock means a second Close, even one at the same moment, finds
    // nothing to run. The closers themselves then run without the lock.
    closers.swap(s_->closers);
  }
  std::vector<base::Error> errs;
  // Each error is collected, so one returned by a closer does not keep the others from running.
  for (auto it = closers.rbegin(); it != closers.rend(); ++it) errs.push_back((*it)());
  return base::Join(errs);
}

base::Result<Set> Load(const base::Context& ctx, const base::Logger& logger, Config cfg) {
  auto st = std::make_shared<Set::state>();
  Set set(st);

  // 1, 2: the discovered plug-ins first, then the configured ones.
  JOV_ASSIGN_OR_RETURN(blockexec::Discovered found, blockexec::DiscoverDir(cfg.Dirs));
  for (const auto& skipped : found.Skipped) {
    logger.Warn("skipping block plugin that other accounts can change", Field("plugin", skipped.Path),
                Field("reason", skipped.Reason));
  }
  std::vector<Plugin> plugins;
  for (auto& path : found.Paths) plugins.push_back(Plugin{.Path = std::move(path), .Args = {}, .ReloadDirs = {}});
  // Indexes below this are discovered and the rest configured: with 2 found and 1 configured,
  // index 2 is the configured one. cmds and ids use the same indexes, so the order of plugins must
  // not change from here on.
  const size_t discovered = plugins.size();
  for (auto& p : cfg.Plugins) plugins.push_back(std::move(p));
  // Having nothing to start is no error; the Set is empty and its Close has nothing to run.
  if (plugins.empty()) return set;
  auto configured = [discovered](size_t i) { return i >= discovered; };
  auto pluginLogger = [&](size_t i) {
    return logger.With({Field("plugin", plugins[i].Path), Field("plugin_index", i)});
  };

  // 3: every command is made before any program starts.
  std::vector<std::shared_ptr<base::Cmd>> cmds;
  for (size_t i = 0; i < plugins.size(); ++i) {
    pluginLogger(i).Info("starting block plugin", Field("arg_count", plugins[i].Args.size()));
    // No program is running yet, so this return has nothing to stop.
    if (plugins[i].Path.empty()) return base::Unexpected(Errorf("block plugin {} path is required", i));
    cmds.push_back(std::make_shared<base::Cmd>(base::Command(plugins[i].Path, plugins[i].Args)));
  }

  // 4, 5: one window for every start and bind; the programs outlive it.
  auto [wctx, release] = base::WithTimeout(ctx, startTimeout());
  pluginSet procs = blockexec::NewBound<std::shared_ptr<loadedPlugin>>(bind);
  std::vector<blockexec::ProcessID> ids;
  for (size_t i = 0; i < plugins.size(); ++i) {
    auto id = procs.Add(wctx, cmds[i], {blockexec::WithPIDValidation(false)});
    if (!id) {
      // A failure from Add itself ends Load for discovered and configured plug-ins alike, and the
      // programs already added are closed.
      release();
      (void)procs.Close();
      return base::Unexpected(Errorf("starting block plugin {}: {}", base::Quote(plugins[i].Path), id.error()));
    }
    ids.push_back(*id);
  }
  procs.Ready().Wait();
  release();

  // 6, 7.
  std::vector<size_t> loadedAt;
  std::vector<base::Error> configuredErrs;
  for (size_t i = 0; i < plugins.size(); ++i) {
    base::Error err = procs.ProcessErr(ids[i]);
    if (!err) {
      loadedAt.push_back(i);
      continue;
    }
    if (configured(i)) {
      // Collected rather than returned at once, so the final error names each configured plug-in
      // that failed.
      configuredErrs.push_back(Errorf("starting block plugin {}: {}", base::Quote(plugins[i].Path), err));
      continue;
    }
    pluginLogger(i).Warn("skipping discovered block plugin that failed to start", base::Err(err));
    st->failed.push_back(plugins[i]);
    // Takes the failed program out of the set now; trouble in stopping it is logged and does not
    // fail Load.
    if (base::Error rerr = procs.Remove(ids[i])) {
      logger.Warn("stopping skipped block plugin", Field("plugin", plugins[i].Path), base::Err(rerr));
    }
  }
  if (!configuredErrs.empty()) {
    (void)procs.Close();
    return base::Unexpected(Errorf("starting block plugins: {}", base::Join(configuredErrs)));
  }

  // 8: run last first at Close, so the nested processes go before their
  // wrappers are stopped. Within each step the plug-ins stop at the same
  // time, each with its own grace, so a server with many plug-ins stops
  // about as fast as one with a single one.
  std::vector<std::pair<size_t, std::shared_ptr<loadedPlugin>>> loaded;
  for (size_t i : loadedAt) {
    // The index travels with the value, because the log fields and configured() need it after the
    // failed ones have dropped out.
    if (auto v = procs.Value(ids[i]); v && *v) loaded.emplace_back(i, *v);
  }
  // loaded is captured by copy, so the closers keep the plug-ins alive after Load returns. stop is
  // a plain function pointer, so the lambdas passed in below cannot capture anything.
  auto eachTogether = [loaded](base::Error (*stop)(loadedPlugin&)) {
    return [loaded, stop] {
      std::vector<std::function<base::Error()>> stops;
      for (const auto& [i, p] : loaded) stops.push_back([p, stop] { return stop(*p); });
      return blockexec::CloseTogether(std::move(stops));
    };
  };
  // Added first so that it runs last. From here on an error return calls set.Close(), which
  // reaches procs through this closer.
  st->closers.push_back([procs] { return procs.Close(); });
  st->closers.push_back(
      eachTogether([](loadedPlugin& p) { return closeNestedAdvertisedProcess(p.initialNested.get()); }));
  if (cfg.Reload) {
    // First at Close: a replacement and its control go before the first
    // processes, and no reload can start one once this has run.
    st->closers.push_back(eachTogether([](loadedPlugin& p) { return p.closeReloaded(); }));
  }

  // 9.
  for (auto& [i, p] : loaded) {
    const base::Logger log = pluginLogger(i);
    const ::sdk::blockcmd::ConnectionInfo info = p->initialProc->ConnectionInfo();
    log.Info("block plugin ready", Field("pid", info.PID), Field("network", info.Network), Field("addr", info.Addr),
             Field("base_url", info.BaseURL), Field("sdk_version", info.SDKVersion),
             Field("features", joinNames(info.Features)));
    for (const auto& problem : p->problems) {
      log.Warn("block plugin advertised something this Jov cannot use", base::Err(problem));
    }
    if (p->nestedRefused) {
      log.Warn(kNestedRefusedWarning, Field("pid", info.PID), base::Err(p->nestedRefused));
    }
    watch(p, log);
    // Wrapped before the reload watcher exists, which reads the map.
    if (!cfg.HostID.empty()) {
      for (auto& [name, creator] : p->creators) creator = ::sdk::block::CreatorWithHostID(creator, cfg.HostID);
    }
    // Takes ctx, not wctx, because the start window was already released above.
    if (cfg.Reload) watchReload(ctx, p, log, plugins[i]);
  }

  // 10: configured plug-ins first, then the discovered ones, each by index.
  auto logLoaded = [&](size_t i, const loadedPlugin& p) {
    std::vector<std::string> names;
    for (const auto& [name, c] : p.creators) names.push_back(name);  // the map is sorted
    pluginLogger(i).Info("block plugin loaded", Field("creator_count", names.size()),
                         Field("creators", joinNames(names)));
  };
  for (auto& [i, p] : loaded) {
    if (!configured(i)) continue;
    for (const auto& [name, creator] : p->creators) {
      // Two configured plug-ins with the same creator name have no order of preference, so Load
      // stops everything and fails.
      if (!st->creators.emplace(name, creator).second) {
        (void)set.Close();
        return base::Unexpected(Errorf("duplicate block creator {} from configured plugins", base::Quote(name)));
      }
    }
    logLoaded(i, *p);
  }
  for (auto& [i, p] : loaded) {
    if (configured(i)) continue;
    for (const auto& [name, creator] : p->creators) {
      // emplace leaves an existing entry alone. Configured names are already in the map and so
      // win, and between two discovered plug-ins the lower index wins.
      if (!st->creators.emplace(name, creator).second) {
        pluginLogger(i).Warn("skipping creator from discovered block plugin: name already taken",
                             Field("creator", name));
      }
    }
    // The logged list is what the plug-in offers, so it includes names that were skipped just
    // above.
    logLoaded(i, *p);
  }

  // 11.
  if (plugins.size() > discovered && st->creators.empty()) {
    (void)set.Close();
    // Reached only when at least one plug-in is configured; with discovered ones alone, an empty
    // Set is returned as a success.
    return base::Unexpected(base::New("no block creators discovered from configured plugins"));
  }
  return set;
}

}  // namespace internal::blockplugin
