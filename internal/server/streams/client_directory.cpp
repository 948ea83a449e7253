// client.list and client.inspect: who else is connected, described the same
// way as the client events describe a client; and the decoder every client.*
// method of a stream shares.
#include <algorithm>
#include <mutex>

#include "internal/jsonscan/jsonscan.h"
#include "internal/server/registry/routing.h"
#include "internal/server/streams/stream.h"

namespace internal::server {
namespace {

namespace js = ::internal::jsonschema;

// The server's settings, and the texts of a client's description.
const ::sdk::block::api::SchemaOptions& directorySchemaOptions() {
  // Built once, on first use, and kept for the life of the program, so the reference stays valid
  // for the handlers that are given this function.
  static const auto o = [] {
    ::sdk::block::api::SchemaOptions o = serverSchemaOptions();
    // These types get the schema of a plain string, on top of what the server's settings already
    // hold.
    o.Set<apitypes::ClientKind>(js::TypeSchema("string"));
    o.Set<apitypes::ClientPlatform>(js::TypeSchema("string"));
    o.Set<apitypes::ClientConnectionState>(js::TypeSchema("string"));
    o.Set<apitypes::PrincipalKind>(js::TypeSchema("string"));
    o.Set<apitypes::PrincipalTransport>(js::TypeSchema("string"));
    o.Set<apitypes::ActionKind>(js::TypeSchema("string"));
    return o;
  }();
  return o;
}

}  // namespace

apitypes::ClientView Stream::clientView() const {
  apitypes::ClientView v;
  v.ClientID = client_->ID();
  v.Info = client_->Info();
  v.Principal = client_->Principal().API();
  v.ConnectedAt = client_->CreatedAt();
  // A zero time means the connection is up. State and time are then both left unset, and they are
  // missing from the encoded view.
  if (base::Time lost = client_->ConnectionLostAt(); !lost.IsZero()) {
    v.ConnectionState = apitypes::ClientConnectionLost;
    v.ConnectionLostAt = lost;
  }
  {
    // The lock covers only the walk over attached_. The IDs are copied out, so sorting can happen
    // after it is released.
    std::lock_guard l(mu_);
    for (const auto& [id, entry] : attached_) {
      if (!entry.pending()) v.SessionIDs.push_back(id);
    }
  }
  // Sorted by their text, so the order does not depend on the order of attaching.
  std::sort(v.SessionIDs.begin(), v.SessionIDs.end(),
            [](const SessionID& a, const SessionID& b) { return a.String() < b.String(); });
  return v;
}

std::vector<apitypes::ClientView> StreamServer::serveClientList(const base::Context&, const netapi::Request&,
                                                                const apitypes::ClientListInput& in) const {
  std::vector<apitypes::ClientView> out;
  // The filters work on a snapshot and keep its order. A zero SessionID or an empty Kinds filters
  // nothing, and when both are given a client must pass both. Within Kinds one match is enough:
  // app and cli together list clients of either kind. The view is built first because the session
  // filter reads its SessionIDs.
  for (const auto& s : streams_.snapshot()) {
    apitypes::ClientView v = s->clientView();
    if (!in.SessionID.IsZero() &&
        std::find(v.SessionIDs.begin(), v.SessionIDs.end(), in.SessionID) == v.SessionIDs.end()) {
      continue;
    }
    if (!in.Kinds.empty() && std::find(in.Kinds.begin(), in.Kinds.end(), v.Info.Kind) == in.Kinds.end()) continue;
    out.push_back(std::move(v));
  }
  return out;
}

base::Result<apitypes::ClientInspectOutput> StreamServer::serveClientInspect(
    const base::Context&, const netapi::Request&, const apitypes::ClientInspectInput& in) const {
  // Refused before the lookup, so that a forgotten client_id is reported as a bad request and not
  // as a client that was not found.
  if (in.ClientID.IsZero()) {
    return base::Unexpected(
        netapi::NewInvalidRequestError(base::Errorf("decoding client.inspect input: client_id is required")));
  }
  StreamPtr s = streams_.lookup(in.ClientID);
  if (!s) return base::Unexpected(base::MakeError<ClientNotFoundError>(in.ClientID));
  return apitypes::ClientInspectOutput{s->clientView(), s->client()->Actions()};
}

// Both handlers capture this, so the server must outlive every request the router serves.
void StreamServer::registerClientDirectory(netapi::Router& router) {
  router.Handle("client.list",
                netapi::TypedHandler<apitypes::ClientListInput, apitypes::ClientListOutput>(
                    "client.list", "List the clients connected to the server, in the order they connected.",
                    [this](const base::Context& ctx, const netapi::Request& req,
                           apitypes::ClientListInput& in) -> base::Result<apitypes::ClientListOutput> {
                      return apitypes::ClientListOutput{serveClientList(ctx, req, in)};
                    },
                    &directorySchemaOptions));
  router.Handle("client.inspect",
                netapi::TypedHandler<apitypes::ClientInspectInput, apitypes::ClientInspectOutput>(
                    "client.inspect", "Get one connected client's details, including the actions it offers.",
                    [this](const base::Context& ctx, const netapi::Request& req, apitypes::ClientInspectInput& in) {
                      return serveClientInspect(ctx, req, in);
                    },
                    &directorySchemaOptions));
}

namespace detail {

// dst is filled before the refused members are looked for, so it may hold decoded values even when
// an error comes back. Callers must use it only after an empty error.
base::Error decodeClientRequest(std::string_view method, std::string_view args, const base::json::TypeDesc& type,
                                void* dst, std::span<const refusedMember> refused) {
  std::string_view text = args;
  // Blank arguments count as an empty object, so a method whose members are all optional can be
  // called with none.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) text = "{}";
  if (base::Error err = base::json::Unmarshal(text, type, dst)) {
    return base::Errorf("decoding {} input: {}", method, err);
  }
  // Decoding lets unknown members pass, so the refused ones are searched for in the text itself.
  // What counts is that the member is there, not its value: a client_id of null is refused as
  // well. Only the top level is searched.
  for (const refusedMember& r : refused) {
    if (::internal::jsonscan::TopLevelValue(text, r.name)) {
      return base::Errorf("decoding {} input: {} is not accepted: {}", method, base::Quote(r.name), r.reason);
    }
  }
  return {};
}

}  // namespace detail
}  // namespace internal::server
