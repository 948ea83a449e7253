#include "internal/client/client.h"

namespace internal::client {
namespace {

constexpr base::ContextKey<std::shared_ptr<Client>> clientKey{"client.record"};

}  // namespace

Client::Client(PassKey, ::internal::server::identity::Principal principal, ::sdk::apitypes::ClientInfo info)
    : id_(::sdk::apitypes::NewClientID()), principal_(std::move(principal)), createdAt_(base::Now()),
      info_(std::move(info)) {}

::sdk::apitypes::ClientInfo Client::Info() const {
  std::lock_guard lock(infoMu_);
  return info_;
}

base::Context Client::WithContext(const base::Context& parent) {
  return base::WithValue(parent, clientKey, shared_from_this());
}

std::shared_ptr<Client> New(::internal::server::identity::Principal principal, ::sdk::apitypes::ClientInfo info) {
  return std::make_shared<Client>(Client::PassKey{}, std::move(principal), std::move(info));
}

std::shared_ptr<Client> FromContext(const base::Context& ctx) {
  if (const std::shared_ptr<Client>* c = ctx.Value(clientKey)) return *c;
  return nullptr;
}

}  // namespace internal::client
