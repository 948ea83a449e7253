/*
 * Adds, edits and removes hosts, either directly on the server that owns the entry or, when that
 * server has no connection, as a change held in the local cache. Each operation opens a device,
 * works out the entry or finds the host, and then sends the change or stores it. Held changes are
 * two lists, records to put and removals, and an ID is dropped from both before its new change is
 * added. deliver later sends them to the home server and leaves the outcome in list.Delivery,
 * which the operations copy into their results.
 */
#include <unistd.h>

#include <climits>

#include "base/text/casefold.h"
#include "base/text/format.h"
#include "base/text/case.h"
#include <fmt/ranges.h>
#include "internal/home/hostlist.h"
#include "internal/processlock/processlock.h"
#include "internal/server/lifecycle/connect.h"
#include "sdk/apitypes/control.h"

namespace internal::home {

namespace lc = ::internal::server::lifecycle;

namespace {

// Null when the chain holds no response from a server, as with a connection that broke; callers
// test for that before reading the code or status.
const apitypes::StreamResponseError* responseError(const base::Error& err) {
  return base::As<apitypes::StreamResponseError>(err);
}

std::string thisHostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The last byte is kept out of reach of gethostname, so the zeroed buffer stays terminated even
  // if a long name is cut. On failure the name is empty, and the host is added with an empty
  // AddedFrom.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

base::Error labelTaken(const hosts::Entry& e, std::string server) {
  auto err = std::make_shared<LabelTakenError>();
  err->Label = e.Record.Label;
  err->Endpoints = e.Record.Endpoints;
  err->Source = e.Record.Source;
  err->Server = std::move(server);
  return base::Error(std::move(err));
}

hosts::CheckEndpointFunc checkEndpoint() {
  return [](std::string_view text) { return lc::CheckHostEndpoint(text); };
}

// The same JSON serves a removal sent at once and one that is held, which lets deliver pass a held
// removal on without rebuilding it.
std::string removeArgs(const apitypes::HostRecordID& id) {
  auto text = base::json::Marshal(apitypes::HostsRemoveInput{id});
  return text ? *text : std::string();
}

std::string putArgs(const base::json::Raw& raw) {
  // The record goes as it is, so members this version does not know
  // reach the server unchanged.
  return R"({"host":)" + raw.text + "}";
}

}  // namespace

std::string LabelTakenError::message() const {
  std::string inner = fmt::format("{}", fmt::join(Endpoints, ", "));
  if (!Source.empty()) inner += ", declared at " + Source + " on " + Server;
  return fmt::format("a host named {} already exists ({})", base::Quote(Label), inner);
}

bool isSSHUserInfoRefusal(std::string_view message) {
  if (message.find("must not include user information") == std::string_view::npos) return false;
  return base::ToLowerSimple(message).find("\"ssh://") != std::string::npos;
}

// Gives both lists without any change for id, keeping the order of the rest. One entry that cannot
// be decoded fails the whole call, because its ID is unknown and dropping or keeping it would be a
// guess.
base::Result<heldLists> withoutID(const std::vector<base::json::Raw>& records,
                                  const std::vector<base::json::Raw>& removals, const apitypes::HostRecordID& id) {
  heldLists out;
  for (size_t i = 0; i < records.size(); ++i) {
    auto e = hosts::DecodeEntry(records[i].text);
    if (!e) {
      return base::Unexpected(
          base::Errorf("{}: held record {}: {}", overlay::ErrInvalidStoredLayerFile, i, e.error()));
    }
    if (e->Record.ID != id) out.first.push_back(records[i]);
  }
  for (size_t i = 0; i < removals.size(); ++i) {
    auto rid = heldRemovalID(removals[i]);
    if (!rid) {
      return base::Unexpected(
          base::Errorf("{}: held removal {}: {}", overlay::ErrInvalidStoredLayerFile, i, rid.error()));
    }
    if (*rid != id) out.second.push_back(removals[i]);
  }
  return out;
}

// The newest change for an ID replaces earlier ones. With records A and B and a removal of C held,
// putting a new A gives B, A and the removal of C; putting C gives A, B, C and no removal.
base::Result<heldLists> holdPut(const std::vector<base::json::Raw>& records,
                                const std::vector<base::json::Raw>& removals, const hosts::Entry& entry) {
  JOV_ASSIGN_OR_RETURN(heldLists out, withoutID(records, removals, entry.Record.ID));
  out.first.push_back(entry.Raw);
  return out;
}

base::Result<heldLists> holdRemove(const std::vector<base::json::Raw>& records,
                                   const std::vector<base::json::Raw>& removals, bool inHomeList,
                                   const apitypes::HostRecordID& id) {
  JOV_ASSIGN_OR_RETURN(heldLists out, withoutID(records, removals, id));
  // A host the home list never had needs no removal: dropping its held record is enough. If A was
  // only held, removing it leaves both lists without A; if the home has A, a removal of A is
  // added.
  if (inHomeList) out.second.push_back(base::json::Raw{removeArgs(id)});
  return out;
}

// ------------------------------------------------------------ the device

base::Result<Host> device::find(std::string_view label) const {
  // Labels are compared without regard to case, so "Studio" finds "studio". The first match in
  // list order is returned, as a copy.
  for (const Host& h : list.Hosts) {
    if (base::EqualFold(h.Record.Label, label)) return h;
  }
  return base::Unexpected(base::Errorf("{}: {}", ErrNoHostLabel, base::Quote(label)));
}

base::Error device::checkLabel(const hosts::Entry& entry) const {
  for (const Host& h : list.Hosts) {
    // An entry does not clash with itself: the ID test lets an edit keep its label or change only
    // its case.
    if (h.Record.ID != entry.Record.ID && base::EqualFold(h.Record.Label, entry.Record.Label)) {
      return labelTaken(h, serverName(h.Origin));
    }
  }
  return {};
}

// Recognises an older server by the wording of its refusal, so these strings must match what such
// servers send. Empty when the error is not a bad_request or the wording is unknown; callers add
// the hint only when there is one.
std::string device::olderServerHint(const base::Error& err, Origin origin) const {
  const auto* resp = responseError(err);
  if (resp == nullptr || resp->Code.String() != "bad_request") return {};
  const std::string& msg = resp->Message;
  std::string form;
  if (msg.find("is a local socket, which other machines cannot reach") != std::string::npos) {
    form = "a socket path";
  } else if (msg.find("unsupported server endpoint scheme \"ssh\"") != std::string::npos ||
             isSSHUserInfoRefusal(msg)) {
    form = "an ssh:// URL";
  } else {
    return {};
  }
  const std::string server = origin == OriginThisMachine ? "the server on this machine" : list.Home.Name();
  return server + " probably runs an older version of Jov, which does not accept " + form +
         " as an endpoint. Update Jov there, or use another endpoint.";
}

// Runs after the change has already succeeded on the home server, so a failure here becomes a
// warning on the result and not an error. Changes to another origin leave the copy alone.
void device::refreshCopy(const base::Context& ctx, Origin origin, HostChange& change) {
  if (origin != OriginHome || !cache || !home) return;
  auto warn = [&](const base::Error& err) {
    change.Warnings.push_back({list.Home.Name(), fmt::format("a copy of its hosts cannot be saved: {}", err)});
  };
  auto reply = listServer(ctx, *home, OriginHome);
  if (!reply) return warn(reply.error());
  if (base::Error err = saveCopy(reply->Hosts, reply->Hash)) warn(err);
}

// A conflict reply does not say which host holds the label, so the server's list is read afresh
// and searched. If the list cannot be read or no other host has the label, the server's own error
// is returned.
base::Error device::conflict(const base::Context& ctx, lc::Connection& conn, Origin origin, base::Error putErr,
                             const hosts::Entry& entry) {
  auto reply = listServer(ctx, conn, origin);
  if (!reply) return putErr;
  for (const auto& raw : reply->Hosts) {
    auto e = hosts::DecodeEntry(raw.text);
    // An unreadable entry is skipped, since this search only improves an error message.
    if (!e) continue;
    if (e->Record.ID != entry.Record.ID && base::EqualFold(e->Record.Label, entry.Record.Label)) {
      return labelTaken(*e, serverName(origin));
    }
  }
  return putErr;
}

// previous is the host before an edit and null for a new one. With a connection the entry is sent
// at once; without one it is held, and with no cache to hold it the call fails.
base::Result<HostChange> device::put(const base::Context& ctx, const Host* previous, Origin origin,
                                     const hosts::Entry& entry) {
  HostChange out;
  out.Home = list.Home;
  // Copies only the Entry part of the Host; the fields that Host adds are set separately.
  static_cast<hosts::Entry&>(out.Host) = entry;
  out.Host.Origin = origin;
  out.Server = serverName(origin);
  out.Delivery = list.Delivery;
  if (lc::Connection* conn = connectionFor(origin)) {
    if (base::Error err = invoke(ctx, *conn, origin, "hosts.put", putArgs(entry.Raw), nullptr)) {
      const auto* resp = responseError(err);
      // Tested before the hint, because a conflict can be turned into an error that names the host
      // in the way.
      if (resp != nullptr && resp->Code.String() == "conflict") {
        return base::Unexpected(conflict(ctx, *conn, origin, err, entry));
      }
      if (std::string hint = olderServerHint(err, origin); !hint.empty()) {
        return base::Unexpected(base::Errorf("{}\n{}", err, hint));
      }
      return base::Unexpected(err);
    }
    if (previous != nullptr) out.DeclaredAt = previous->Record.Source;
    refreshCopy(ctx, origin, out);
    return out;
  }
  if (!cache) {
    return base::Unexpected(base::MakeError<ServerError>(out.Server, base::New("its server is not reachable")));
  }
  // The new lists are built from the held change that Update passes in, not from the list read
  // when the device was opened. An error returned by the function comes back from Update.
  base::Error err = cache->Update(overlay::HostsAddress(), [&](const overlay::Change& held)
                                                               -> base::Result<overlay::Change> {
    JOV_ASSIGN_OR_RETURN(heldLists next, holdPut(held.Entries, held.Removals, entry));
    return overlay::Change{std::move(next.first), std::move(next.second)};
  });
  if (err) return base::Unexpected(heldError(err));
  out.Held = true;
  out.Host.Held = previous != nullptr ? previous->Held : true;
  return out;
}

// Sends the held changes to the home server; cache and home must both be set. An unreadable store
// is returned as an error, while trouble with the lock or the sending goes into list.Delivery.Err,
// so the caller's operation can go on.
base::Error device::deliver(const base::Context& ctx) {
  auto held = cache->Held(overlay::HostsAddress());
  if (!held) return heldError(held.error());
  // With nothing held there is no need to wait for the lock.
  if (held->empty()) return {};

  // Only to name refused removals: a damaged or missing copy names none.
  std::map<apitypes::HostRecordID, std::string> labels;
  if (auto copy = cache->Get(overlay::HostsAddress()); copy && *copy) {
    for (const auto& raw : (*copy)->Layer.Entries) {
      if (auto e = hosts::DecodeEntry(raw.text)) labels[e->Record.ID] = e->Record.Label;
    }
  }

  // One delivery at a time per home: two processes sending one held file
  // at once could each send another version of one host, the older last,
  // and the newer edit would be lost. Holding changes meanwhile goes on.
  auto turn = processlock::Acquire(ctx, cacheDir + "/.deliver.lock", std::chrono::milliseconds(20));
  // Not getting a turn is no failure of the caller's own operation, so it is only noted in
  // Delivery.
  if (!turn) {
    list.Delivery = Delivery{};
    list.Delivery.Err = base::Errorf("waiting for another delivery of held changes: {}", turn.error());
    return {};
  }
  // Gives up the lock on every return below. release is declared after turn, so it is destroyed
  // first, while the lock it refers to still exists.
  struct releaser {
    processlock::Lock& lock;
    ~releaser() { (void)lock.Close(); }
  } release{*turn};

  Delivery delivery;
  // Tells a refusal from a failure to deliver. A 404 or 409 is the server's final answer to that
  // one change and is recorded; a 500 or a missing response gives false, and the sending stops.
  auto refusal = [&](const base::Error& err, Refusal r) -> bool {
    const auto* resp = responseError(err);
    if (resp == nullptr || resp->Status < 400 || resp->Status > 499) return false;
    r.Message = resp->Message;
    if (std::string hint = olderServerHint(err, OriginHome); !hint.empty()) r.Message += ". " + hint;
    delivery.Refused.push_back(std::move(r));
    return true;
  };
  base::Error err = cache->Promote(ctx, overlay::HostsAddress(),
                                   [&](const base::Context& sctx, const overlay::Change& change) -> base::Error {
                                     // Counts start again on each run of this function, so a
                                     // repeated run does not add to the figures of the one before.
                                     delivery = Delivery{};
                                     for (const auto& raw : change.Entries) {
                                       // Held records are stored bare and need the "host" wrapper;
                                       // held removals below are already complete arguments.
                                       base::Error e = invoke(sctx, *home, OriginHome, "hosts.put", putArgs(raw),
                                                              nullptr);
                                       if (!e) {
                                         ++delivery.Sent;
                                         continue;
                                       }
                                       Refusal r;
                                       if (auto entry = hosts::DecodeEntry(raw.text)) {
                                         r.ID = entry->Record.ID;
                                         r.Label = entry->Record.Label;
                                       }
                                       // A refused record does not hold up the ones after it; any
                                       // other error ends the run.
                                       if (!refusal(e, std::move(r))) return e;
                                     }
                                     for (const auto& raw : change.Removals) {
                                       base::Error e = invoke(sctx, *home, OriginHome, "hosts.remove", raw.text,
                                                              nullptr);
                                       if (!e) {
                                         ++delivery.Sent;
                                         continue;
                                       }
                                       Refusal r;
                                       r.Removal = true;
                                       // A removal carries only an ID, so its label comes from the
                                       // saved copy and stays empty when the copy does not have
                                       // that host.
                                       if (auto id = heldRemovalID(raw)) {
                                         r.ID = *id;
                                         if (auto it = labels.find(*id); it != labels.end()) r.Label = it->second;
                                       }
                                       if (!refusal(e, std::move(r))) return e;
                                     }
                                     return {};
                                   });
  if (err) {
    // Damage to the stored file must reach the caller. Any other error replaces the partial
    // counts, so a failed delivery reports no number sent.
    if (base::Is(err, overlay::ErrInvalidStoredLayerFile)) return heldError(err);
    delivery = Delivery{};
    delivery.Err = err;
  }
  list.Delivery = std::move(delivery);
  return {};
}

// ------------------------------------------------------------ operations

base::Result<HostChange> AddHost(const base::Context& ctx, const HostsConfig& cfg, std::string_view label,
                                 const std::vector<std::string>& endpoints, std::string_view icon,
                                 std::string_view hostID) {
  // The record is built and checked before the device is opened, so a malformed endpoint fails
  // without any contact with a server.
  apitypes::HostRecord rec;
  rec.ID = apitypes::NewHostRecordID();
  rec.Label = std::string(label);
  rec.Endpoints = endpoints;
  rec.Icon = std::string(icon);
  rec.HostID = std::string(hostID);
  rec.AddedFrom = thisHostName();
  JOV_ASSIGN_OR_RETURN(std::string raw, base::json::Marshal(rec));
  JOV_ASSIGN_OR_RETURN(hosts::Entry entry, hosts::NewEntry(raw, checkEndpoint()));
  JOV_ASSIGN_OR_RETURN(std::unique_ptr<device> d, openDevice(ctx, cfg));
  // Catches a label already in the list read by this device. A host added elsewhere since then is
  // left to the server's conflict reply.
  if (base::Error err = d->checkLabel(entry)) return base::Unexpected(err);
  return d->put(ctx, nullptr, OriginHome, entry);
}

base::Result<HostChange> EditHost(const base::Context& ctx, const HostsConfig& cfg, std::string_view label,
                                  std::optional<std::string> newLabel,
                                  std::optional<std::vector<std::string>> endpoints,
                                  std::optional<std::string> icon) {
  JOV_ASSIGN_OR_RETURN(std::unique_ptr<device> d, openDevice(ctx, cfg));
  JOV_ASSIGN_OR_RETURN(Host found, d->find(label));
  hosts::Edit edit{std::move(newLabel), std::move(endpoints), std::move(icon)};
  // The edit starts from the entry that was found, and its result goes through the same endpoint
  // check as a new host.
  JOV_ASSIGN_OR_RETURN(hosts::Entry entry, found.Edit(edit, checkEndpoint()));
  if (base::Error err = d->checkLabel(entry)) return base::Unexpected(err);
  // The change goes back to the list the host came from, which need not be the home's.
  return d->put(ctx, &found, found.Origin, entry);
}

base::Result<HostChange> RemoveHost(const base::Context& ctx, const HostsConfig& cfg, std::string_view label) {
  JOV_ASSIGN_OR_RETURN(std::unique_ptr<device> d, openDevice(ctx, cfg));
  JOV_ASSIGN_OR_RETURN(Host found, d->find(label));
  HostChange out;
  out.Home = d->list.Home;
  // The result describes the host as it was, since nothing is left to read after the removal.
  out.Host = found;
  out.Server = d->serverName(found.Origin);
  out.Delivery = d->list.Delivery;
  if (lc::Connection* conn = d->connectionFor(found.Origin)) {
    if (base::Error err = d->invoke(ctx, *conn, found.Origin, "hosts.remove", removeArgs(found.Record.ID), nullptr)) {
      return base::Unexpected(err);
    }
    out.DeclaredAt = found.Record.Source;
    d->refreshCopy(ctx, found.Origin, out);
    return out;
  }
  if (!d->cache) {
    return base::Unexpected(base::MakeError<ServerError>(out.Server, base::New("its server is not reachable")));
  }
  // Decides whether the home must be told. An ID in sent leaves a removal to deliver later;
  // otherwise erasing the held record completes the job.
  const bool inHome = d->sent.contains(found.Record.ID);
  base::Error err = d->cache->Update(overlay::HostsAddress(), [&](const overlay::Change& held)
                                                                  -> base::Result<overlay::Change> {
    JOV_ASSIGN_OR_RETURN(heldLists next, holdRemove(held.Entries, held.Removals, inHome, found.Record.ID));
    return overlay::Change{std::move(next.first), std::move(next.second)};
  });
  if (err) return base::Unexpected(heldError(err));
  // Exactly one of the two flags is set. A host added and removed while the home was out of reach
  // comes back as Unsent.
  out.Held = inHome;
  out.Unsent = !inHome;
  return out;
}

}  // namespace internal::home
