// The typed calls of a block server's seven methods, over either transport:
// Client opens one short control connection per call; ControlClient makes
// every call on one long-lived connection that also carries the block
// server's events.
//
//   JOV_ASSIGN_OR_RETURN(auto c, blockserver::apiclient::NewConfig("http://plugin", http));
//   JOV_ASSIGN_OR_RETURN(auto creators, c->CreatorList(ctx));
//   JOV_ASSIGN_OR_RETURN(auto control, c->Control(ctx));
//   JOV_ASSIGN_OR_RETURN(auto ev, control->ReadEvent(ctx));
//
// Errors of the connection and the block server's error answers come back as
// the API client library gives them, so callers can look at a response's
// code ("method_not_found") and test the library's sentinels.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "base/sync/context.h"
#include "base/sync/signal.h"
#include "sdk/apiclient/client.h"
#include "sdk/apiclient/control.h"
#include "sdk/apiclient/errors.h"
#include "sdk/apiclient/invoke.h"
#include "sdk/apitypes/help.h"
#include "sdk/blockserver/apitypes/apitypes.h"

namespace sdk::blockserver::apiclient {

namespace lib = ::sdk::apiclient;
namespace bt = ::sdk::blockserver::apitypes;

// The library's own sentinels, the very same values.
inline constexpr const base::Sentinel& ErrControlClosed = lib::ErrControlClosed;
inline constexpr const base::Sentinel& ErrControlMessageTooLarge = lib::ErrControlMessageTooLarge;

// One call of a method by name: raw JSON arguments (empty: none) in, the
// raw result out.
using Invoker = lib::Invoker;

// Calls method through invoker: see sdk::apiclient::Invoke for how
// arguments are sent and results read.
using lib::Invoke;

// The seven typed calls over one invoker; the caller's context is passed
// through unchanged.
class API {
 public:
  explicit API(Invoker& invoker) : invoker_(&invoker) {}

  base::Result<std::vector<::sdk::apitypes::ListedBlockCreator>> CreatorList(const base::Context& ctx) const;
  base::Result<bt::BlockID> Create(const base::Context& ctx, const bt::CreateInput& in) const;
  // The method's own result, unchanged.
  base::Result<base::json::Raw> Method(const base::Context& ctx, const bt::MethodInput& in) const;
  base::Error Event(const base::Context& ctx, const bt::EventInput& in) const;
  base::Error Close(const base::Context& ctx, bt::BlockID id) const;
  base::Error Snapshot(const base::Context& ctx, const bt::SnapshotInput& in) const;
  base::Result<bt::BlockID> Restore(const base::Context& ctx, const bt::RestoreInput& in) const;

 private:
  Invoker* invoker_;
};

class ControlClient;

// One fresh control connection per call, dropped as soon as the call ends.
class Client final : public Invoker, public API {
 public:
  explicit Client(lib::Client inner) : API(static_cast<Invoker&>(*this)), inner_(std::move(inner)) {}
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  base::Result<std::string> InvokeRaw(const base::Context& ctx, std::string_view method,
                                      std::string_view args) override;
  // A long-lived control connection to the same block server.
  base::Result<std::shared_ptr<ControlClient>> Control(const base::Context& ctx) const;
  const lib::Client& Inner() const { return inner_; }

 private:
  lib::Client inner_;
};

// A Client for the block server at baseURL; the URL is checked here, before
// any connection. A null http takes the library's default.
base::Result<std::shared_ptr<Client>> NewConfig(std::string_view baseURL, std::shared_ptr<lib::HTTPClient> http);

// Calls on one long-lived connection, and the block server's events.
class ControlClient final : public Invoker, public API {
 public:
  explicit ControlClient(std::shared_ptr<lib::ControlClient> inner)
      : API(static_cast<Invoker&>(*this)), inner_(std::move(inner)) {}
  ControlClient(const ControlClient&) = delete;
  ControlClient& operator=(const ControlClient&) = delete;

  base::Result<std::string> InvokeRaw(const base::Context& ctx, std::string_view method,
                                      std::string_view args) override;
  // The oldest queued event, decoded; waits for one, the connection's end
  // (its shutdown error) or ctx's end. An event that does not decode gives
  // the decoding error and is gone from the queue.
  base::Result<bt::Event> ReadEvent(const base::Context& ctx);
  // Drops the connection at once, without the closing handshake.
  void CloseNow() { inner_->CloseNow(); }
  // The closing handshake with status and reason (Close is block.close).
  base::Error CloseControl(int status, std::string_view reason) { return inner_->Close(status, reason); }
  base::SignalView Done() const { return inner_->Done(); }
  // How the connection ended; nothing while it is open.
  std::optional<lib::ControlStatus> Status() const { return inner_->Status(); }
  const std::shared_ptr<lib::ControlClient>& Inner() const { return inner_; }

 private:
  std::shared_ptr<lib::ControlClient> inner_;
};

}  // namespace sdk::blockserver::apiclient
