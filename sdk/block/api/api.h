// Bound method tables: a compiled table bound to one target, or a proxy
// whose methods forward to another process, called by method name.
//
//   api::API bound = kTable.Bind(block);
//   auto out = bound.CallJSON(ctx, "write", R"({"data":"ls\n"})");
//   if (!out) return out.error();                  // unchanged: class and text as made
//   auto text = out->MarshalJSON();                // the caller encodes the result
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sync/context.h"
#include "base/error.h"
#include "sdk/block/api/any.h"
#include "sdk/block/api/handler.h"
#include "sdk/block/api/spec.h"

namespace sdk::block::api {

// API is one bound method table. It is a small value: copies share the
// tables, which never change. The empty value has no methods and no events.
class API {
 public:
  struct RuntimeMethod {
    MethodDescriptor desc;
    MethodHandler handler;
    // Set instead of handler in a table shared by bindings: called with
    // the binding's target.
    detail::TargetHandler on_target;
  };
  using MethodMap = std::map<std::string, RuntimeMethod, std::less<>>;
  using EventMap = std::map<std::string, ::internal::jsonschema::ConstSchemaPtr>;

  API() = default;
  API(MethodMap methods, EventMap events);

  // The tables of an API; a compiled table's bindings to pointers share one.
  struct Tables {
    MethodMap methods;
    EventMap events;
  };
  API(std::shared_ptr<const Tables> tables, void* target) : tables_(std::move(tables)), target_(target) {}

  // Runs the method of that exact name with the input as its handler takes
  // it, and returns what the handler returns, unchanged. A name without a
  // method gives the plain error "method %q not found".
  base::Result<Any> Call(const base::Context& ctx, std::string_view name, const Input& input) const;
  // Call with raw JSON text; empty text counts as an empty object.
  base::Result<Any> CallJSON(const base::Context& ctx, std::string_view name, std::string_view input) const {
    return Call(ctx, name, Input::RawJSON(input));
  }

  Descriptor Describe() const;
  // The tables this API reads: shared by its copies and by the bindings of
  // one compiled table, and never changed, so what is made from them alone
  // (a description's text, say) can be kept for as long as they live. Null
  // for the empty API.
  const std::shared_ptr<const Tables>& SharedTables() const { return tables_; }
  bool HasMethod(std::string_view name) const;
  std::optional<MethodDescriptor> Method(std::string_view name) const;
  // Sorted by bytes; empty when there are no methods.
  std::vector<std::string> MethodNames() const;

 private:
  std::shared_ptr<const Tables> tables_;
  void* target_ = nullptr;  // the target of a shared table's methods
};

template <class T>
API Compiled<T>::Bind(T target) const {
  if constexpr (std::is_pointer_v<T>) {
    if (shared_) {
      std::call_once(shared_->once, [&] {
        auto tables = std::make_shared<API::Tables>();
        for (const auto& e : events_) tables->events.emplace(e.name(), e.payload());
        for (const auto& m : methods_) {
          tables->methods.emplace(m.def.name,
                                  API::RuntimeMethod{m.def.descriptor(), nullptr,
                                                     detail::TargetHandler{m.fn, m.run, m.def.schemas}});
        }
        shared_->tables = std::shared_ptr<const API::Tables>(std::move(tables));
      });
      return API(std::static_pointer_cast<const API::Tables>(shared_->tables),
                 const_cast<void*>(static_cast<const void*>(target)));
    }
  }
  API::EventMap events;
  for (const auto& e : events_) events.emplace(e.name(), e.payload());
  API::MethodMap methods;
  for (const auto& m : methods_) {
    // A binding of its own holds its handlers' schemas, so they are made now.
    const detail::MethodSchemas::Ready& ready = m.def.schemas->Get();
    MethodHandler handler = ready.err ? detail::FailingHandler(ready.err) : m.bind(target, ready.input, ready.output);
    methods.emplace(m.def.name, API::RuntimeMethod{m.def.descriptor(), std::move(handler)});
  }
  return API(std::move(methods), std::move(events));
}

// ProxyCall is what a proxy forwards to: the method's name and the input as
// raw JSON text; the result is any value, typically raw JSON text.
using ProxyCall =
    std::function<base::Result<Any>(const base::Context& ctx, std::string_view method, std::string_view input)>;

struct ProxySettings {
  bool validate_input = true;   // check the input against the input schema before forwarding
  bool validate_output = true;  // check the result against the output schema
};
using ProxyOption = std::function<void(ProxySettings&)>;

// WithProxyValidation turns the proxy's input and output checks on or off.
ProxyOption WithProxyValidation(bool input, bool output);

// Proxy makes an API whose methods forward every call to call, for method
// tables that live in another process. Schemas are resolved here, once (the
// input schemas opened).
// Null options are skipped.
base::Result<API> Proxy(const Descriptor& desc, ProxyCall call, const std::vector<ProxyOption>& options);
template <class... Options>
  requires(std::convertible_to<Options, ProxyOption> && ...)
base::Result<API> Proxy(const Descriptor& desc, ProxyCall call, Options&&... options) {
  return Proxy(desc, std::move(call), std::vector<ProxyOption>{ProxyOption(std::forward<Options>(options))...});
}

}  // namespace sdk::block::api
