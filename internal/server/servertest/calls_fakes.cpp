#include "internal/server/servertest/calls_fakes.h"

#include <algorithm>
#include <set>

#include "base/text/format.h"
#include "internal/client/client.h"

namespace internal::server::servertest {
namespace {

struct requiredSchema final : ::internal::client::ResolvedSchema {
  std::vector<std::string> required;
};

struct requiredText {
  std::vector<std::string> required;
  JOV_JSON_FIELDS(field(&requiredText::required, "required"))
};

}  // namespace

std::shared_ptr<const ConfigState> FakeActionLoader::State() const { return std::make_shared<const ConfigState>(); }

base::Result<bool> FakeActionLoader::DispatchKey(const base::Context&, const ::sdk::block::input::KeySequence&,
                                                 const ::internal::client::ScriptEvent&) {
  return false;
}

bool FakeActionLoader::Interested(const ::sdk::block::input::KeySequence&,
                                  const ::internal::client::ScriptEvent&) const {
  return false;
}

// The request is recorded before it is answered, so calls() also lists the ones that fail. The
// lock ends before the test's function runs, because that function may itself call calls() or
// prompter(), which take the same non-recursive mutex.
base::Result<ScriptInvokeResult> FakeActionLoader::Invoke(const base::Context& ctx, const ScriptInvokeRequest& req) {
  {
    std::lock_guard l(mu_);
    calls_.push_back(req);
  }
  if (invoke) return invoke(ctx, req);
  return base::Unexpected(base::Errorf("{} {}", ErrConfigNoAction, base::Quote(req.Name)));
}

void FakeActionLoader::setPrompter(std::shared_ptr<Prompter> p) {
  std::lock_guard l(mu_);
  prompter_ = std::move(p);
}

std::shared_ptr<Prompter> FakeActionLoader::prompter() const {
  std::lock_guard l(mu_);
  return prompter_;
}

std::vector<ScriptInvokeRequest> FakeActionLoader::calls() const {
  std::lock_guard l(mu_);
  return calls_;
}

// Checks run from the result's shape to its fit with the prompt, and the first broken rule decides
// the message. The bool is true only for an accepted result, whose message is empty.
PromptCheckFunc FakePromptCheck() {
  return [](const apitypes::ClientPromptResult& r, const apitypes::Prompt& p) -> std::pair<std::string, bool> {
    if (r.Cancelled) {
      // Presence counts here, not content: a cancelled result with an empty text or an empty id
      // list is refused too.
      if (r.Text || r.IDs) return {"a cancelled result must not carry text or ids", false};
      return {"", true};
    }
    // Equal presence means both or neither is set, so this one comparison refuses both cases.
    if (r.Text.has_value() == r.IDs.has_value()) {
      return {"the result must set exactly one of text, ids and cancelled", false};
    }
    const bool pick = p.Kind == apitypes::PromptKindPick;
    if (r.IDs) {
      if (!pick) return {"the prompt takes text, not ids", false};
      // Only a prompt without Multiple fixes the count; with Multiple an empty list passes, since
      // the loop below then has nothing to refuse.
      if (!p.Multiple && r.IDs->size() != 1) return {"the prompt takes exactly one id", false};
      std::set<std::string> seen;
      for (const auto& id : *r.IDs) {
        // The duplicate test comes first, so for ids a, a the second a is reported as listed
        // twice, whether or not more ids follow.
        if (!seen.insert(id).second) return {"the id " + base::Quote(id) + " is listed more than once", false};
        if (std::none_of(p.Items.begin(), p.Items.end(), [&](const auto& i) { return i.ID == id; })) {
          return {"the prompt has no item with the id " + base::Quote(id), false};
        }
      }
      return {"", true};
    }
    // Text answers a pick prompt only when AllowOther is set and Multiple is not; for other kinds
    // of prompt any text passes, even an empty one.
    if (pick && (!p.AllowOther || p.Multiple)) return {"the prompt takes ids, not text", false};
    return {"", true};
  };
}

base::Result<std::shared_ptr<const ::internal::client::ResolvedSchema>> FakeArgsKeymaps::ResolveSchemaJSON(
    std::string_view schema) const {
  requiredText t;
  if (base::Error err = base::json::Unmarshal(schema, t)) return base::Unexpected(err);
  auto s = std::make_shared<requiredSchema>();
  s->required = t.required;
  return std::shared_ptr<const ::internal::client::ResolvedSchema>(std::move(s));
}

base::Result<ClientKeymapLayers> FakeArgsKeymaps::ClientLayers(const apitypes::ClientKeymapInput&) const {
  return ClientKeymapLayers{};
}

MergedKeymap FakeArgsKeymaps::Merge(const std::vector<apitypes::Action>&,
                                    const std::vector<std::shared_ptr<const schemaMap>>&,
                                    const std::vector<::internal::client::Layer>&) const {
  return {};
}

// Reports the first missing name in schema order: with a and b required, {"a":1} gives the error
// for b. The search is textual, for the name in quotes, and does not parse the arguments.
base::Error FakeArgsKeymaps::ValidateArgs(std::string_view, const ::internal::client::ResolvedSchema& schema,
                                          std::string_view args) const {
  // A schema that did not come from this fake's ResolveSchemaJSON carries no list of names, so it
  // accepts all arguments.
  const auto* s = dynamic_cast<const requiredSchema*>(&schema);
  if (s == nullptr) return {};
  for (const auto& name : s->required) {
    if (args.find(base::Quote(name)) == std::string_view::npos) {
      return base::Errorf("missing property {}", base::Quote(name));
    }
  }
  return {};
}

std::function<apitypes::ServerStatusOutput(const base::Context&, int64_t)> FakeServerStatus() {
  return [](const base::Context&, int64_t count) {
    apitypes::ServerStatusOutput out;
    out.PID = 42;
    out.InstanceID = "instance-1";
    out.SessionCount = count;
    return out;
  };
}

base::Result<std::shared_ptr<::sdk::block::Block>> FakeActionCreator::Create(const base::Context&, std::string_view,
                                                                             const ::sdk::block::Options&) {
  return base::Unexpected(base::New("this block type makes no blocks"));
}

base::Result<std::shared_ptr<::sdk::block::Block>> FakeActionCreator::Restore(const base::Context&,
                                                                              std::string_view,
                                                                              const ::sdk::block::Options&,
                                                                              ::sdk::fsx::ReadFS*) {
  return base::Unexpected(base::New("this block type makes no blocks"));
}

std::function<base::Result<netapi::Output>(const base::Context&, const apitypes::BlockMethodInput&)>
FakeBlockMethods::func() {
  return [this](const base::Context& ctx, const apitypes::BlockMethodInput& in) -> base::Result<netapi::Output> {
    apitypes::ClientID client;
    // Without a client in the context the recorded id stays default-constructed, which is how a
    // test tells the two cases apart.
    if (auto c = ::internal::client::FromContext(ctx)) client = c->ID();
    std::lock_guard l(mu_);
    calls_.push_back({in, client});
    if (result.empty()) return netapi::Output();
    return netapi::Output::Raw(result);
  };
}

std::vector<FakeBlockMethods::Call> FakeBlockMethods::calls() const {
  std::lock_guard l(mu_);
  return calls_;
}

std::function<base::Result<apitypes::DataConnectOutput>(Stream&, const base::Context&,
                                                        const apitypes::DataConnectInput&)>
FakeTickets::func() {
  return [this](Stream&, const base::Context&,
                const apitypes::DataConnectInput& in) -> base::Result<apitypes::DataConnectOutput> {
    {
      // Recording in a scope of its own releases the mutex before failFor and the requests() call
      // below, which would otherwise lock it a second time.
      std::lock_guard l(mu_);
      requests_.push_back(in);
    }
    if (failFor) {
      if (base::Error err = failFor(in)) return base::Unexpected(err);
    }
    apitypes::data::Secret::Bytes bytes{};
    // The first byte is the number of requests so far, which tells tickets apart. Refused requests
    // count as well: if the first fails, the second gets a secret starting with 2.
    bytes[0] = uint8_t(requests().size());
    return apitypes::DataConnectOutput{apitypes::data::Secret(bytes), 30000};
  };
}

std::vector<apitypes::DataConnectInput> FakeTickets::requests() const {
  std::lock_guard l(mu_);
  return requests_;
}

}  // namespace internal::server::servertest
