/*
 * Builds the list of hosts a device shows by merging the home's hosts, the changes held on this
 * device and this machine's own hosts. openDevice connects to the home and notes whether it was
 * reached; build then gathers the three sources, and resolveHosts lays them over one another. The
 * device object carries the connections, the cache and the growing list, to which the steps add
 * warnings. Held changes are delivered before the home is listed and read back afterwards, so the
 * merge sees just what is still waiting. Trouble with the saved copy or this machine's server
 * becomes a warning, while an unreadable held file ends the call.
 */
#include "internal/home/hostlist.h"

#include <algorithm>
#include <set>

#include "base/text/casefold.h"
#include "base/text/format.h"
#include "internal/overlay/resolve.h"
#include "internal/server/lifecycle/connect.h"
#include "sdk/apitypes/control.h"

namespace internal::home {

namespace lc = ::internal::server::lifecycle;

namespace {

// Also the name of the local layer, which lets resolveHosts tell from a diagnostic's source which
// server a warning belongs to.
constexpr std::string_view kThisMachine = "this machine";

std::string diagnosticText(const apitypes::ConfigDiagnostic& d) {
  if (d.Source.empty()) return d.Message;
  return d.Source + ": " + d.Message;
}

}  // namespace

std::string_view String(Origin origin) { return origin == OriginThisMachine ? "this_machine" : "home"; }

// Adds the advice for an invalid stored file, which the user can mend by hand; other errors pass
// through unchanged.
base::Error heldError(base::Error err) {
  if (base::Is(err, overlay::ErrInvalidStoredLayerFile)) {
    return base::Errorf("{} (fix or remove the file to change hosts again)", err);
  }
  return err;
}

// A held removal is stored as the input of hosts.remove. Text such as {} decodes without error but
// leaves the id zero, so that is checked separately.
base::Result<apitypes::HostRecordID> heldRemovalID(const base::json::Raw& raw) {
  apitypes::HostsRemoveInput in;
  if (base::Error err = base::json::Unmarshal(raw.text, in)) return base::Unexpected(err);
  if (in.ID.IsZero()) return base::Unexpected(base::New("has no id"));
  return in.ID;
}

// Example: the home has 1 and 2, an edit of 2 and a new 3 are held, and so is the removal of 1.
// The result is the edited 2 with Held false and 3 with Held true. A held item that cannot be read
// fails the whole merge, while decodeHosts skips a bad listed record with a warning.
base::Result<resolvedHosts> resolveHosts(const std::string& homeName, const std::vector<Host>& homeHosts,
                                         const std::vector<Host>& localHosts,
                                         const std::vector<base::json::Raw>& heldRecords,
                                         const std::vector<base::json::Raw>& heldRemovals) {
  using HostLayer = overlay::Layer<hosts::Item, hosts::Removal>;
  auto layer = [](std::string name, overlay::Scope scope, bool silent) {
    HostLayer l;
    l.Name = std::move(name);
    l.Scope = scope;
    l.Origin = overlay::Origin::client;
    l.Silent = silent;
    return l;
  };
  auto item = [](const hosts::Entry& e, std::string_view server) {
    hosts::Item it;
    it.Entry = e;
    it.Server = std::string(server);
    return it;
  };
  std::vector<HostLayer> layers;
  // The code below fills these layers by index: 0 home, 1 held removals, 2 held records, 3 this
  // machine. A change of order here must be matched there.
  layers.push_back(layer("home", overlay::Scope::everywhere, false));
  layers.push_back(layer("held", overlay::Scope::everywhere, true));
  layers.push_back(layer("held", overlay::Scope::everywhere, false));
  layers.push_back(layer(std::string(kThisMachine), overlay::Scope::device, false));

  std::set<apitypes::HostRecordID> homeIDs;
  for (const Host& h : homeHosts) {
    layers[0].Entries.push_back(item(h, homeName));
    homeIDs.insert(h.Record.ID);
  }
  for (size_t i = 0; i < heldRemovals.size(); ++i) {
    auto id = heldRemovalID(heldRemovals[i]);
    if (!id) {
      return base::Unexpected(
          base::Errorf("{}: held removal {}: {}", overlay::ErrInvalidStoredLayerFile, i, id.error()));
    }
    layers[1].Removals.push_back(hosts::Removal{*id});
  }
  std::set<apitypes::HostRecordID> heldIDs;
  for (size_t i = 0; i < heldRecords.size(); ++i) {
    auto e = hosts::DecodeEntry(heldRecords[i].text);
    if (!e) {
      return base::Unexpected(
          base::Errorf("{}: held record {}: {}", overlay::ErrInvalidStoredLayerFile, i, e.error()));
    }
    heldIDs.insert(e->Record.ID);
    // Held records are labelled with the home's name, since that is the server they are waiting
    // for.
    layers[2].Entries.push_back(item(*e, homeName));
  }
  for (const Host& h : localHosts) layers[3].Entries.push_back(item(h, kThisMachine));

  auto res = overlay::Resolve(layers, hosts::Rules{});
  resolvedHosts out;
  out.hosts.reserve(res.Entries.size());
  for (auto& r : res.Entries) {
    Host h;
    // Moves just the Entry part that Host inherits; Origin and Held are worked out below from the
    // scope and the two id sets.
    static_cast<hosts::Entry&>(h) = std::move(r.Value.Entry);
    // Device scope is given to this machine's layer alone, so it is enough to tell the origin.
    h.Origin = r.Scope == overlay::Scope::device ? OriginThisMachine : OriginHome;
    // An edit of a host the home already has is not marked Held; only a host the home lacks is.
    h.Held = heldIDs.contains(h.Record.ID) && !homeIDs.contains(h.Record.ID);
    out.hosts.push_back(std::move(h));
  }
  std::stable_sort(out.hosts.begin(), out.hosts.end(),
                   [](const Host& a, const Host& b) { return hosts::Compare(a, b) < 0; });
  for (const auto& d : res.Diagnostics) {
    // Diagnostics from the held layers are reported under the home's name too.
    out.warnings.push_back(Warning{d.Source == kThisMachine ? std::string(kThisMachine) : homeName, d.Message});
  }
  return out;
}

// ---------------------------------------------------------------- device

std::string device::serverName(Origin origin) const {
  return origin == OriginThisMachine ? std::string(kThisMachine) : list.Home.Name();
}

// Lends a pointer into the device, null when that server is not connected. It must not be used
// after close, which resets the connection.
lc::Connection* device::connectionFor(Origin origin) {
  auto& conn = origin == OriginThisMachine ? local : home;
  return conn ? &*conn : nullptr;
}

// The timeout bounds one step, not the whole listing: with 30 seconds, connecting and listing may
// take up to 30 each. Zero or less means no limit. The caller has to run the returned function to
// release the step.
std::pair<base::Context, std::function<void()>> device::stepContext(const base::Context& ctx) const {
  auto c = cfg.Timeout > std::chrono::nanoseconds::zero() ? base::WithTimeout(ctx, cfg.Timeout)
                                                           : base::WithCancel(ctx);
  return {c.ctx, [cancel = c.cancel] { cancel(); }};
}

// Runs one control call under its own time limit and turns a failure into a ServerError naming the
// server. With a null result the reply is not asked for.
base::Error device::invoke(const base::Context& ctx, lc::Connection& conn, Origin origin, std::string_view method,
                           std::string_view args, base::json::Raw* result) {
  auto [step, release] = stepContext(ctx);
  base::Error err;
  if (result != nullptr) {
    err = conn.Control->Invoke(step, method, args, result);
  } else {
    err = conn.Control->Invoke(step, method, args);
  }
  // Asked before release cancels the step. The check on ctx keeps the caller's own cancellation or
  // deadline from being reported as this request's timeout.
  const bool timedOut = err && !ctx.Err() && base::Is(step.Err(), base::ErrDeadlineExceeded);
  release();
  if (!err) return {};
  base::Error cause;
  const auto* resp = base::As<apitypes::StreamResponseError>(err);
  if (timedOut) {
    cause = base::Errorf("{} request timed out after {}: {}", method, base::FormatDuration(cfg.Timeout), err);
  } else if (resp != nullptr && (resp->Code.String() == "method_not_found" || resp->Code.String() == "not_found")) {
    cause = ErrServerTooOld;
  } else if (resp != nullptr && resp->Code.String() == "not_supported") {
    cause = ErrNoHostStore;
  } else {
    cause = base::Errorf("{}: {}", method, err);
  }
  return base::MakeError<ServerError>(serverName(origin), std::move(cause));
}

// Resets each connection after closing it, so a second call finds nothing to do.
void device::close() {
  for (auto* conn : {&home, &local}) {
    if (*conn && (*conn)->Control) (void)(*conn)->Close();
    conn->reset();
  }
}

base::Result<hostsListReply> device::listServer(const base::Context& ctx, lc::Connection& conn, Origin origin) {
  base::json::Raw raw;
  if (base::Error err = invoke(ctx, conn, origin, "hosts.list", "", &raw)) return base::Unexpected(err);
  hostsListReply reply;
  if (base::Error err = base::json::Unmarshal(raw.text, reply)) {
    return base::Unexpected(
        base::MakeError<ServerError>(serverName(origin), base::Errorf("reading the hosts.list reply: {}", err)));
  }
  return reply;
}

base::Error device::saveCopy(const std::vector<base::json::Raw>& records, const std::string& hash) {
  // Without a hash or a cache there is nothing to save, and that counts as success.
  if (hash.empty() || !cache) return {};
  overlay::RawLayer layer;
  layer.Name = overlay::layerFileName(overlay::HostsAddress());
  layer.Scope = overlay::Scope::everywhere;
  layer.Origin = overlay::Origin::stored;
  // The records are stored raw, as the server sent them, so members this code does not know, and
  // records it cannot decode, stay in the copy.
  layer.Entries = records;
  return cache->Put(overlay::HostsAddress(), hash, layer);
}

std::vector<Host> device::decodeHosts(const std::string& server, const std::vector<base::json::Raw>& records,
                                      Origin origin) {
  std::vector<Host> out;
  out.reserve(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    auto e = hosts::DecodeEntry(records[i].text);
    if (!e) {
      list.Warnings.push_back({server, fmt::format("host {} cannot be read and is left out: {}", i, e.error())});
      continue;
    }
    Host h;
    static_cast<hosts::Entry&>(h) = std::move(*e);
    h.Origin = origin;
    // Set for records from the saved copy as well as from a live reply, so it marks ids known from
    // the home, not hosts listed just now.
    if (origin == OriginHome) sent[h.Record.ID] = true;
    out.push_back(std::move(h));
  }
  return out;
}

// Takes the live list when the home was reached and the saved copy otherwise. A reached home whose
// listing fails returns the error and does not fall back to the copy.
base::Result<std::vector<Host>> device::homeHosts(const base::Context& ctx) {
  const std::string name = list.Home.Name();
  if (list.Reached && home) {
    if (cache) {
      // Has to come before the listing, so that the reply and the copy saved from it already
      // include the delivered changes.
      if (base::Error err = deliver(ctx)) return base::Unexpected(err);
    }
    JOV_ASSIGN_OR_RETURN(hostsListReply reply, listServer(ctx, *home, OriginHome));
    for (const auto& d : reply.Diagnostics) list.Warnings.push_back({name, diagnosticText(d)});
    if (cache) {
      if (base::Error err = saveCopy(reply.Hosts, reply.Hash)) {
        list.Warnings.push_back({name, fmt::format("a copy of its hosts cannot be saved: {}", err)});
      }
    }
    return decodeHosts(name, reply.Hosts, OriginHome);
  }
  if (!cache) return std::vector<Host>{};
  auto copy = cache->Get(overlay::HostsAddress());
  if (!copy) {
    list.Warnings.push_back({name, fmt::format("the copy of its hosts cannot be read: {}", copy.error())});
    return std::vector<Host>{};
  }
  // No copy has been saved yet: the list is empty, without a warning.
  if (!*copy) return std::vector<Host>{};
  // Set on this path alone, so it also tells that the hosts come from the copy.
  list.CopyTime = (*copy)->Seen;
  return decodeHosts(name, (*copy)->Layer.Entries, OriginHome);
}

// Has no error result: whatever goes wrong here costs the list this machine's hosts and adds a
// warning.
std::vector<Host> device::localHosts(const base::Context& ctx) {
  auto [step, release] = stepContext(ctx);
  auto conn = connectThisMachine(step, cfg.Connect, Record{});
  release();
  if (!conn) {
    base::Error cause = conn.error();
    // The warning already says the server is not reachable, so just the cause inside the error is
    // quoted.
    if (const auto* ue = base::As<UnreachableError>(cause)) cause = ue->Err;
    list.Warnings.push_back(
        {std::string(kThisMachine), fmt::format("its hosts are missing because its server is not reachable: {}", cause)});
    return {};
  }
  local = std::move(*conn);
  auto reply = listServer(ctx, *local, OriginThisMachine);
  if (!reply) {
    list.Warnings.push_back({std::string(kThisMachine), fmt::format("its hosts are missing: {}", reply.error())});
    return {};
  }
  for (const auto& d : reply->Diagnostics) list.Warnings.push_back({std::string(kThisMachine), diagnosticText(d)});
  return decodeHosts(std::string(kThisMachine), reply->Hosts, OriginThisMachine);
}

base::Error device::build(const base::Context& ctx) {
  // When the home is this machine there is no cache, hence no copy and no held changes, and the
  // local listing below is left out so that its hosts are not read twice.
  if (!list.Home.IsThisMachine()) {
    auto dir = DataDir(list.Home, cfg.Connect.Environment);
    if (!dir) return dir.error();
    cacheDir = *dir;
    cache = overlay::NewCache(*dir);
  }
  auto homeList = homeHosts(ctx);
  if (!homeList) return homeList.error();
  overlay::Change held;
  if (cache) {
    // Read after homeHosts, which may have delivered some changes. Read earlier, those would be
    // laid over the list as if still waiting.
    auto h = cache->Held(overlay::HostsAddress());
    if (!h) return heldError(h.error());
    held = std::move(*h);
  }
  std::vector<Host> localList;
  if (!list.Home.IsThisMachine()) localList = localHosts(ctx);
  auto merged = resolveHosts(list.Home.Name(), *homeList, localList, held.Entries, held.Removals);
  if (!merged) return heldError(merged.error());
  list.Hosts = std::move(merged->hosts);
  list.Warnings.insert(list.Warnings.end(), merged->warnings.begin(), merged->warnings.end());
  return {};
}

base::Result<std::unique_ptr<device>> openDevice(const base::Context& ctx, const HostsConfig& cfg) {
  auto d = std::make_unique<device>(cfg);
  {
    auto [step, release] = d->stepContext(ctx);
    auto conn = Connect(step, cfg.Connect, &d->list.Home);
    release();
    if (!conn) {
      const auto* ue = base::As<UnreachableError>(conn.error());
      // Only an unreachable home on another machine lets the work go on, with the copy and the
      // held changes. Home must be filled in even when Connect fails, as this check and build use
      // it.
      if (ue == nullptr || d->list.Home.IsThisMachine()) return base::Unexpected(conn.error());
      d->list.HomeEndpoint = ue->Endpoint;
    } else {
      d->list.HomeEndpoint = conn->Endpoint.String();
      d->home = std::move(*conn);
      d->list.Reached = true;
    }
  }
  if (base::Error err = d->build(ctx)) {
    d->close();
    return base::Unexpected(err);
  }
  return d;
}

base::Result<HostList> ListHosts(const base::Context& ctx, const HostsConfig& cfg) {
  JOV_ASSIGN_OR_RETURN(std::unique_ptr<device> d, openDevice(ctx, cfg));
  // The list is moved out first, as the device and its connections end with this function.
  HostList out = std::move(d->list);
  d->close();
  return out;
}

// Makes a full listing, so a lookup delivers held changes too. Case is ignored and the first match
// in sorted order wins; no match gives false with an empty Host, not an error.
base::Result<std::pair<Host, bool>> LookupHost(const base::Context& ctx, const HostsConfig& cfg,
                                               std::string_view label) {
  JOV_ASSIGN_OR_RETURN(HostList list, ListHosts(ctx, cfg));
  for (Host& h : list.Hosts) {
    if (base::EqualFold(h.Record.Label, label)) return std::pair<Host, bool>{std::move(h), true};
  }
  return std::pair<Host, bool>{Host{}, false};
}

}  // namespace internal::home
