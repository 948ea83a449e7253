/*
 * Finds hosts by label, ignoring case, and turns a server text into a connection. The free
 * functions read the known hosts anew on each call, while HostLookup keeps them between calls.
 * FindHost and NamesHost stop at the known hosts; ConnectServer and HostLookup can go on to
 * ListHosts, which is asked later because it may contact a remote home or start a server. Changes
 * the home refused during such a listing are logged on the way.
 */
#include "internal/home/lookup.h"

#include "base/logctx.h"
#include "base/text/casefold.h"
#include "internal/home/dial.h"

namespace internal::home {

namespace lc = ::internal::server::lifecycle;

namespace {

// The pointer leads into hosts, so it holds only until that vector changes. Of two hosts with
// equal labels the earlier wins.
const Host* firstWithLabel(const std::vector<Host>& hosts, std::string_view label) {
  for (const Host& h : hosts) {
    if (base::EqualFold(h.Record.Label, label)) return &h;
  }
  return nullptr;
}

}  // namespace

void logRefusals(const base::Context& ctx, const Delivery& delivery) {
  if (delivery.Refused.empty()) return;
  const base::Logger log = base::LoggerFrom(ctx);
  for (const Refusal& r : delivery.Refused) {
    log.Warn(r.Removal ? "the home refused a held removal of a host, which is dropped"
                       : "the home refused a held change of a host, which is dropped",
             {"host", r.Label.empty() ? r.ID.String() : r.Label}, {"id", r.ID.String()}, {"reason", r.Message});
  }
}

base::Result<HostList> KnownHosts(const base::Context& ctx, const HostsConfig& cfg) {
  JOV_ASSIGN_OR_RETURN(Record record, Resolve(cfg.Connect.Environment));
  // Autostart is turned off in a copy, so the caller's cfg still allows a start in a later
  // ListHosts.
  HostsConfig quiet = cfg;
  quiet.Connect.Autostart = false;
  device d(quiet);
  d.list.Home = record;
  if (record.IsThisMachine()) {
    auto [step, release] = d.stepContext(ctx);
    auto conn = connectThisMachine(step, quiet.Connect, record);
    release();
    if (!conn) {
      // Only an unreachable server counts as an empty list; other errors go to the caller.
      if (base::As<UnreachableError>(conn.error()) == nullptr) return base::Unexpected(conn.error());
      HostList none;
      none.Home = record;
      return none;
    }
    // The endpoint is read before the connection is moved into d.home.
    d.list.HomeEndpoint = conn->Endpoint.String();
    d.home = std::move(*conn);
    d.list.Reached = true;
  }
  if (base::Error err = d.build(ctx)) return base::Unexpected(err);
  HostList out = std::move(d.list);
  d.close();
  return out;
}

base::Result<std::pair<Host, bool>> FindHost(const base::Context& ctx, const HostsConfig& cfg,
                                             std::string_view label) {
  JOV_ASSIGN_OR_RETURN(HostList list, KnownHosts(ctx, cfg));
  if (const Host* h = firstWithLabel(list.Hosts, label)) return std::pair<Host, bool>{*h, true};
  return std::pair<Host, bool>{Host{}, false};
}

// A failed reading also gives false here; HostLookup::Names reports it as an error.
bool NamesHost(const base::Context& ctx, const HostsConfig& cfg, std::string_view text) {
  if (!LabelShaped(text)) return false;
  auto found = FindHost(ctx, cfg, text);
  return found && found->second;
}

base::Result<lc::Connection> ConnectServer(const base::Context& ctx, const HostsConfig& cfg,
                                           std::string_view server) {
  if (!LabelShaped(server)) return connectEndpointText(ctx, cfg.Connect, server);
  auto found = FindHost(ctx, cfg, server);
  if (!found) return base::Unexpected(base::MakeError<LookupError>(std::string(server), found.error()));
  // Once a known host matches, its connection result is final: the text is not tried as an
  // endpoint.
  if (found->second) return ConnectHost(ctx, cfg.Connect, found->first);
  // A bare host name is an endpoint too; the home's full list is asked
  // only when that fails, since it may take a connection to another machine.
  auto conn = connectEndpointText(ctx, cfg.Connect, server);
  if (conn) return conn;
  if (auto list = ListHosts(ctx, cfg)) {
    logRefusals(ctx, list->Delivery);
    if (const Host* h = firstWithLabel(list->Hosts, server)) return ConnectHost(ctx, cfg.Connect, *h);
  }
  // The endpoint's own error is returned, even when the listing failed too.
  return conn;
}

// ---------------------------------------------------------------- HostLookup

base::Error HostLookup::readKnown(const base::Context& ctx) {
  if (read) return {};
  auto list = KnownHosts(ctx, cfg);
  if (!list) return list.error();
  hosts = std::move(list->Hosts);
  // Set only after a success, so a failed reading is tried again on the next call.
  read = true;
  missingCopy = !list->Home.IsThisMachine() && list->CopyTime.IsZero();
  return {};
}

bool HostLookup::readFull(const base::Context& ctx) {
  // Set before asking, so a failed listing also uses up the single try.
  listed = true;
  auto list = ListHosts(ctx, cfg);
  if (!list) {
    listErr = list.error();
    return false;
  }
  logRefusals(ctx, list->Delivery);
  // The full list replaces the known hosts; after a failure they stay as they were.
  hosts = std::move(list->Hosts);
  return true;
}

const Host* HostLookup::search(std::string_view label) const { return firstWithLabel(hosts, label); }

base::Result<std::vector<std::string>> HostLookup::Labels(const base::Context& ctx) {
  if (base::Error err = readKnown(ctx)) return base::Unexpected(err);
  // The result is dropped because hosts still holds the known ones when the home cannot answer.
  if (missingCopy && !listed) (void)readFull(ctx);
  std::vector<std::string> out;
  out.reserve(hosts.size());
  for (const Host& h : hosts) out.push_back(h.Record.Label);
  return out;
}

base::Result<Host> HostLookup::Find(const base::Context& ctx, std::string_view label) {
  if (!LabelShaped(label)) return base::Unexpected(base::MakeError<UnknownHostError>(std::string(label)));
  if (base::Error err = readKnown(ctx)) {
    return base::Unexpected(base::MakeError<LookupError>(std::string(label), err));
  }
  if (const Host* h = search(label)) return *h;
  if (!listed && readFull(ctx)) {
    if (const Host* h = search(label)) return *h;
  }
  return base::Unexpected(base::MakeError<UnknownHostError>(std::string(label)));
}

base::Result<bool> HostLookup::Names(const base::Context& ctx, std::string_view text) {
  if (!LabelShaped(text)) return false;
  if (base::Error err = readKnown(ctx)) {
    return base::Unexpected(base::MakeError<LookupError>(std::string(text), err));
  }
  if (search(text) != nullptr) return true;
  if (!listed && readFull(ctx)) return search(text) != nullptr;
  // Reached when the listing failed just now or in an earlier call, whose error was kept.
  if (listErr) return base::Unexpected(base::MakeError<LookupError>(std::string(text), listErr));
  return false;
}

}  // namespace internal::home
