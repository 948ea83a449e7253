/*
 * Runs methods by exact name from a table that is fixed once built. A call takes one of two paths:
 * a function run with the binding's target, or a stored handler. Proxy builds its table from
 * handlers of the second kind: each turns the input into JSON text, checks it, forwards it through
 * one call function and checks the answer. The table pointer is null for an API with no methods
 * and no events, so readers test it first.
 */
#include "sdk/block/api/api.h"

#include "sdk/block/api/ahead.h"

namespace sdk::block::api {

namespace jsonschema = ::internal::jsonschema;

namespace {

// rawMessage: the proxy forwards the caller's bytes as they are; only values
// that are not JSON text yet are encoded.
base::Result<std::string> RawMessage(const Input& input) {
  if (!input.has_value()) return std::string();
  if (auto raw = input.raw_json()) return std::string(*raw);
  // Bytes count as finished JSON text, so the two bytes of {} go out as {} and not as an encoded
  // byte string.
  if (const auto* bytes = input.get<base::json::Bytes>()) return std::string(bytes->data.begin(), bytes->data.end());
  return input.MarshalJSON();
}

struct ProxyMethod {
  std::string name;
  std::shared_ptr<const ProxySettings> settings;
  jsonschema::Resolved input;
  ProxyCall call;
  jsonschema::Resolved output;

  base::Result<Any> operator()(const base::Context& ctx, const Input& in) const {
    auto text = RawMessage(in);
    if (!text)
      return base::Unexpected(base::Errorf("encoding input for method {}: {}", base::Quote(name), text.error()));
    // Filled in before the check, so an absent input meets the schema as an empty object and fails
    // there if a member is required.
    if (text->empty()) *text = "{}";
    if (settings->validate_input && input) {
      if (base::Error err = detail::ValidateInput(input, Input::RawJSON(*text))) return base::Unexpected(err);
    }
    auto result = call(ctx, name, *text);
    if (!result) return result;
    if (!settings->validate_output || !output) return result;
    // This also changes what the caller gets: an absent result comes back as {}. With the output
    // check off or no output schema, the return above leaves it absent.
    if (!result->has_value()) *result = Any(std::map<std::string, base::json::Value>{});
    if (base::Error err = detail::ValidateOutput(output, Input(*result))) return base::Unexpected(err);
    return result;
  }
};

}  // namespace

API::API(MethodMap methods, EventMap events) {
  if (methods.empty() && events.empty()) return;
  tables_ = std::make_shared<const Tables>(Tables{std::move(methods), std::move(events)});
}

base::Result<Any> API::Call(const base::Context& ctx, std::string_view name, const Input& input) const {
  if (tables_) {
    if (auto it = tables_->methods.find(name); it != tables_->methods.end()) {
      // Tested first because a shared table's entries have a null handler; calling that would
      // throw std::bad_function_call.
      if (it->second.on_target.run != nullptr) return it->second.on_target(target_, ctx, input);
      return it->second.handler(ctx, input);
    }
  }
  return base::Unexpected(base::Errorf("method {} not found", base::Quote(name)));
}

Descriptor API::Describe() const {
  Descriptor d;
  if (!tables_) return d;
  d.Events = tables_->events;
  for (const auto& [name, m] : tables_->methods) d.Methods.emplace(name, m.desc);
  return d;
}

void ResolveAhead(const API& bound, std::initializer_list<std::string_view> names) {
  const auto& tables = bound.SharedTables();
  if (!tables) return;
  for (std::string_view name : names) {
    auto it = tables->methods.find(name);
    // Unknown names are skipped, as are entries without a schema holder, such as a proxy's, whose
    // schemas are resolved already.
    if (it == tables->methods.end() || !it->second.on_target.schemas) continue;
    (void)it->second.on_target.schemas->Get();  // a failure is the first call's to report
  }
}

bool API::HasMethod(std::string_view name) const { return tables_ && tables_->methods.contains(name); }

std::optional<MethodDescriptor> API::Method(std::string_view name) const {
  if (tables_) {
    if (auto it = tables_->methods.find(name); it != tables_->methods.end()) return it->second.desc;
  }
  return std::nullopt;
}

std::vector<std::string> API::MethodNames() const {
  std::vector<std::string> names;
  if (!tables_) return names;
  names.reserve(tables_->methods.size());
  for (const auto& [name, m] : tables_->methods) names.push_back(name);
  return names;
}

ProxyOption WithProxyValidation(bool input, bool output) {
  return [input, output](ProxySettings& s) {
    s.validate_input = input;
    s.validate_output = output;
  };
}

base::Result<API> Proxy(const Descriptor& desc, ProxyCall call, const std::vector<ProxyOption>& options) {
  if (!call) return base::Unexpected(base::New("api: proxy requires a call function"));
  // One settings object serves the proxy's methods. Options write to it in order, so a later one
  // overrides an earlier one.
  auto settings = std::make_shared<ProxySettings>();
  for (const ProxyOption& opt : options) {
    if (opt) opt(*settings);
  }
  API::MethodMap methods;
  for (const auto& [name, m] : desc.Methods) {
    jsonschema::Resolved in, out;
    // One unresolvable schema fails the whole proxy, and the error names the method.
    if (base::Error err = detail::ResolveSchemas(m.Input, m.Output, false, in, out))
      return base::Unexpected(base::Errorf("method {}: {}", base::Quote(name), err));
    methods.emplace(name, API::RuntimeMethod{m, ProxyMethod{name, settings, std::move(in), call, std::move(out)}});
  }
  return API(std::move(methods), desc.Events);
}

}  // namespace sdk::block::api
