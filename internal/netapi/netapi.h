// The method router: one API call (Request), whatever answers it (Handler,
// HandlerDesc), the server's table from exact method name to handler
// (Router), the one rule by which arguments are decoded (DecodeArgs), typed
// handlers that describe themselves with JSON Schemas built once, at their
// first use, and the errors of this layer.
//
//   netapi::Router r;
//   r.Handle("server.version", netapi::TypedHandler<VersionInput, VersionOutput>(
//       "server.version", "Reports the server's version.", version));
//   auto out = r.ServeAPI(ctx, req);   // MethodNotFoundError for an unknown name
//
// Registration faults (an empty or repeated name, a missing handler) stop the
// program while the server is built; no client can reach them. A record the
// schema generator cannot describe stops it when that schema is first read,
// so the tests read every registered schema.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <atomic>
#include <span>
#include <typeinfo>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "base/sync/context.h"
#include "base/typename.h"
#include "internal/jsonschema/schema.h"
#include "internal/netapi/ordered.h"
#include "sdk/apitypes/errorcode.h"
#include "sdk/block/api/schema.h"

namespace internal::netapi {

// Stops the program with message: a programming error found at start.
[[noreturn]] void Fatal(std::string_view message);

// Output is a method's result: a value that encodes itself, or JSON text
// passed on unencoded. An empty Output encodes as null.
class Output {
 public:
  Output() = default;

  template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, Output>)
  static Output Of(T value) {
    Output o;
    auto held = std::make_shared<const T>(std::move(value));
    o.encode_ = [held]() { return base::json::Marshal(*held); };
    o.value_ = held;
    o.held_type_ = &typeid(T);
    return o;
  }
  // Raw JSON, sent as it is.
  static Output Raw(std::string json) {
    Output o;
    o.raw_ = std::move(json);
    o.is_raw_ = true;
    return o;
  }

  // JSON text this process's writer made (compact, escaped as it escapes):
  // an envelope takes it in as it is, without the check and the copy that
  // text from elsewhere gets.
  static Output Written(std::string json) {
    Output o = Raw(std::move(json));
    o.written_ = true;
    return o;
  }

  bool IsRaw() const { return is_raw_; }
  // Whether Encode gives the writer's own text (Of, Written, or empty).
  bool IsWritten() const { return !is_raw_ || written_; }
  bool empty() const { return !is_raw_ && !encode_; }
  // The JSON text of the result.
  base::Result<std::string> Encode() const {
    if (is_raw_) return raw_.empty() ? std::string("null") : raw_;
    if (!encode_) return std::string("null");
    return encode_();
  }
  // Encode, with held text moved out rather than copied.
  base::Result<std::string> TakeEncoded() && {
    if (is_raw_) return raw_.empty() ? std::string("null") : std::move(raw_);
    return Encode();
  }
  // The value, when it holds one of type T.
  template <class T>
  const T* As() const {
    if (!value_ || *held_type_ != typeid(T)) return nullptr;
    return static_cast<const T*>(value_.get());
  }

 private:
  std::function<base::Result<std::string>()> encode_;
  std::shared_ptr<const void> value_;
  const std::type_info* held_type_ = nullptr;
  std::string raw_;
  bool is_raw_ = false;
  bool written_ = false;
};

// Request is one API call.
struct Request {
  // Exactly as the client sent it, such as "session.view".
  std::string Method;
  // The arguments as they came, unparsed; may be empty.
  std::string Args;
  // The client's id; empty for calls the server makes to itself.
  std::string ID;
  // Set by the control connection for requests that run concurrently.
  std::shared_ptr<netapi::WaitTracker> WaitTracker;

  // Steps out of the in-flight limits while waiting on someone else; the
  // guard ends the wait once, when it is ended or destroyed.
  netapi::WaitGuard StartWait() const;
};

// LazySchema is a method's schema, made when it is first read and then
// shared by every copy: a server registers and routes all its methods
// without building a schema, which is most of its start otherwise. Reading
// it from several threads at once builds it once.
class LazySchema {
 public:
  using Make = std::function<::internal::jsonschema::ConstSchemaPtr()>;

  LazySchema() = default;
  LazySchema(std::nullptr_t) {}
  LazySchema(::internal::jsonschema::ConstSchemaPtr schema);
  LazySchema(::internal::jsonschema::SchemaPtr schema)
      : LazySchema(::internal::jsonschema::ConstSchemaPtr(std::move(schema))) {}
  // The schema make returns, made at the first read.
  static LazySchema Deferred(Make make);

  const ::internal::jsonschema::ConstSchemaPtr& get() const;
  operator const ::internal::jsonschema::ConstSchemaPtr&() const { return get(); }
  const ::internal::jsonschema::Schema* operator->() const { return get().get(); }
  const ::internal::jsonschema::Schema& operator*() const { return *get(); }
  explicit operator bool() const { return get() != nullptr; }
  friend bool operator==(const LazySchema& a, std::nullptr_t) { return a.get() == nullptr; }
  // Whether the schema has been made (a ready one always has).
  bool Made() const;

 private:
  struct State {
    std::once_flag once;
    Make make;
    ::internal::jsonschema::ConstSchemaPtr value;
    std::atomic<bool> made{false};
  };
  std::shared_ptr<State> state_;
};

// MethodDesc describes one method.
struct MethodDesc {
  std::string Method;
  std::string Description;
  LazySchema Input;
  LazySchema Output;
  // Runs in order with the client's other ordered methods.
  bool Ordered = false;
  // Only callers over the local Unix socket may call it.
  bool Local = false;
  // Answers from what the server holds, under short locks only: it waits
  // for no other work to finish, so a transport may run it on the thread
  // that read it rather than hand it to another.
  bool Quick = false;
};

class Handler {
 public:
  virtual ~Handler() = default;
  // The result counts only when there is no error.
  virtual base::Result<netapi::Output> ServeAPI(const base::Context& ctx, const Request& req) const = 0;
};

// MethodMark is what the server decides a call's path by: the method's name
// and flags, without its description or schemas.
struct MethodMark {
  std::string Method;
  bool Ordered = false;
  bool Local = false;
  bool Quick = false;
};

class HandlerDesc : public Handler {
 public:
  virtual std::vector<netapi::MethodDesc> MethodDesc() const = 0;
  // The names and flags of MethodDesc(). Handlers whose descriptions cost
  // something to make give them without making the descriptions.
  virtual std::vector<netapi::MethodMark> MethodMarks() const;
};

using HandlerFn = std::function<base::Result<netapi::Output>(const base::Context&, const Request&)>;

// HandlerFunc makes a plain function a Handler (one that describes nothing).
class HandlerFunc final : public Handler {
 public:
  explicit HandlerFunc(HandlerFn fn) : fn_(std::move(fn)) {}
  base::Result<netapi::Output> ServeAPI(const base::Context& ctx, const Request& req) const override {
    return fn_(ctx, req);
  }

 private:
  HandlerFn fn_;
};

// Router files handlers under exact method names. An empty Router is ready.
class Router final : public Handler {
 public:
  void Handle(std::string_view name, std::shared_ptr<const Handler> handler);
  void HandleFunc(std::string_view name, HandlerFn fn);
  base::Result<netapi::Output> ServeAPI(const base::Context& ctx, const Request& req) const override;
  // Every description of every describable handler, in no set order.
  std::vector<netapi::MethodDesc> MethodDesc() const;
  // Every mark of every describable handler, in no set order.
  std::vector<netapi::MethodMark> MethodMarks() const;

 private:
  std::unordered_map<std::string, std::shared_ptr<const Handler>> patterns_;
};

// Copies of the handler's descriptions with Local (or Ordered, or Quick) set.
std::shared_ptr<const HandlerDesc> LocalHandler(std::shared_ptr<const HandlerDesc> h);
std::shared_ptr<const HandlerDesc> OrderedHandler(std::shared_ptr<const HandlerDesc> h);
std::shared_ptr<const HandlerDesc> QuickHandler(std::shared_ptr<const HandlerDesc> h);

// ---------------------------------------------------------------- errors

inline constexpr base::Sentinel ErrInvalidRequest{"invalid request"};

// The arguments of a call were wrong. It reads as its cause and always
// matches ErrInvalidRequest.
class InvalidRequestError final : public base::ErrorNode {
 public:
  explicit InvalidRequestError(base::Error err = {}) : err_{std::move(err)} {}
  std::string message() const override { return err_[0] ? err_[0].message() : "invalid request"; }
  std::span<const base::Error> causes() const override {
    return err_[0] ? std::span<const base::Error>(err_, 1) : std::span<const base::Error>();
  }
  bool is(const base::Error& target) const override { return target == ErrInvalidRequest; }
  const base::Error& Err() const { return err_[0]; }

 private:
  base::Error err_[1];
};
base::Error NewInvalidRequestError(base::Error cause);

class LocalMethodError final : public base::ErrorNode {
 public:
  explicit LocalMethodError(std::string method) : Method(std::move(method)) {}
  std::string message() const override;
  std::string Method;
};

class MethodNotFoundError final : public base::ErrorNode {
 public:
  explicit MethodNotFoundError(std::string method) : Method(std::move(method)) {}
  std::string message() const override;
  std::string_view code() const override { return "method_not_found"; }
  std::string Method;
};

// CodeError gives its cause an explicit wire code.
class CodeError final : public base::ErrorNode {
 public:
  CodeError(sdk::apitypes::ErrorCode code, base::Error err) : Code(std::move(code)), err_{std::move(err)} {}
  std::string message() const override { return err_[0].message(); }
  std::span<const base::Error> causes() const override { return std::span<const base::Error>(err_, 1); }
  std::string_view code() const override { return Code.String(); }
  const base::Error& Err() const { return err_[0]; }
  sdk::apitypes::ErrorCode Code;

 private:
  base::Error err_[1];
};
base::Error NewCodeError(sdk::apitypes::ErrorCode code, base::Error cause);

// ---------------------------------------------------------------- arguments

namespace detail {
base::Error DecodeArgs(const Request& req, const base::json::TypeDesc& type, void* dst);
::internal::jsonschema::ConstSchemaPtr MustSchema(const base::json::TypeDesc& type, std::string_view name,
                                                  const sdk::block::api::SchemaOptions* opts);
}  // namespace detail

// Fills dst from the call's arguments: empty arguments read as "{}", the
// system's lenient reading rules apply, and any failure is an
// InvalidRequestError.
template <class T>
base::Error DecodeArgs(const Request& req, T& dst) {
  return detail::DecodeArgs(req, base::json::DescOf<T>(), &dst);
}

// The JSON Schema of T; a record the generator cannot describe stops the program.
template <class T>
::internal::jsonschema::ConstSchemaPtr MustSchema(const sdk::block::api::SchemaOptions* opts = nullptr) {
  return detail::MustSchema(base::json::DescOf<T>(), base::TypeName<T>(), opts);
}

// The options a schema is made with, named by the function that makes them,
// so that naming them costs nothing until a schema is made.
using SchemaOptionsFn = const sdk::block::api::SchemaOptions& (*)();

// MustSchema of T, made at the first read. opts, when given, must outlive
// every copy (the program's option tables do).
template <class T>
LazySchema DeferredSchema(const sdk::block::api::SchemaOptions* opts = nullptr) {
  return LazySchema::Deferred([opts] { return netapi::MustSchema<T>(opts); });
}
template <class T>
LazySchema DeferredSchema(SchemaOptionsFn opts) {
  return LazySchema::Deferred([opts] { return netapi::MustSchema<T>(&opts()); });
}

template <class In, class Out>
using TypedFn = std::function<base::Result<Out>(const base::Context&, const Request&, In&)>;

namespace detail {
void CheckTyped(std::string_view method, std::string_view description);

template <class In, class Out>
class TypedHandlerImpl final : public HandlerDesc {
 public:
  template <class Opts>
  TypedHandlerImpl(std::string method, std::string description, TypedFn<In, Out> fn, Opts opts)
      : method_(std::move(method)), description_(std::move(description)), fn_(std::move(fn)),
        input_(netapi::DeferredSchema<In>(opts)), output_(netapi::DeferredSchema<Out>(opts)) {}

  std::vector<netapi::MethodDesc> MethodDesc() const override {
    return {netapi::MethodDesc{method_, description_, input_, output_, false, false}};
  }
  std::vector<netapi::MethodMark> MethodMarks() const override { return {netapi::MethodMark{method_}}; }

  base::Result<netapi::Output> ServeAPI(const base::Context& ctx, const Request& req) const override {
    In in{};
    if (base::Error err = DecodeArgs(req, in)) return base::Unexpected(std::move(err));
    base::Result<Out> out = fn_(ctx, req, in);
    if (!out) return base::Unexpected(std::move(out).error());
    return netapi::Output::Of(std::move(*out));
  }

 private:
  std::string method_, description_;
  TypedFn<In, Out> fn_;
  LazySchema input_, output_;
};
}  // namespace detail

// A describable handler for one method whose argument and result are
// records; both schemas are built once, when first read. opts must outlive
// the handler.
template <class In, class Out>
std::shared_ptr<const HandlerDesc> TypedHandler(std::string method, std::string description, TypedFn<In, Out> fn,
                                                const sdk::block::api::SchemaOptions* opts = nullptr) {
  detail::CheckTyped(method, description);
  return std::make_shared<detail::TypedHandlerImpl<In, Out>>(std::move(method), std::move(description),
                                                             std::move(fn), opts);
}
template <class In, class Out>
std::shared_ptr<const HandlerDesc> TypedHandler(std::string method, std::string description, TypedFn<In, Out> fn,
                                                SchemaOptionsFn opts) {
  detail::CheckTyped(method, description);
  return std::make_shared<detail::TypedHandlerImpl<In, Out>>(std::move(method), std::move(description),
                                                             std::move(fn), opts);
}

}  // namespace internal::netapi
