// The host list as this machine sees it: the home's list, this machine's own
// server's list when the home is elsewhere, and the changes made while the
// home was unreachable, held here until a listing reaches the home again.
//
//   JOV_ASSIGN_OR_RETURN(home::HostList list, home::ListHosts(ctx, cfg));
//   JOV_ASSIGN_OR_RETURN(auto change, home::AddHost(ctx, cfg, "studio", {"ssh://studio"}, "", ""));
//   if (change.Held) say("the home is away; the host goes there next time");
//
// A remote home keeps a local copy of its list and the held changes in its
// data directory (DataDir), as the cached layer and the held change of the
// configuration cache at hosts/everywhere. Every call opens its own
// connections and closes them before it returns; nothing stays in the
// process. Several processes may change one home's held changes at once:
// the cache's lock serialises them.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "base/sync/context.h"
#include "base/time.h"
#include "internal/home/home.h"
#include "internal/hosts/hosts.h"
#include "internal/overlay/cache.h"
#include "sdk/apitypes/config.h"

namespace internal::home {

namespace apitypes = ::sdk::apitypes;

// Which server keeps a host.
enum Origin : int {
  OriginHome = 0,         // the home's list, its copy, or a held change
  OriginThisMachine = 1,  // this machine's own server, while the home is elsewhere
};
// "home" or "this_machine"; any value other than 1 reads "home".
std::string_view String(Origin origin);

// One host: the record as received (Raw, byte for byte) and decoded.
struct Host : hosts::Entry {
  home::Origin Origin = OriginHome;
  // Only a held addition: the home has not received it yet.
  bool Held = false;
};

struct Warning {
  std::string Server;  // the home's name or "this machine"
  std::string Message;
  bool operator==(const Warning&) const = default;
};

// A held change that the home refused; it is dropped.
struct Refusal {
  apitypes::HostRecordID ID;
  std::string Label;  // may be empty
  bool Removal = false;
  std::string Message;
};

// What became of the held changes sent on this run.
struct Delivery {
  int Sent = 0;
  std::vector<Refusal> Refused;
  base::Error Err;  // what stopped the delivery
};

struct HostList {
  Record Home;
  // The canonical endpoint the home answered at, or the one tried.
  std::string HomeEndpoint;
  bool Reached = false;
  // When the copy in use was saved; zero unless the copy was read.
  base::Time CopyTime;
  std::vector<Host> Hosts;  // merged, sorted
  std::vector<Warning> Warnings;
  home::Delivery Delivery;
};

// A request to one server failed: "NAME: cause".
class ServerError final : public base::ErrorNode {
 public:
  ServerError(std::string server, base::Error err) : Server(std::move(server)), Err(std::move(err)) {}
  std::string message() const override { return Server + ": " + Err.message(); }
  std::span<const base::Error> causes() const override { return {&Err, 1}; }
  std::string Server;
  base::Error Err;
};

inline constexpr base::Sentinel ErrServerTooOld{"server is too old to keep a host list"};
inline constexpr base::Sentinel ErrNoHostStore{
    "server stores no hosts because it was started without a state directory"};
inline constexpr base::Sentinel ErrNoHostLabel{"no host has that label"};

// The result of every change.
struct HostChange {
  Record Home;
  home::Host Host;  // as sent or held; for a removal, the removed host
  std::string Server;
  bool Held = false;
  // A removed held addition that the home never received: withdrawn.
  bool Unsent = false;
  // Where the configuration declared the changed host, which no longer counts.
  std::string DeclaredAt;
  home::Delivery Delivery;
  std::vector<Warning> Warnings;
};

// Another host already has the label.
class LabelTakenError final : public base::ErrorNode {
 public:
  std::string message() const override;
  std::string Label;  // as that host writes it
  std::vector<std::string> Endpoints;
  std::string Source;
  std::string Server;
};

base::Result<HostList> ListHosts(const base::Context& ctx, const HostsConfig& cfg);
// The first host whose label equals label under Unicode simple case folding.
base::Result<std::pair<Host, bool>> LookupHost(const base::Context& ctx, const HostsConfig& cfg,
                                               std::string_view label);

// hostID is what the new host's server.status reported, or empty.
base::Result<HostChange> AddHost(const base::Context& ctx, const HostsConfig& cfg, std::string_view label,
                                 const std::vector<std::string>& endpoints, std::string_view icon,
                                 std::string_view hostID);
// An absent part stays as it is; an empty icon removes the icon.
base::Result<HostChange> EditHost(const base::Context& ctx, const HostsConfig& cfg, std::string_view label,
                                  std::optional<std::string> newLabel,
                                  std::optional<std::vector<std::string>> endpoints,
                                  std::optional<std::string> icon);
base::Result<HostChange> RemoveHost(const base::Context& ctx, const HostsConfig& cfg, std::string_view label);

// ------------------------------------------------------------ the workings

// hosts.put's arguments: the record's JSON passed through unchanged.
struct hostsPutArgs {
  base::json::Raw Host;
  JOV_JSON_FIELDS(field(&hostsPutArgs::Host, "host"))
};

// hosts.list's reply as read here.
struct hostsListReply {
  std::vector<base::json::Raw> Hosts;
  std::string Hash;
  std::vector<apitypes::ConfigDiagnostic> Diagnostics;
  JOV_JSON_FIELDS(field(&hostsListReply::Hosts, "hosts"), field(&hostsListReply::Hash, "hash"),
                  field(&hostsListReply::Diagnostics, "diagnostics"))
};

struct resolvedHosts {
  std::vector<Host> hosts;
  std::vector<Warning> warnings;
};

// The merge of the home's hosts, the held removals, the held records and
// this machine's hosts, in rising precedence, sorted.
base::Result<resolvedHosts> resolveHosts(const std::string& homeName, const std::vector<Host>& homeHosts,
                                         const std::vector<Host>& localHosts,
                                         const std::vector<base::json::Raw>& heldRecords,
                                         const std::vector<base::json::Raw>& heldRemovals);
// A damaged held file, with the advice to mend it.
base::Error heldError(base::Error err);

using heldLists = std::pair<std::vector<base::json::Raw>, std::vector<base::json::Raw>>;
base::Result<heldLists> withoutID(const std::vector<base::json::Raw>& records,
                                  const std::vector<base::json::Raw>& removals, const apitypes::HostRecordID& id);
base::Result<heldLists> holdPut(const std::vector<base::json::Raw>& records,
                                const std::vector<base::json::Raw>& removals, const hosts::Entry& entry);
base::Result<heldLists> holdRemove(const std::vector<base::json::Raw>& records,
                                   const std::vector<base::json::Raw>& removals, bool inHomeList,
                                   const apitypes::HostRecordID& id);
base::Result<apitypes::HostRecordID> heldRemovalID(const base::json::Raw& raw);
bool isSSHUserInfoRefusal(std::string_view message);

// The working state of one operation: made for one call and closed at its
// end.
class device {
 public:
  explicit device(HostsConfig cfg) : cfg(std::move(cfg)) {}
  ~device() { close(); }
  device(const device&) = delete;
  device& operator=(const device&) = delete;

  base::Error build(const base::Context& ctx);
  base::Result<std::vector<Host>> homeHosts(const base::Context& ctx);
  std::vector<Host> localHosts(const base::Context& ctx);
  base::Result<hostsListReply> listServer(const base::Context& ctx, server::lifecycle::Connection& conn,
                                          Origin origin);
  base::Error saveCopy(const std::vector<base::json::Raw>& records, const std::string& hash);
  std::vector<Host> decodeHosts(const std::string& server, const std::vector<base::json::Raw>& records,
                                Origin origin);
  // The step's context and the call that releases it.
  std::pair<base::Context, std::function<void()>> stepContext(const base::Context& ctx) const;
  // args is the request's JSON, empty for none; result may be null.
  base::Error invoke(const base::Context& ctx, server::lifecycle::Connection& conn, Origin origin,
                     std::string_view method, std::string_view args, base::json::Raw* result);
  void close();

  // Changes.
  base::Result<Host> find(std::string_view label) const;
  base::Error checkLabel(const hosts::Entry& entry) const;
  base::Result<HostChange> put(const base::Context& ctx, const Host* previous, Origin origin,
                               const hosts::Entry& entry);
  base::Error conflict(const base::Context& ctx, server::lifecycle::Connection& conn, Origin origin,
                       base::Error putErr, const hosts::Entry& entry);
  std::string olderServerHint(const base::Error& err, Origin origin) const;
  void refreshCopy(const base::Context& ctx, Origin origin, HostChange& change);
  base::Error deliver(const base::Context& ctx);

  std::string serverName(Origin origin) const;
  server::lifecycle::Connection* connectionFor(Origin origin);

  HostsConfig cfg;
  HostList list;
  std::optional<server::lifecycle::Connection> home;
  std::optional<server::lifecycle::Connection> local;
  std::shared_ptr<overlay::Cache> cache;
  std::map<apitypes::HostRecordID, bool> sent;
  // The cache's directory, the home's data directory.
  std::string cacheDir;
};

// Connects to the home and builds the list; the caller closes the device.
base::Result<std::unique_ptr<device>> openDevice(const base::Context& ctx, const HostsConfig& cfg);

}  // namespace internal::home
