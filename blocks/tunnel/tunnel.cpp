/*
 * Turns a flavor name and its options into a tunnel block, and holds the checks and the stream
 * wrapper for serving data streams. Create decodes the options strictly and hands them to the
 * flavor's maker; Restore runs Create again and relabels some of its failures. For a stream,
 * checkStream yields the name and the caller, ownerState judges ownership and counts relays, and
 * relayStream presents the stream to the relay. A relayStream can end through its context or
 * through Close, and its mutex settles which of the two fixes the recorded result.
 */
#include "blocks/tunnel/tunnel.h"

#include "base/fs/files.h"
#include "base/fs/home.h"
#include "base/fs/path.h"
#include "base/text/strings.h"
#include "internal/jsonschema/schema.h"
#include "internal/netapi/netapi.h"
#include "sdk/block/api/method.h"
#include "sdk/block/api/schema.h"

namespace blocks::tunnel {

namespace blk = ::sdk::block;
namespace api = ::sdk::block::api;
namespace data = ::sdk::block::data;
namespace jsonschema = ::internal::jsonschema;
namespace netapi = ::internal::netapi;

namespace {

// A ClientID is described as a plain JSON string in the served schemas.
api::SchemaOptions clientIDRules() {
  api::SchemaOptions o;
  o.Set<sdk::apitypes::ClientID>(jsonschema::TypeSchema("string"));
  return o;
}

// The handler takes the block as its first argument instead of capturing one, so a single compiled
// table can serve any number of blocks; API() binds it to one of them.
api::Compiled<tunnelBlock*> buildTable() {
  api::Spec<tunnelBlock*> spec;
  spec.Methods = {api::Method<tunnelBlock*, InfoReq, Info>(
      "info", "Return what the tunnel forwards and how many connections it is relaying.",
      api::SchemaOf<InfoReq>(), api::SchemaOf<Info>(clientIDRules()),
      [](tunnelBlock* b, const base::Context& ctx, InfoReq req) { return b->infoAPI(ctx, std::move(req)); })};
  spec.Events = {api::NewEvent("connection_requested", api::SchemaOf<ConnectionRequested>(clientIDRules()))};
  return api::MustCompile(spec);
}

base::Error invalid(base::Error cause) { return netapi::NewInvalidRequestError(std::move(cause)); }

}  // namespace

const api::Compiled<tunnelBlock*>& MethodTable() {
  // Allocated once and never freed, so the reference stays valid even while other static objects
  // are being destroyed. Concurrent first calls wait for one construction.
  static const api::Compiled<tunnelBlock*>* table = new api::Compiled<tunnelBlock*>(buildTable());
  return *table;
}

api::API tunnelBlock::API() { return MethodTable().Bind(this); }

jsonschema::SchemaPtr DialOptionsSchema() { return api::SchemaOf<DialOptions>(); }
jsonschema::SchemaPtr ListenOptionsSchema() { return api::SchemaOf<ListenOptions>(); }

// ---------------------------------------------------------------- creator

blk::CreatorInfo Creator::Describe() {
  return {"Tunnel", "Forwards connections between this machine and a client.", ""};
}

namespace {

// Every new session asks for the flavors; their schemas are read-only once
// inferred, so the process makes them once.
const blk::Flavors& flavors() {
  static const blk::Flavors made = [] {
    blk::Flavors out;
    out["dial"] = blk::Flavor{
        "Dial tunnel",
        "Connects to a fixed host and port, or a Unix socket, for each stream the owner opens, like ssh -L.",
        DialOptionsSchema()};
    out["listen"] = blk::Flavor{"Listen tunnel",
                                "Listens on an address or a Unix socket and has the owner connect each accepted "
                                "connection onward, like ssh -R.",
                                ListenOptionsSchema()};
    return out;
  }();
  return made;
}

}  // namespace

blk::Flavors Creator::Flavors() { return flavors(); }

void PrepareFlavors() { (void)flavors(); }

api::Descriptor Creator::DescribeAPI() { return MethodTable().Describe(); }

base::Result<std::shared_ptr<blk::Block>> Creator::Create(const base::Context& ctx, std::string_view flavor,
                                                          const blk::Options& options) {
  // Refused before anything is decoded, so an ended context never gets as far as opening a
  // listener.
  if (ctx.IsDone()) return base::Unexpected(ctx.Err());
  if (flavor == "dial") {
    auto opts = blk::DecodeOptionsStrict<DialOptions>(options);
    if (!opts) return base::Unexpected(opts.error());
    auto b = newDialerBlock(*opts);
    if (!b) return base::Unexpected(b.error());
    return std::shared_ptr<blk::Block>(std::move(*b));
  }
  if (flavor == "listen") {
    auto opts = blk::DecodeOptionsStrict<ListenOptions>(options);
    if (!opts) return base::Unexpected(opts.error());
    return newListenerBlock(ctx, *opts, AgentSockets);
  }
  return base::Unexpected(invalid(base::Errorf("unknown flavor {}", base::Quote(flavor))));
}

base::Result<std::shared_ptr<blk::Block>> Creator::Restore(const base::Context& ctx, std::string_view flavor,
                                                           const blk::Options& options, sdk::fsx::ReadFS*) {
  auto b = Create(ctx, flavor, options);
  if (b || flavor != "listen") return b;
  // A socket path or the session's agent socket is a fixed place: when it
  // cannot be taken again, trying afresh would fail the same way.
  auto opts = blk::DecodeOptionsStrict<ListenOptions>(options);
  // Decodes again because Create does not hand its options back. With {"path":"/run/a.sock"} held
  // by a live socket the error becomes ErrCannotRestore, while a busy {"port":8080} keeps Create's
  // own error, as do options that fail to decode.
  if (opts && (!opts->Path.empty() || opts->SSHAgent)) {
    return base::Unexpected(base::Errorf("{}: {}", blk::ErrCannotRestore, b.error()));
  }
  return b;
}

// ---------------------------------------------------------------- shared checks

base::Error checkClientEnd(std::string_view name, std::string_view value) {
  // Counts bytes, not characters: 128 two-byte UTF-8 letters make 256 and are refused.
  if (value.size() <= kMaxClientEnd) return {};
  return invalid(base::Errorf("{} is {} bytes, longer than {}", name, value.size(), kMaxClientEnd));
}

base::Result<streamCaller> checkStream(const base::Context& ctx, const data::Ref& ref) {
  // The subprotocol is judged first, so a stream with both a foreign subprotocol and a bad ref
  // reports the subprotocol.
  std::string sub = data::Subprotocol(ctx);
  if (sub != kSubprotocol) {
    return base::Unexpected(base::Errorf("{}: {}", data::ErrSubprotocolNotSupported, base::Quote(sub)));
  }
  const std::string& r = ref.String();
  // "conn:" alone has the prefix's length of 5 and is refused for its empty name; "conn:x" gives
  // "x".
  if (!r.starts_with(kRefPrefix) || r.size() == kRefPrefix.size()) {
    return base::Unexpected(base::Errorf("{}: {}", data::ErrRefNotFound, base::Quote(r)));
  }
  auto [client, ok] = data::ClientID(ctx);
  (void)ok;  // a missing caller is the zero ID, which the owner check refuses
  return streamCaller{r.substr(kRefPrefix.size()), client};
}

base::Error notOwnerError() {
  return data::NewCloseError(data::ClosePolicy, base::New("tunnel: only the block's owner may open its streams"));
}

base::Error relayError(base::Error err) {
  if (!err) return {};
  // Passed bare so that the close code stays that of a closed block; wrapping it would report an
  // abort.
  if (base::Is(err, data::ErrBlockClosed)) return err;
  return data::NewCloseError(data::CloseAborted, std::move(err));
}

base::Result<std::string> resolvePath(std::string_view name, std::string_view path) {
  std::string full;
  if (path.starts_with("/")) {
    full = std::string(path);
  } else if (path.starts_with("~/")) {
    auto home = base::UserHomeDir();
    if (!home) {
      return base::Unexpected(
          invalid(base::Errorf("{}: cannot resolve {}: finding the home directory: {}", name, base::Quote(path),
                               home.error())));
    }
    // substr(2) drops "~/": home /home/u and "~/s/../a" make /home/u/s/../a, which CleanPath turns
    // into /home/u/a.
    full = *home + "/" + std::string(path.substr(2));
  } else {
    return base::Unexpected(invalid(
        base::Errorf("{}: {} is not an absolute path and does not start with ~/", name, base::Quote(path))));
  }
  return base::CleanPath(full);
}

// ---------------------------------------------------------------- owner and count

bool ownerState::isOwner(const sdk::apitypes::ClientID& client) const {
  std::lock_guard lock(mu);
  // Both zero tests matter: before an owner is set, a caller without an ID would otherwise compare
  // equal to it and pass.
  return !owner.IsZero() && !client.IsZero() && owner == client;
}

std::function<void()> ownerState::track() {
  {
    std::lock_guard lock(mu);
    ++connections;
  }
  // Holds a bare pointer to this state, so it must run before the state is destroyed, and exactly
  // once, since each call subtracts one.
  return [this] {
    std::lock_guard lock(mu);
    --connections;
  };
}

// ---------------------------------------------------------------- relay stream

std::shared_ptr<relayStream> newRelayStream(const base::Context& ctx, data::Stream& stream) {
  std::shared_ptr<relayStream> rs(new relayStream(stream));
  rs->ctx_ = ctx;
  // A weak pointer, so a registration on a long-lived context does not keep the relay stream
  // alive.
  std::weak_ptr<relayStream> weak = rs;
  auto handle = base::AfterFunc(ctx, [weak] {
    if (auto self = weak.lock()) self->ctxDone();
  });
  {
    std::lock_guard lock(rs->mu_);
    rs->stop_ = handle;
  }
  return rs;
}

relayStream::~relayStream() { stop_.Stop(); }

void relayStream::ctxDone() {
  {
    std::lock_guard lock(mu_);
    base::Error cause = base::Cause(ctx_);
    // Recorded before done_ closes, because Err reads failed_ as soon as it sees done_ closed. A
    // Close that took the lock first has settled the outcome, so nothing is recorded.
    if (!closed_ && !base::Is(cause, data::ErrClosedByClient)) failed_ = cause;
  }
  done_.Close();
}

base::Error relayStream::Err() const {
  if (!done_.IsClosed()) return {};
  std::lock_guard lock(mu_);
  return failed_;
}

void relayStream::CancelRead(base::Error cause) {
  {
    std::lock_guard lock(mu_);
    if (!cause_ && !closed_) cause_ = cause;
  }
  // Forwarded outside the lock and on every call, not just the first; for a stream without
  // ReadCanceler the cause is merely recorded.
  if (auto* rc = dynamic_cast<::internal::streamrelay::ReadCanceler*>(&s_)) rc->CancelRead(std::move(cause));
}

base::Error relayStream::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
  }
  stop_.Stop();
  done_.Close();
  // Last, because it lets Wait return, after which the stream behind s_ may go away.
  released_.Close();
  return {};
}

base::Error relayStream::Wait() {
  released_.Wait();
  std::lock_guard lock(mu_);
  return cause_;
}

}  // namespace blocks::tunnel
