// The server's record of one connected client: its permanent ID, who it is,
// when it first connected and what it says about itself. The client's stream
// owns it and keeps it across reconnects; inside a request the record is
// reached through the request's context.
//
//   auto c = client::New(principal, info);
//   base::Context ctx = c->WithContext(parent);
//   if (auto from = client::FromContext(ctx)) ... from->ID() ...
#pragma once

#include <memory>
#include <mutex>

#include "base/sync/context.h"
#include "base/time.h"
#include "internal/server/identity/identity.h"
#include "sdk/apitypes/client.h"
#include "sdk/apitypes/ids.h"

namespace internal::client {

class Client : public std::enable_shared_from_this<Client> {
 public:
  struct PassKey {
   private:
    PassKey() = default;
    friend std::shared_ptr<Client> New(::internal::server::identity::Principal, ::sdk::apitypes::ClientInfo);
  };
  Client(PassKey, ::internal::server::identity::Principal principal, ::sdk::apitypes::ClientInfo info);

  const ::sdk::apitypes::ClientID& ID() const { return id_; }
  const ::internal::server::identity::Principal& Principal() const { return principal_; }
  base::Time CreatedAt() const { return createdAt_; }
  // A copy of what the client says about itself.
  ::sdk::apitypes::ClientInfo Info() const;

  // A context that carries this record. A member of the record rather than
  // a function taking a pointer, so no caller can hand it a missing one.
  base::Context WithContext(const base::Context& parent);

 private:
  const ::sdk::apitypes::ClientID id_;
  const ::internal::server::identity::Principal principal_;
  const base::Time createdAt_;
  mutable std::mutex infoMu_;
  ::sdk::apitypes::ClientInfo info_;
};

// A new record with a fresh ID, created now; info is already cleaned.
std::shared_ptr<Client> New(::internal::server::identity::Principal principal, ::sdk::apitypes::ClientInfo info);

// The record the context carries, or none.
std::shared_ptr<Client> FromContext(const base::Context& ctx);

}  // namespace internal::client
