/*
 * Serves the host list, which combines hosts declared in the configuration with hosts kept in the
 * store, and announces its changes. Reads go through readHostList; hosts.put and hosts.remove hand
 * an edit function to updateHostList, which applies it to the stored layer and writes with a hash
 * check, trying again when the data changed in between. Both paths end in encodeHostList, so the
 * hash of a write can be compared with that of a listing. A separate task, woken by store changes
 * and configuration reloads, rereads the list and emits an event when its hash differs from the
 * last one.
 */
#include "internal/server/core/hosts.h"

#include "base/json/compact.h"
#include "base/sync/select.h"
#include "base/sync/task.h"
#include "internal/server/help/schema_tables.h"
#include "internal/server/core/server.h"
#include "sdk/apitypes/hosts.h"
#include "sdk/apitypes/server_events.h"

namespace internal::server {
namespace {

const apitypes::ErrorCode kHostsBadRequest("bad_request");
const apitypes::ErrorCode kHostsConflict("conflict");
// Five writes in a row refused as stale end the loop.
constexpr int kHostsMaxRetries = 4;

base::Error errNoHostList() {
  return storeErrorf(apitypes::ErrorCode("not_supported"),
                     "this server keeps no {} because it was started without a state directory", "host list");
}

// hosts.put's arguments, with the host kept as sent for the host rules.
struct hostsPutArgs {
  base::json::Raw Host;
  JOV_JSON_FIELDS(field(&hostsPutArgs::Host, "host"))
};

const sdk::block::api::SchemaOptions& hostsSchemaOptions() {
  static const auto o = withStringEnums(schemaOptions());
  return o;
}

// Stands in for the stored layer when the server has no store, so that combining works the same
// way and yields the declared hosts alone.
overlay::RawLayer emptyStoredHosts() {
  overlay::RawLayer l;
  l.Name = overlay::layerFileName(overlay::HostsAddress());
  l.Scope = overlay::Scope::everywhere;
  l.Origin = overlay::Origin::stored;
  return l;
}

}  // namespace

// Maps an error of the store to the code a client sees. The specific cases come first, and
// whatever matches none of them becomes "internal".
base::Error storeError(const base::Error& cause) {
  if (base::As<overlay::StaleError>(cause)) {
    return storeErrorf(kHostsConflict, "the stored data kept changing while this request ran, so try again: {}",
                       cause);
  }
  if (base::Is(cause, overlay::ErrStoredLayerTooLarge)) {
    return base::MakeError<StoreError>(apitypes::ErrorCode("too_large"), cause);
  }
  if (base::Is(cause, overlay::ErrInvalidStoredLayerFile)) return base::MakeError<StoreError>(kHostsConflict, cause);
  return base::MakeError<StoreError>(apitypes::ErrorCode("internal"), cause);
}

// Sorts out the errors of the host rules and passes the rest to storeError. A malformed record is
// the caller's mistake and gives bad_request; a label already taken, or a bad record already in
// the store, gives conflict.
base::Error hostsError(const base::Error& err) {
  if (base::As<hosts::RecordError>(err)) return base::MakeError<StoreError>(kHostsBadRequest, err);
  if (base::As<hosts::LabelConflictError>(err) || base::Is(err, hosts::ErrInvalidStoredRecord)) {
    return base::MakeError<StoreError>(kHostsConflict, err);
  }
  return storeError(err);
}

// Takes the entries by value because it sorts them in place. Sorting and compacting come before
// hashing, so neither the order in which the entries arrive nor the spacing of their JSON changes
// the hash. No entries give "[]", which has a hash like any other list.
base::Result<encodedHostList> encodeHostList(std::vector<hosts::Entry> entries) {
  hosts::Sort(entries);
  encodedHostList out;
  out.list = "[";
  for (size_t i = 0; i < entries.size(); ++i) {
    auto c = base::json::CompactHTML(entries[i].Raw.text);
    if (!c) return base::Unexpected(c.error());
    if (i) out.list += ',';
    out.list += *c;
  }
  out.list += ']';
  out.hash = overlay::HashBytes(out.list);
  return out;
}

// Ends the subscription, tells the task to finish and waits until it has. A repeated call skips
// the first two steps but still waits, so after any return the task no longer uses the server.
void hostsNotifier::stop() {
  std::call_once(stopOnce, [this] {
    cancel();
    done.Close();
  });
  exited.Wait();
}

// The declared layer of one loaded state; none without the host rules.
static hosts::Declared declaredFrom(const hosts::Library* lib, const ConfigState* state,
                             const hosts::CheckEndpointFunc& check) {
  // The empty layer still gets a name and a scope, so callers can treat it like a real one.
  if (!lib || !state) {
    hosts::Declared d;
    d.Name = "declared hosts";
    d.Scope = overlay::Scope::everywhere;
    return d;
  }
  return lib->NewDeclared(state->Hosts, check);
}

hosts::Declared Server::declaredHosts() const {
  return declaredFrom(hostsLib_.get(), config_->State().get(), checkHostEndpoint_);
}

// Works without a store and without the host rules, unlike the writing methods. With no store the
// list holds the declared hosts; with no rules it is empty.
base::Result<hostListRead> Server::readHostList() {
  overlay::RawLayer stored = emptyStoredHosts();
  if (store_) {
    auto got = store_->Get(overlay::HostsAddress());
    if (!got) return base::Unexpected(storeError(got.error()));
    stored = std::move(got->layer);
  }
  // One state for the declared hosts and their warnings.
  auto state = config_->State();
  const hosts::Declared declared = declaredFrom(hostsLib_.get(), state.get(), checkHostEndpoint_);
  hosts::CombineResult combined;
  if (hostsLib_) {
    auto c = hostsLib_->Combine(declared, stored);
    if (!c) return base::Unexpected(hostsError(c.error()));
    combined = std::move(*c);
  }
  auto enc = encodeHostList(std::move(combined.entries));
  if (!enc) return base::Unexpected(hostsError(enc.error()));
  hostListRead out{std::move(enc->list), std::move(enc->hash), {}};
  if (state) out.diagnostics = state->HostWarnings;
  // Loader warnings come first, then those found while combining; clients receive them in this
  // order.
  out.diagnostics.insert(out.diagnostics.end(), combined.diagnostics.begin(), combined.diagnostics.end());
  return out;
}

// Runs edit on the stored layer and writes the result, then returns the hash of the combined list.
// The edit may run several times, each time on a freshly read layer, so it must not carry results
// over from an earlier attempt.
base::Result<std::string> Server::updateHostList(const hostsEditFunc& edit) {
  // Edits made through this function wait for each other here. The hash check in Put is still
  // needed for writes that reach the store by another way.
  std::lock_guard lock(hostsWriteMu_);
  if (!store_ || !hostsLib_) return base::Unexpected(errNoHostList());
  // Read once, so that all attempts and the final hash rest on the same declared hosts, even if a
  // reload happens meanwhile.
  const hosts::Declared declared = declaredHosts();
  overlay::RawLayer last;
  for (int attempt = 0;;) {
    auto got = store_->Get(overlay::HostsAddress());
    if (!got) return base::Unexpected(storeError(got.error()));
    auto edited = edit(declared, got->layer);
    // The edit returns plain errors of the host rules, and they get their client code here.
    // Callers can therefore pass on the error of updateHostList as it is.
    if (!edited) return base::Unexpected(hostsError(edited.error()));
    // An edit that changes nothing skips the write, so the store is left alone and the hash is
    // computed from the layer just read.
    if (!edited->changed) {
      last = std::move(got->layer);
      break;
    }
    // The hash from Get goes along, and the store refuses the write as stale if the layer has
    // changed since.
    auto put = store_->Put(overlay::HostsAddress(), got->hash, edited->layer);
    if (put) {
      last = std::move(edited->layer);
      break;
    }
    // With attempt starting at 0, the first four stale writes raise it to 4 and loop; the fifth
    // falls through and is reported as a conflict. Other errors end the loop at once.
    if (base::As<overlay::StaleError>(put.error()) && attempt < kHostsMaxRetries) {
      ++attempt;
      continue;
    }
    return base::Unexpected(storeError(put.error()));
  }
  auto combined = hostsLib_->Combine(declared, last);
  if (!combined) return base::Unexpected(hostsError(combined.error()));
  auto enc = encodeHostList(std::move(combined->entries));
  if (!enc) return base::Unexpected(hostsError(enc.error()));
  return std::move(enc->hash);
}

void Server::signalHostsNotifier() {
  if (hostsNotifier_) hostsNotifier_->signal();
}

// Starts the task that turns signals into HostsChanged events. A signal says only that something
// may have changed; the task rereads the whole list, so several signals close together can end in
// one event.
void Server::startHostsNotifier() {
  auto n = std::make_unique<hostsNotifier>();
  std::string last;
  // The list as it stands at the start is the baseline, so a signal that leaves it unchanged
  // announces nothing.
  if (auto r = readHostList()) last = r->hash;
  if (store_) {
    // The callback captures its own handle to the channel and not the notifier, and it ignores
    // changes at other addresses of the store.
    n->cancel = store_->Subscribe([pending = n->pending](const overlay::Address& a, const overlay::Hash&) {
      if (a == overlay::HostsAddress()) (void)pending.TrySend(true);
    });
  }
  // The pointer is taken before the move, which empties n; the object itself stays where it is.
  hostsNotifier* self = n.get();
  hostsNotifier_ = std::move(n);
  // The server stops the task in Close, and waits for it, before it goes.
  base::Go("hosts-notifier", [this, self, last = std::move(last)]() mutable {
    for (;;) {
      // Index 0 is done, so a stop request ends the loop without another read.
      if (base::WaitAny({self->done, self->pending.Readable()}) == 0) break;
      (void)self->pending.TryRecv();
      auto r = readHostList();
      // A failed read keeps last as it was, so the next signal is still compared with the last
      // known list.
      if (!r) {
        log_.Debug("not announcing the host list", {"error", r.error().message()});
        continue;
      }
      if (r->hash == last) continue;
      last = r->hash;
      emitEvent(apitypes::HostsChanged{last});
    }
    // This lets stop() return, so it has to be the last use of the notifier in the task.
    self->exited.Close();
  });
}

void Server::registerHosts() {
  static const netapi::MethodDesc listDesc{
      "hosts.list", "List the server's hosts: the other Jov servers you connect to by label.",
      netapi::DeferredSchema<apitypes::HostsListInput>(&hostsSchemaOptions),
      netapi::DeferredSchema<apitypes::HostsListOutput>(&hostsSchemaOptions), false, false};
  static const netapi::MethodDesc putDesc{
      "hosts.put", "Add a host to the server's host list, or replace the host with the same ID.",
      netapi::DeferredSchema<apitypes::HostsPutInput>(&hostsSchemaOptions),
      netapi::DeferredSchema<apitypes::HostsPutOutput>(&hostsSchemaOptions), false, false};

  router_.Handle("hosts.list", std::make_shared<describedHandler>(
                                   listDesc, [this](const base::Context&, const netapi::Request&)
                                                 -> base::Result<netapi::Output> {
                                     auto r = readHostList();
                                     if (!r) return base::Unexpected(r.error());
                                     return netapi::Output::Of(hostsListResult{base::json::Raw{std::move(r->list)},
                                                                               std::move(r->hash),
                                                                               std::move(r->diagnostics)});
                                   }));

  router_.Handle(
      "hosts.put",
      std::make_shared<describedHandler>(
          putDesc, [this](const base::Context&, const netapi::Request& req) -> base::Result<netapi::Output> {
            if (!store_ || !hostsLib_) return base::Unexpected(errNoHostList());
            hostsPutArgs args;
            if (base::Error err = netapi::DecodeArgs(req, args)) {
              return base::Unexpected(storeErrorf(kHostsBadRequest, "invalid hosts.put request: {}", err.message()));
            }
            // The record is checked before the store is touched, so a malformed host costs no read
            // or write.
            auto entry = hostsLib_->NewEntry(args.Host.text, checkHostEndpoint_);
            if (!entry) return base::Unexpected(hostsError(entry.error()));
            // Taken once outside the edit, so a retried write carries the same time as the first
            // attempt.
            const base::Time now = base::FromSysTime(clock_->Now()).UTC();
            hosts::Entry stored;
            auto hash = updateHostList([&](const hosts::Declared& declared,
                                           const overlay::RawLayer& layer) -> base::Result<hostsEdit> {
              auto combined = hostsLib_->Combine(declared, layer);
              if (!combined) return base::Unexpected(combined.error());
              // The label is checked against declared and stored hosts together, since clients
              // connect by label and see one list.
              if (base::Error err = hostsLib_->CheckLabel(combined->entries, *entry)) return base::Unexpected(err);
              auto put = hostsLib_->Put(layer, *entry, now);
              if (!put) return base::Unexpected(put.error());
              // Each attempt overwrites this, so the answer shows the record from the attempt that
              // succeeded.
              stored = std::move(put->stored);
              return hostsEdit{put->changed, std::move(put->layer)};
            });
            if (!hash) return base::Unexpected(hash.error());
            return netapi::Output::Of(hostsPutResult{std::move(stored.Raw), std::move(*hash)});
          }));

  router_.Handle(
      "hosts.remove",
      netapi::TypedHandler<apitypes::HostsRemoveInput, apitypes::HostsRemoveOutput>(
          "hosts.remove", "Remove a host from the server's host list.",
          [this](const base::Context&, const netapi::Request&,
                 apitypes::HostsRemoveInput& in) -> base::Result<apitypes::HostsRemoveOutput> {
            if (!store_ || !hostsLib_) return base::Unexpected(errNoHostList());
            bool removed = false;
            auto hash = updateHostList([&](const hosts::Declared& declared,
                                           const overlay::RawLayer& layer) -> base::Result<hostsEdit> {
              auto combined = hostsLib_->Combine(declared, layer);
              if (!combined) return base::Unexpected(combined.error());
              // A previous attempt may have set this before its write was refused as stale, so it
              // is worked out anew from the current layers.
              removed = false;
              // Tells whether the ID was in the combined list, not whether the stored layer
              // changed; an ID found in neither leaves it false.
              for (const auto& e : combined->entries) removed = removed || e.Record.ID == in.ID;
              auto gone = hostsLib_->Remove(layer, in.ID);
              if (!gone) return base::Unexpected(gone.error());
              hostsEdit out{gone->changed, std::move(gone->layer)};
              // A declared host comes from the configuration, so dropping a stored record would
              // not make it go away; it is hidden through the stored layer instead. Hide works on
              // the layer that Remove returned, so both changes go out in one write, and either
              // one is enough to require it.
              if (declared.Has(in.ID)) {
                auto hidden = hostsLib_->Hide(out.layer, in.ID);
                if (!hidden) return base::Unexpected(hidden.error());
                out.changed = out.changed || hidden->changed;
                out.layer = std::move(hidden->layer);
              }
              return out;
            });
            if (!hash) return base::Unexpected(hash.error());
            return apitypes::HostsRemoveOutput{removed, std::move(*hash)};
          },
          &schemaOptions));
}

}  // namespace internal::server
