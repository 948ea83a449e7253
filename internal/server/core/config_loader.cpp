// The server's configuration loader: config::Loader behind the port the
// client methods read, with the configuration script's invoker and prompter.
#include <memory>
#include <mutex>
#include <utility>

#include "base/sync/published.h"
#include "base/sync/task.h"
#include "internal/config/config.h"
#include "internal/script/script.h"
#include "internal/server/streams/client_calls.h"
#include "internal/server/requests/invoker.h"
#include "internal/server/core/scripthost.h"
#include "internal/server/core/server.h"
#include "sdk/apiclient/invoke.h"

namespace internal::server {
namespace {

// The script host's invoker over the server's: a method that gives nothing
// answers the empty text, and a call to another server can be collected
// later, so an action body that waits for it does not hold its script.
class configInvoker final : public script::DeferredInvoker {
 public:
  explicit configInvoker(std::shared_ptr<configScriptInvoker> inner) : inner_(std::move(inner)) {}

  base::Result<std::string> InvokeRaw(const base::Context& ctx, std::string_view method,
                                      std::string_view args) override {
    // Two layers come back: a failed call is an error, while a successful call may hold no value,
    // and that becomes the empty text.
    auto r = inner_->InvokeRaw(ctx, method, args);
    if (!r) return base::Unexpected(r.error());
    return r->value_or(std::string());
  }

  base::Result<base::Chan<script::Reply>> InvokeDeferred(const base::Context& ctx, std::string_view method,
                                                         std::string_view args) override {
    auto q = inner_->InvokeDeferred(ctx, method, args);
    // Only a failure to start the call is returned here. A later one travels in the reply's Err.
    if (!q) return base::Unexpected(q.error());
    // Room for one reply lets the relay task hand it over without blocking, even when nobody is
    // receiving any more.
    base::Chan<script::Reply> out(1);
    base::Go("config-relay-reply", [in = std::move(*q), out] {
      // Waits on a background context, so the end of ctx does not stop the relay. It ends when
      // Recv returns, and a failed Recv becomes the reply's error.
      auto r = in.Recv(base::Background());
      script::Reply reply;
      if (!r) {
        reply.Err = r.error();
      } else {
        reply.Result = std::move(r->result.text);
        reply.Err = std::move(r->err);
      }
      (void)out.TrySend(std::move(reply));
      out.Close();
    });
    return out;
  }

 private:
  std::shared_ptr<configScriptInvoker> inner_;
};

// Matches the exact text; an empty or unknown origin counts as API.
script::Origin originOf(std::string_view origin) {
  if (origin == "key") return script::Origin::Key;
  if (origin == "palette") return script::Origin::Palette;
  if (origin == "script") return script::Origin::Script;
  return script::Origin::API;
}

// Takes the state by value so that its parts can be moved out. The actions go behind a shared
// pointer to const, which lets holders share one list without copying it.
std::shared_ptr<const ConfigState> toConfigState(config::State st) {
  auto out = std::make_shared<ConfigState>();
  out->Layer = std::move(st.Layer);
  out->Actions = std::make_shared<const std::vector<apitypes::Action>>(std::move(st.Actions));
  out->ActionSchemas = std::move(st.ActionSchemas);
  out->Path = std::move(st.Path);
  out->Exists = st.Exists;
  out->Failed = st.Failed;
  out->Generation = st.Generation;
  out->Hash = std::move(st.Hash);
  out->Hosts = std::move(st.Hosts);
  out->HostWarnings = std::move(st.HostWarnings);
  out->Settings = std::move(st.Settings);
  out->SettingsIncomplete = st.SettingsIncomplete;
  out->ResumeRules = std::move(st.ResumeRules);
  return out;
}

// Adapts config::Loader to the server's port. Load converts and publishes a state, State hands out
// the published one without taking mu_, and the other methods translate their arguments and pass
// them on.
class configLoader final : public ServerConfigLoader {
 public:
  // l_ is declared before state_ and so is set first. The parameter l has been moved from by then,
  // so the first state must be read through l_.
  explicit configLoader(std::shared_ptr<config::Loader> l) : l_(std::move(l)), state_(toConfigState(l_->State())) {}

  // Kept converted once per load: readers take the published one.
  std::shared_ptr<const ConfigState> State() const override { return state_.Load(); }

  base::Result<bool> DispatchKey(const base::Context& ctx, const ::sdk::block::input::KeySequence& prefix,
                                 const ::internal::client::ScriptEvent& key) override {
    // The argument order changes here: the port takes the prefix first, the loader takes the event
    // first.
    return l_->DispatchKey(ctx, toScriptEvent(key), prefix);
  }

  bool Interested(const ::sdk::block::input::KeySequence& prefix,
                  const ::internal::client::ScriptEvent& key) const override {
    // Uses the same conversion as DispatchKey, so both judge a key in the same form.
    return l_->Interested(toScriptEvent(key), prefix);
  }

  base::Result<ScriptInvokeResult> Invoke(const base::Context& ctx, const ScriptInvokeRequest& req) override {
    // The arguments go in as their JSON text, and the result text is wrapped as raw JSON below;
    // neither is parsed here.
    script::InvokeRequest in{.Name = req.Name,
                             .Args = req.Args.text,
                             .Origin = originOf(req.Origin),
                             .ClientID = req.ClientID,
                             .SessionID = req.SessionID,
                             .BlockID = req.BlockID,
                             .Servers = req.Servers,
                             .Server = req.Server};
    auto out = l_->Invoke(ctx, in);
    if (!out) return base::Unexpected(out.error());
    return ScriptInvokeResult{.Result = base::json::Raw{std::move(out->Result)},
                              .ClientActions = std::move(out->ClientActions)};
  }

  std::shared_ptr<const ConfigState> Load(const base::Context& ctx) override {
    // One at a time, so the state kept here is that of the latest load.
    std::lock_guard l(mu_);
    auto st = toConfigState(l_->Load(ctx));
    // A refused load (a done context, a closed loader) published nothing.
    if (st->Generation != state_.Load()->Generation) (void)state_.Swap(st);
    // Returned even when it was not published. If a refused load still reports generation 4, the
    // kept state stays in place and the caller gets this separate conversion.
    return st;
  }

  // Does not take mu_, so it does not wait here for a running Load. State() still gives the last
  // published state afterwards.
  base::Error Close() override { return l_->Close(); }

 private:
  std::shared_ptr<config::Loader> l_;
  // Serializes whole loads, including the comparison of generations and the swap.
  std::mutex mu_;
  base::Published<const ConfigState> state_;
};

}  // namespace

// Both helpers may be null: without an invoker the loader gets a null one, and without a prompter
// no option is added.
std::shared_ptr<ServerConfigLoader> newConfigLoader(const std::string& path,
                                                    std::shared_ptr<configScriptInvoker> invoker,
                                                    std::shared_ptr<configPrompter> prompter) {
  std::shared_ptr<::sdk::apiclient::Invoker> inv;
  // The null test belongs before the wrapping: a configInvoker around a null pointer would itself
  // be non-null and would fail at its first call.
  if (invoker) inv = std::make_shared<configInvoker>(std::move(invoker));
  std::vector<config::Option> opts;
  if (prompter) opts.push_back(config::WithPrompter(std::move(prompter)));
  return std::make_shared<configLoader>(config::NewLoader(path, std::move(inv), std::move(opts)));
}

}  // namespace internal::server
