/*
 * Turns each typed call into one named JSON call on an invoker and, where a result is expected,
 * decodes the reply into an output record. Client and ControlClient are themselves the invoker
 * their API base points at, so Create on either goes through Invoke to that class's own InvokeRaw
 * and on to the library client it wraps. An error from Invoke is passed up as it is.
 */
#include "sdk/blockserver/apiclient/apiclient.h"

namespace sdk::blockserver::apiclient {

using base::Error;
using base::Result;
using base::Unexpected;

Result<std::vector<::sdk::apitypes::ListedBlockCreator>> API::CreatorList(const base::Context& ctx) const {
  ::sdk::apitypes::BlockCreatorListOutput out;
  if (Error err = Invoke(ctx, *invoker_, bt::kMethodCreatorList, lib::NoArgs{}, &out)) return Unexpected(err);
  // A member of a local is not moved implicitly on return; without std::move the whole list would
  // be copied.
  return std::move(out.Creators);
}

Result<bt::BlockID> API::Create(const base::Context& ctx, const bt::CreateInput& in) const {
  bt::CreateOutput out;
  if (Error err = Invoke(ctx, *invoker_, bt::kMethodCreate, in, &out)) return Unexpected(err);
  return out.BlockID;
}

Result<base::json::Raw> API::Method(const base::Context& ctx, const bt::MethodInput& in) const {
  // Raw as the output type keeps the reply as text instead of decoding it into a record, so its
  // spacing survives.
  base::json::Raw out;
  if (Error err = Invoke(ctx, *invoker_, bt::kMethodMethod, in, &out)) return Unexpected(err);
  return out;
}

Error API::Event(const base::Context& ctx, const bt::EventInput& in) const {
  return Invoke(ctx, *invoker_, bt::kMethodEvent, in);
}

Error API::Close(const base::Context& ctx, bt::BlockID id) const {
  return Invoke(ctx, *invoker_, bt::kMethodClose, bt::CloseInput{id});
}

Error API::Snapshot(const base::Context& ctx, const bt::SnapshotInput& in) const {
  return Invoke(ctx, *invoker_, bt::kMethodSnapshot, in);
}

Result<bt::BlockID> API::Restore(const base::Context& ctx, const bt::RestoreInput& in) const {
  bt::RestoreOutput out;
  if (Error err = Invoke(ctx, *invoker_, bt::kMethodRestore, in, &out)) return Unexpected(err);
  return out.BlockID;
}

Result<std::string> Client::InvokeRaw(const base::Context& ctx, std::string_view method, std::string_view args) {
  return inner_.InvokeRaw(ctx, method, args);
}

Result<std::shared_ptr<ControlClient>> Client::Control(const base::Context& ctx) const {
  // A failed connection returns its error here, so no ControlClient is built around it.
  JOV_ASSIGN_OR_RETURN(auto inner, inner_.Control(ctx));
  return std::make_shared<ControlClient>(std::move(inner));
}

Result<std::shared_ptr<Client>> NewConfig(std::string_view baseURL, std::shared_ptr<lib::HTTPClient> http) {
  JOV_ASSIGN_OR_RETURN(auto inner, lib::NewConfig({.BaseURL = std::string(baseURL), .HTTPClient = std::move(http)}));
  return std::make_shared<Client>(std::move(inner));
}

Result<std::string> ControlClient::InvokeRaw(const base::Context& ctx, std::string_view method,
                                             std::string_view args) {
  return inner_->InvokeRaw(ctx, method, args);
}

Result<bt::Event> ControlClient::ReadEvent(const base::Context& ctx) {
  // The frame has left the queue before its payload is decoded, so a payload that fails costs only
  // that event and the next call reads the one after it.
  JOV_ASSIGN_OR_RETURN(auto frame, inner_->ReadEvent(ctx));
  return bt::DecodeEvent(frame.Payload.text);
}

}  // namespace sdk::blockserver::apiclient
