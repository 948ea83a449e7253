// Finding a host by its label: among the hosts this device knows without
// reaching a remote home (its local copy, and this machine's own server),
// and, when that finds nothing, in the home's full list.
//
//   JOV_ASSIGN_OR_RETURN(auto found, home::FindHost(ctx, cfg, "studio"));
//   home::HostLookup lookup(cfg);              // one per script run
//   JOV_ASSIGN_OR_RETURN(home::Host h, lookup.Find(ctx, "studio"));
//   JOV_ASSIGN_OR_RETURN(bool isHost, lookup.Names(ctx, "studio"));
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/sync/context.h"
#include "internal/home/home.h"
#include "internal/home/hostlist.h"

namespace internal::home {

// The hosts this device knows: a remote home is never contacted and no
// server is started; this machine's server not running is an empty list.
base::Result<HostList> KnownHosts(const base::Context& ctx, const HostsConfig& cfg);
// The first known host whose label equals label ignoring case; false when
// none does.
base::Result<std::pair<Host, bool>> FindHost(const base::Context& ctx, const HostsConfig& cfg,
                                             std::string_view label);

// A series of lookups that reads the known hosts once and asks the home for
// its full list at most once.
class HostLookup {
 public:
  explicit HostLookup(HostsConfig cfg) : cfg(std::move(cfg)) {}

  // The labels in list order.
  base::Result<std::vector<std::string>> Labels(const base::Context& ctx);
  // An UnknownHostError when no host has the label.
  base::Result<Host> Find(const base::Context& ctx, std::string_view label);
  // Whether text is the label of a host. The hosts known without the home
  // are asked first, then the home's full list, which may start this
  // machine's server as cfg allows: its hosts live there. False for a text
  // that is not label-shaped and for a label that no host has; a
  // LookupError when the hosts could not be read, since "no host" could
  // then be wrong.
  base::Result<bool> Names(const base::Context& ctx, std::string_view text);

 private:
  base::Error readKnown(const base::Context& ctx);
  bool readFull(const base::Context& ctx);
  const Host* search(std::string_view label) const;

  HostsConfig cfg;
  std::vector<Host> hosts;
  bool read = false;
  bool listed = false;
  // Why the full list could not be read.
  base::Error listErr;
  // The home is remote and no copy of its list was found.
  bool missingCopy = false;
};

// Logs each held change that the home refused, at warn level.
void logRefusals(const base::Context& ctx, const Delivery& delivery);

}  // namespace internal::home
