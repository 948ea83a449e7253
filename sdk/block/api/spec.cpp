#include "sdk/block/api/spec.h"

#include <algorithm>
#include <set>

namespace sdk::block::api {

namespace jsonschema = ::internal::jsonschema;

namespace {

// checkAction: the rules one action must meet within a descriptor.
base::Error CheckAction(const Descriptor& desc, const std::string& method, const std::set<std::string>& taken,
                        const ActionSpec& action) {
  if (base::Error err = action.Validate()) return err;
  if (auto same = desc.Methods.find(action.Name); same != desc.Methods.end()) {
    if (same->first != method) return base::Errorf("name is used by method {}", base::Quote(action.Name));
    if (!action.Args.empty()) return base::New("an action named after its method cannot have args");
  }
  if (taken.contains(action.Name)) return base::New("duplicate name");
  if (action.Args.empty()) return {};
  const jsonschema::ConstSchemaPtr& input = desc.Methods.at(method).Input;
  if (!input) return base::New("method has no input schema, so the action cannot have args");
  // Fixed arguments are held to the schema as declared, never opened.
  auto resolved = jsonschema::Resolve(*input);
  if (!resolved) return base::Errorf("resolving input schema: {}", resolved.error());
  auto value = jsonValue(action.Args);
  if (!value) return base::Errorf("decoding args: {}", value.error());
  if (base::Error err = resolved->Validate(*value)) return base::Errorf("validating args: {}", err);
  return {};
}

}  // namespace

base::Error ActionSpec::Validate() const {
  if (Name.empty()) return base::New("empty name");
  if (Name.find('.') != std::string::npos) return base::New("name contains a dot");
  if (Title.empty()) return base::New("empty title");
  return {};
}

base::Error EventSpec::Validate() const {
  if (name_.empty()) return base::New("empty name");
  return {};
}

base::Error Descriptor::ValidateActions() const {
  std::set<std::string> taken;
  for (const auto& [name, method] : Methods) {  // a std::map iterates in byte order
    for (const ActionSpec& action : method.Actions) {
      if (base::Error err = CheckAction(*this, name, taken, action))
        return base::Errorf("defining API method {}: action {}: {}", base::Quote(name), base::Quote(action.Name), err);
      taken.insert(action.Name);
    }
  }
  return {};
}

std::pair<Descriptor, std::vector<base::Error>> Descriptor::Prune() const {
  Descriptor out;
  out.Events = Events;
  if (Methods.empty()) return {std::move(out), {}};

  std::vector<base::Error> problems;
  for (const auto& [name, method] : Methods) {
    jsonschema::Resolved in, res;
    if (base::Error err = detail::ResolveSchemas(method.Input, method.Output, false, in, res)) {
      problems.push_back(base::Errorf("method {} left out: {}", base::Quote(name), err));
      continue;
    }
    out.Methods.emplace(name, method);
  }

  std::set<std::string> taken;
  for (auto& [name, method] : out.Methods) {
    if (method.Actions.empty()) continue;
    std::vector<ActionSpec> kept;
    for (const ActionSpec& action : method.Actions) {
      if (base::Error err = CheckAction(out, name, taken, action)) {
        problems.push_back(
            base::Errorf("method {}: action {} left out: {}", base::Quote(name), base::Quote(action.Name), err));
        continue;
      }
      taken.insert(action.Name);
      kept.push_back(action);
    }
    method.Actions = std::move(kept);
  }
  return {std::move(out), std::move(problems)};
}

namespace detail {

base::Error ResolveSchemas(const jsonschema::ConstSchemaPtr& input, const jsonschema::ConstSchemaPtr& output,
                           bool strict, jsonschema::Resolved& input_ready, jsonschema::Resolved& output_ready) {
  auto in = resolveInputSchema(input, strict);
  if (!in) return in.error();
  if (output) {
    auto out = jsonschema::Resolve(*output);
    if (!out) return base::Errorf("resolving output schema: {}", out.error());
    output_ready = std::move(*out);
  }
  input_ready = std::move(*in);
  return {};
}

MethodSchemas::Ready MethodSchemas::resolve() const {
  Ready ready;
  if (base::Error err = ResolveSchemas(input_, output_, strict_, ready.input, ready.output)) {
    ready.err = base::Errorf("defining API method: {}", base::Errorf("method {}: {}", base::Quote(method_), err));
    ready.input = {};
    ready.output = {};
  }
  return ready;
}

MethodHandler FailingHandler(base::Error err) {
  return [err = std::move(err)](const base::Context&, const Input&) -> base::Result<Any> {
    return base::Unexpected(err);
  };
}

base::Error CheckEvents(const std::vector<EventSpec>& events) {
  for (size_t i = 0; i < events.size(); ++i) {
    if (base::Error err = events[i].Validate()) return base::Errorf("defining API event: {}", err);
    for (size_t j = 0; j < i; ++j) {
      if (events[j].name() == events[i].name())
        return base::Errorf("defining API event {}: duplicate name", base::Quote(events[i].name()));
    }
  }
  return {};
}

Descriptor Describe(const std::vector<const CompiledMethod*>& methods, const std::vector<EventSpec>& events) {
  Descriptor d;
  for (const EventSpec& e : events) d.Events.emplace(e.name(), e.payload());
  for (const CompiledMethod* m : methods) d.Methods.emplace(m->name, m->descriptor());
  return d;
}

void Fatal(const base::Error& err) { FatalMessage(err.message()); }

}  // namespace detail

}  // namespace sdk::block::api
