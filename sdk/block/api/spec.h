// Method tables as data: specs of methods, events and actions, compiled once
// per kind of target (each method's schemas at its first call), and the
// descriptors that describe them to clients.
//
//   inline const api::Compiled<Block*> kTable = api::MustCompile(api::Spec<Block*>{
//       .Methods = {api::Method<Block*, WriteReq, WriteResp>("write", "Writes bytes.",
//                       api::SchemaOf<WriteReq>(), api::SchemaOf<WriteResp>(), &Block::writeAPI)},
//       .Events = {api::NewEvent("bell", api::SchemaOf<Bell>())}});
//   api::API bound = kTable.Bind(block);
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/text/format.h"
#include "base/json/json.h"
#include "sdk/block/api/handler.h"
#include "sdk/block/api/schema.h"

namespace sdk::block::api {

// ActionSpec is a named, titled way for a person (a key binding, a menu, a
// command palette) to call one method with fixed arguments.
struct ActionSpec {
  std::string Name;  // short name, without a dot
  std::string Title;
  std::string Description;
  std::string Category;
  std::string Keywords;  // separated by spaces
  base::json::Raw Args;  // empty: the action passes no arguments
  bool Repeats = false;  // holding the key down runs it again

  base::Error Validate() const;
  bool operator==(const ActionSpec&) const = default;
};

// MethodDescriptor is the public description of one method.
struct MethodDescriptor {
  std::string Description;
  ::internal::jsonschema::ConstSchemaPtr Input;   // null: none
  ::internal::jsonschema::ConstSchemaPtr Output;  // null: none
  std::vector<ActionSpec> Actions;
};

// Descriptor is the public description of one API. An empty map stands for
// an absent one.
struct Descriptor {
  std::map<std::string, ::internal::jsonschema::ConstSchemaPtr> Events;
  std::map<std::string, MethodDescriptor> Methods;

  // Checks every action against the rules for actions; the first problem
  // ends the check.
  base::Error ValidateActions() const;
  // Keeps what is usable of a description received from elsewhere and lists
  // what it left out (an empty list when nothing).
  std::pair<Descriptor, std::vector<base::Error>> Prune() const;
};

// EventSpec declares one event.
class EventSpec {
 public:
  EventSpec() = default;
  EventSpec(std::string name, ::internal::jsonschema::ConstSchemaPtr payload)
      : name_(std::move(name)), payload_(std::move(payload)) {}

  const std::string& name() const { return name_; }
  const ::internal::jsonschema::ConstSchemaPtr& payload() const { return payload_; }
  base::Error Validate() const;

 private:
  std::string name_;
  ::internal::jsonschema::ConstSchemaPtr payload_;
};

// NewEvent declares an event; it checks nothing.
inline EventSpec NewEvent(std::string name, ::internal::jsonschema::ConstSchemaPtr payload) {
  return EventSpec(std::move(name), std::move(payload));
}

// MethodSpec declares one method for targets of type T. It is a value: the
// With... operations return changed copies. Method() (method.h) makes one.
template <class T>
class MethodSpec {
 public:
  // Makes the handler of the method for one target from the resolved
  // schemas (null where the spec has none).
  using BindFunc =
      std::function<MethodHandler(T, ::internal::jsonschema::Resolved input, ::internal::jsonschema::Resolved output)>;

  MethodSpec() = default;
  MethodSpec(std::string name, std::string description, ::internal::jsonschema::ConstSchemaPtr input,
             ::internal::jsonschema::ConstSchemaPtr output, BindFunc bind)
      : name_(std::move(name)),
        description_(std::move(description)),
        input_(std::move(input)),
        output_(std::move(output)),
        bind_(std::move(bind)) {}
  // With the function also callable with the target per call (pointer
  // targets only), which lets bindings share one table.
  MethodSpec(std::string name, std::string description, ::internal::jsonschema::ConstSchemaPtr input,
             ::internal::jsonschema::ConstSchemaPtr output, BindFunc bind, std::shared_ptr<const void> fn,
             detail::TargetHandler::Run run)
      : MethodSpec(std::move(name), std::move(description), std::move(input), std::move(output), std::move(bind)) {
    fn_ = std::move(fn);
    run_ = run;
  }

  // A copy with the given actions after the existing ones.
  MethodSpec WithActions(std::vector<ActionSpec> actions) const {
    MethodSpec copy = *this;
    copy.actions_.insert(copy.actions_.end(), std::make_move_iterator(actions.begin()),
                         std::make_move_iterator(actions.end()));
    return copy;
  }
  // A copy that validates arguments against the input schema as declared,
  // refusing members the schema does not allow.
  MethodSpec WithStrictInput() const {
    MethodSpec copy = *this;
    copy.strict_input_ = true;
    return copy;
  }

  base::Error Validate() const {
    if (name_.empty()) return base::New("empty name");
    if (!bind_) return base::Errorf("method {}: missing handler", base::Quote(name_));
    return {};
  }

  const std::string& name() const { return name_; }
  const std::string& description() const { return description_; }
  const ::internal::jsonschema::ConstSchemaPtr& input() const { return input_; }
  const ::internal::jsonschema::ConstSchemaPtr& output() const { return output_; }
  const std::vector<ActionSpec>& actions() const { return actions_; }
  bool strict_input() const { return strict_input_; }
  const BindFunc& bind() const { return bind_; }
  const std::shared_ptr<const void>& target_fn() const { return fn_; }
  detail::TargetHandler::Run target_run() const { return run_; }

 private:
  std::string name_;
  std::string description_;
  ::internal::jsonschema::ConstSchemaPtr input_;
  ::internal::jsonschema::ConstSchemaPtr output_;
  std::vector<ActionSpec> actions_;
  bool strict_input_ = false;
  BindFunc bind_;
  std::shared_ptr<const void> fn_;
  detail::TargetHandler::Run run_ = nullptr;
};

// Spec is the declaration of one kind of target's API.
template <class T>
struct Spec {
  std::vector<MethodSpec<T>> Methods;
  std::vector<EventSpec> Events;
};

namespace detail {

// The part of a compiled method that does not depend on the target type.
struct CompiledMethod {
  std::string name;
  std::string description;
  ::internal::jsonschema::ConstSchemaPtr input;  // as declared, never opened
  ::internal::jsonschema::ConstSchemaPtr output;
  std::shared_ptr<const MethodSchemas> schemas;  // for validation, resolved at first use
  std::vector<ActionSpec> actions;

  MethodDescriptor descriptor() const { return {description, input, output, actions}; }
};
// resolveSchemas: the input schema resolved for validation (opened unless
// strict), the output schema as declared; empty handles where there is no
// schema.
base::Error ResolveSchemas(const ::internal::jsonschema::ConstSchemaPtr& input,
                           const ::internal::jsonschema::ConstSchemaPtr& output, bool strict,
                           ::internal::jsonschema::Resolved& input_ready,
                           ::internal::jsonschema::Resolved& output_ready);
// The table every binding of a compiled table to a pointer shares, made at
// the first binding (api.h).
struct SharedTables {
  std::once_flag once;
  std::shared_ptr<const void> tables;
};

// The event checks of Compile, after the methods and their actions.
base::Error CheckEvents(const std::vector<EventSpec>& events);
Descriptor Describe(const std::vector<const CompiledMethod*>& methods, const std::vector<EventSpec>& events);
[[noreturn]] void Fatal(const base::Error& err);

}  // namespace detail

class API;

// Compiled is the table of one kind of target, made once by Compile and
// read-only afterwards.
template <class T>
class Compiled {
 public:
  Compiled() = default;

  // The descriptor of the first method of that exact name.
  std::optional<MethodDescriptor> Method(std::string_view name) const {
    for (const auto& m : methods_)
      if (m.def.name == name) return m.def.descriptor();
    return std::nullopt;
  }
  // The payload schema of the first event of that exact name (which may be
  // null).
  std::optional<::internal::jsonschema::ConstSchemaPtr> Event(std::string_view name) const {
    for (const auto& e : events_)
      if (e.name() == name) return e.payload();
    return std::nullopt;
  }
  Descriptor Describe() const { return detail::Describe(defs(), events_); }

  // Resolves every method's schemas now; the first that does not resolve is
  // the error, as Compile would give it.
  base::Error Resolve() const {
    for (const auto& m : methods_) {
      if (const base::Error& err = m.def.schemas->Get().err) return err;
    }
    return {};
  }

  // The table bound to one target (api.h).
  API Bind(T target) const;

 private:
  struct Entry {
    detail::CompiledMethod def;
    typename MethodSpec<T>::BindFunc bind;
    std::shared_ptr<const void> fn;  // with run: the function for a target given per call
    detail::TargetHandler::Run run = nullptr;
  };
  std::vector<const detail::CompiledMethod*> defs() const {
    std::vector<const detail::CompiledMethod*> out;
    out.reserve(methods_.size());
    for (const auto& m : methods_) out.push_back(&m.def);
    return out;
  }

  // The declaration's checks; with resolve each method's schemas are made
  // in turn, else left to its first use.
  static base::Result<Compiled> declare(const Spec<T>& spec, bool resolve);

  template <class U>
  friend base::Result<Compiled<U>> Compile(const Spec<U>& spec);
  template <class U>
  friend Compiled<U> MustCompile(const Spec<U>& spec);

  std::vector<Entry> methods_;
  std::vector<EventSpec> events_;
  std::shared_ptr<detail::SharedTables> shared_;  // none: every binding makes its own table
};

template <class T>
base::Result<Compiled<T>> Compiled<T>::declare(const Spec<T>& spec, bool resolve) {
  Compiled<T> table;
  table.methods_.reserve(spec.Methods.size());
  for (const MethodSpec<T>& m : spec.Methods) {
    if (base::Error err = m.Validate()) return base::Unexpected(base::Errorf("defining API method: {}", err));
    auto schemas = std::make_shared<const detail::MethodSchemas>(m.name(), m.input(), m.output(), m.strict_input());
    if (resolve) {
      if (const base::Error& err = schemas->Get().err) return base::Unexpected(err);
    }
    for (const auto& prev : table.methods_) {
      if (prev.def.name == m.name())
        return base::Unexpected(base::Errorf("defining API method {}: duplicate name", base::Quote(m.name())));
    }
    detail::CompiledMethod def{m.name(), m.description(), m.input(), m.output(), std::move(schemas), m.actions()};
    table.methods_.push_back({std::move(def), m.bind(), m.target_fn(), m.target_run()});
  }
  bool shareable = std::is_pointer_v<T>;
  for (const auto& e : table.methods_) shareable = shareable && e.run != nullptr;
  if (shareable) table.shared_ = std::make_shared<detail::SharedTables>();
  if (base::Error err = detail::Describe(table.defs(), {}).ValidateActions()) return base::Unexpected(err);
  if (base::Error err = detail::CheckEvents(spec.Events)) return base::Unexpected(err);
  table.events_ = spec.Events;
  return table;
}

// Compile checks a declaration, resolves every schema once and makes the
// table. On error the table must not be used.
template <class T>
base::Result<Compiled<T>> Compile(const Spec<T>& spec) {
  return Compiled<T>::declare(spec, true);
}

// MustCompile is Compile for the tables a program declares at start-up: a
// declaration that does not compile stops the program with the error. Each
// method's schemas are resolved at its first call instead, so that a start
// pays only for the methods it uses; a schema that does not resolve fails
// each call of its method with Compile's error. Every table's tests call
// Resolve, so such a table does not ship.
template <class T>
Compiled<T> MustCompile(const Spec<T>& spec) {
  auto table = Compiled<T>::declare(spec, false);
  if (!table) detail::Fatal(table.error());
  return std::move(*table);
}

}  // namespace sdk::block::api
