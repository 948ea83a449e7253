#include "internal/server/core/scripthost.h"

#include <utility>

#include "base/sync/task.h"
#include "internal/client/client.h"
#include "internal/script/hostdecl/hostdecl.h"
#include "internal/script/lualib/lualib.h"
#include "internal/script/script.h"
#include "internal/script/settingdecl/settingdecl.h"
#include "sdk/apiclient/invoke.h"
#include "sdk/apitypes/events.h"

namespace internal::server {

namespace {

namespace client = ::internal::client;

// The script host's sentinels as the client records test them.
base::Error clientError(const base::Error& err) {
  if (err == base::Error(script::ErrScriptClosed)) return client::ErrScriptClosed;
  if (err == base::Error(script::ErrScriptQueueFull)) return client::ErrScriptQueueFull;
  return err;
}

}  // namespace

script::Event toScriptEvent(const client::ScriptEvent& e) {
  return script::Event{
      .Source = e.Source,
      .Type = e.Type,
      .SessionID = e.SessionID,
      .BlockID = e.BlockID,
      .Payload = e.Payload.text,
      .BlockCreatorName = e.BlockCreatorName,
      .BlockEventName = e.BlockEventName,
      .InputKey = e.InputKey,
      .HasInputKey = e.HasInputKey,
  };
}

namespace {

script::Event toEvent(const client::ScriptEvent& e) { return toScriptEvent(e); }

client::ScriptEvent fromEvent(script::Event e) {
  return client::ScriptEvent{
      .Source = std::move(e.Source),
      .Type = std::move(e.Type),
      .SessionID = e.SessionID,
      .BlockID = e.BlockID,
      .Payload = base::json::Raw{std::move(e.Payload)},
      .BlockCreatorName = std::move(e.BlockCreatorName),
      .BlockEventName = std::move(e.BlockEventName),
      .InputKey = e.InputKey,
      .HasInputKey = e.HasInputKey,
  };
}

// A method that gives nothing answers the empty text, as the script host's
// invokers do.
class invokerAdapter final : public ::sdk::apiclient::Invoker {
 public:
  explicit invokerAdapter(std::shared_ptr<client::Invoker> inner) : inner_(std::move(inner)) {}
  base::Result<std::string> InvokeRaw(const base::Context& ctx, std::string_view method,
                                      std::string_view args) override {
    auto r = inner_->InvokeRaw(ctx, method, args);
    if (!r) return base::Unexpected(r.error());
    return r->value_or(std::string());
  }

 private:
  std::shared_ptr<client::Invoker> inner_;
};

// Hosts and settings come from the server's init.lua: in a client's script
// jov.host and jov.set only warn while it loads, and raise afterwards.
std::shared_ptr<script::lualib::Library> declarations(const client::ScriptOption& o) {
  if (o.library == client::ScriptOption::LibraryKind::HostDeclarations) return script::hostdecl::Refuse(o.refusal);
  return script::settingdecl::Refuse(o.refusal);
}

class scriptAdapter final : public client::Script {
 public:
  explicit scriptAdapter(std::shared_ptr<script::Script> s) : s_(std::move(s)) {}

  client::KeyInterests keyInterests() const override { return {.Bindings = s_->KeyInterests()}; }

  // The client's layer is the key-map layer the script's load gave; its
  // function bindings carry Script.
  client::Layer layer() const override { return s_->Keymap(); }

  std::vector<::sdk::apitypes::Action> actions() const override { return s_->Actions(); }

  bool interests(const client::ScriptEvent& event) const override { return s_->Interested(toEvent(event)); }

  void Close() override { (void)s_->Close(); }

  client::SequenceDispatch DispatchSequence(const base::Context& ctx, const ::sdk::block::input::KeySequence& prefix,
                                            const client::ScriptEvent& key) override {
    script::DispatchResult r = s_->DispatchSequence(ctx, prefix, toEvent(key));
    client::SequenceDispatch out;
    out.Taken = r.Handled;
    // The error passes through to translate the sentinels; most answers are
    // there already when the dispatch could not be queued.
    base::Chan<base::Error> err = out.Err;
    if (auto now = r.Done.TryRecv()) {
      (void)err.TrySend(clientError(*now));
      err.Close();
      return out;
    }
    base::Go("script-answer", [done = r.Done, err] {
      auto e = done.Recv(base::Background());
      (void)err.TrySend(e ? clientError(*e) : client::ErrScriptClosed);
      err.Close();
    });
    return out;
  }

  bool InterestedInSequence(const ::sdk::block::input::KeySequence& prefix,
                            const client::ScriptEvent& key) const override {
    return s_->InterestedInSequence(prefix, toEvent(key));
  }

  base::Error TryDispatch(const base::Context& ctx, const client::ScriptEvent& event) override {
    auto r = s_->TryDispatch(ctx, toEvent(event));
    if (!r) return clientError(r.error());
    return {};
  }

 private:
  std::shared_ptr<script::Script> s_;
};

class clientScriptHost final : public client::ScriptHost {
 public:
  base::Result<std::shared_ptr<client::Script>> NewContext(const base::Context& ctx,
                                                           const std::vector<client::ScriptOption>& options) override {
    std::vector<script::Option> opts;
    for (const auto& o : options) {
      switch (o.kind) {
        case client::ScriptOption::Kind::Sandbox: opts.push_back(script::WithSandbox(o.sandbox)); break;
        case client::ScriptOption::Kind::Source: opts.push_back(script::WithSource(o.name, o.source)); break;
        case client::ScriptOption::Kind::API:
          if (const auto* d = dynamic_cast<const ScriptAPIDescription*>(o.api.get())) {
            opts.push_back(script::WithAPI(o.name, d->descriptor()));
          }
          break;
        case client::ScriptOption::Kind::Invoker:
          if (o.invoker) opts.push_back(script::WithInvoker(std::make_shared<invokerAdapter>(o.invoker)));
          break;
        case client::ScriptOption::Kind::Library: opts.push_back(script::WithLibrary(declarations(o))); break;
      }
    }
    auto s = script::NewContext(ctx, std::move(opts));
    if (!s) return base::Unexpected(s.error());
    return std::shared_ptr<client::Script>(std::make_shared<scriptAdapter>(std::move(*s)));
  }
};

}  // namespace

client::ScriptHost& ClientScriptHost() {
  static clientScriptHost* host = new clientScriptHost();
  return *host;
}

std::optional<std::string> OfferScriptEvent(client::Client& c, const base::Context& ctx,
                                            const ::sdk::apitypes::SessionEvent& ev) {
  auto event = script::FromSessionEvent(ev);
  if (!event) return std::nullopt;
  std::string name = event->Name();
  if (c.DispatchEvent(ctx, fromEvent(std::move(*event)))) return name;
  return std::nullopt;
}

}  // namespace internal::server
