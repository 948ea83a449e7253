/*
 * Looks up each call by its method name and passes context and request unchanged to the handler
 * filed there; a typed handler then decodes its arguments through detail::DecodeArgs before its
 * function runs. Descriptions and marks take a separate path: the router gathers them from the
 * handlers that describe themselves, and marking wrappers add flags as the lists pass through.
 * Schemas travel in those descriptions as shared cells that are filled at the first read. The
 * router's table has no lock, so registration must be finished before other threads start calling
 * ServeAPI.
 */
#include "internal/netapi/netapi.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/text/format.h"
#include "internal/netapi/ordered.h"

namespace internal::netapi {

void Fatal(std::string_view message) {
  // A string_view need not end in a NUL, so the precision bounds what %s reads.
  std::fprintf(stderr, "%.*s\n", int(message.size()), message.data());
  // abort need not flush open streams, so the text is pushed out first.
  std::fflush(stderr);
  std::abort();
}

// A null schema leaves state_ unset, which get() reads as null and Made() as already made.
LazySchema::LazySchema(::internal::jsonschema::ConstSchemaPtr schema) {
  if (!schema) return;
  state_ = std::make_shared<State>();
  state_->value = std::move(schema);
  // With made set, get() never enters its build step, which would call the empty make of a ready
  // schema.
  state_->made.store(true, std::memory_order_release);
}

LazySchema LazySchema::Deferred(Make make) {
  LazySchema s;
  if (!make) return s;
  s.state_ = std::make_shared<State>();
  s.state_->make = std::move(make);
  return s;
}

// Only the first read pays for call_once; later ones see made and return the stored pointer.
// Should make throw, the once flag stays open and the next reader tries again.
const ::internal::jsonschema::ConstSchemaPtr& LazySchema::get() const {
  // The result is a reference, so the empty case needs an object that outlives the call.
  static const ::internal::jsonschema::ConstSchemaPtr none;
  if (!state_) return none;
  if (!state_->made.load(std::memory_order_acquire)) {
    std::call_once(state_->once, [st = state_.get()] {
      st->value = st->make();
      // Set after value is written: a reader that sees true through the acquire load also sees the
      // finished value.
      st->made.store(true, std::memory_order_release);
    });
  }
  return state_->value;
}

bool LazySchema::Made() const { return !state_ || state_->made.load(std::memory_order_acquire); }

// Makes the full descriptions and keeps only name and flags. An override must report the same
// flags as MethodDesc(), since callers may read either.
std::vector<MethodMark> HandlerDesc::MethodMarks() const {
  std::vector<MethodMark> out;
  for (const auto& d : MethodDesc()) out.push_back(MethodMark{d.Method, d.Ordered, d.Local, d.Quick});
  return out;
}

// Without a tracker, or when the tracker declines this ID, the guard is a default one. Only a wait
// that really started is tied to a guard that will end it.
WaitGuard Request::StartWait() const {
  if (!WaitTracker) return {};
  if (!WaitTracker->StartWait(ID)) return {};
  return WaitGuard(WaitTracker, ID);
}

void Router::Handle(std::string_view name, std::shared_ptr<const Handler> handler) {
  if (name.empty()) Fatal("netapi: invalid pattern");
  if (!handler) Fatal("netapi: nil handler");
  // emplace keeps the entry already there, so a repeated name is noticed instead of replacing the
  // first handler. The key is not compared with the name a HandlerDesc reports; if they differ,
  // one name is listed and another served.
  auto [it, inserted] = patterns_.emplace(std::string(name), std::move(handler));
  if (!inserted) Fatal(fmt::format("netapi: multiple registrations for {}", base::Quote(name)));
}

void Router::HandleFunc(std::string_view name, HandlerFn fn) {
  // Checked before wrapping: the HandlerFunc pointer is never null, so Handle would accept an
  // empty function and it would throw at its first call.
  if (!fn) Fatal("netapi: nil handler");
  Handle(name, std::make_shared<HandlerFunc>(std::move(fn)));
}

// Local, Ordered and Quick are not looked at here; acting on them is left to whoever calls the
// router.
base::Result<Output> Router::ServeAPI(const base::Context& ctx, const Request& req) const {
  auto it = patterns_.find(req.Method);
  if (it == patterns_.end()) return base::Unexpected(base::MakeError<MethodNotFoundError>(req.Method));
  return it->second->ServeAPI(ctx, req);
}

std::vector<MethodDesc> Router::MethodDesc() const {
  // Qualified because plain MethodDesc names the member function inside this class.
  std::vector<netapi::MethodDesc> out;
  for (const auto& [name, h] : patterns_) {
    // A handler that is no HandlerDesc, such as a HandlerFunc, can be called but is not listed.
    if (auto* d = dynamic_cast<const HandlerDesc*>(h.get())) {
      auto list = d->MethodDesc();
      out.insert(out.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
    }
  }
  return out;
}

std::vector<MethodMark> Router::MethodMarks() const {
  std::vector<netapi::MethodMark> out;
  for (const auto& [name, h] : patterns_) {
    if (auto* d = dynamic_cast<const HandlerDesc*>(h.get())) {
      // Asks for marks directly, so a handler with a cheap MethodMarks() is spared making its
      // descriptions.
      auto list = d->MethodMarks();
      out.insert(out.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
    }
  }
  return out;
}

namespace {

// The flags are applied when the descriptions are asked for: the wrapped
// handler's descriptions may cost something to make.
class MarkedHandler final : public HandlerDesc {
 public:
  MarkedHandler(std::shared_ptr<const HandlerDesc> h, bool local, bool ordered, bool quick)
      : h_(std::move(h)), local_(local), ordered_(ordered), quick_(quick) {}
  std::vector<netapi::MethodDesc> MethodDesc() const override {
    // The list is returned by value, so the flags land on this copy and the wrapped handler keeps
    // its own.
    auto descs = h_->MethodDesc();
    for (auto& d : descs) apply(d);
    return descs;
  }
  std::vector<netapi::MethodMark> MethodMarks() const override {
    auto marks = h_->MethodMarks();
    for (auto& m : marks) apply(m);
    return marks;
  }
  base::Result<Output> ServeAPI(const base::Context& ctx, const Request& req) const override {
    return h_->ServeAPI(ctx, req);
  }

 private:
  // A template because MethodDesc and MethodMark share the flag names but no base class.
  template <class D>
  void apply(D& d) const {
    // Flags are only switched on, never off, so wrappers stack in any order: Ordered around Local
    // yields both.
    if (local_) d.Local = true;
    if (ordered_) d.Ordered = true;
    if (quick_) d.Quick = true;
  }
  std::shared_ptr<const HandlerDesc> h_;
  bool local_, ordered_, quick_;
};

std::shared_ptr<const HandlerDesc> mark(std::shared_ptr<const HandlerDesc> h, bool local, bool ordered,
                                        bool quick = false) {
  if (!h) Fatal("netapi: nil handler");
  return std::make_shared<MarkedHandler>(std::move(h), local, ordered, quick);
}

}  // namespace

std::shared_ptr<const HandlerDesc> LocalHandler(std::shared_ptr<const HandlerDesc> h) {
  return mark(std::move(h), true, false);
}
std::shared_ptr<const HandlerDesc> OrderedHandler(std::shared_ptr<const HandlerDesc> h) {
  return mark(std::move(h), false, true);
}
std::shared_ptr<const HandlerDesc> QuickHandler(std::shared_ptr<const HandlerDesc> h) {
  return mark(std::move(h), false, false, true);
}

std::string LocalMethodError::message() const {
  return fmt::format("method {} requires the local Unix socket", base::Quote(Method));
}

std::string MethodNotFoundError::message() const {
  return fmt::format("netapi: no handler for method {}", base::Quote(Method));
}

base::Error NewInvalidRequestError(base::Error cause) { return base::MakeError<InvalidRequestError>(std::move(cause)); }

base::Error NewCodeError(sdk::apitypes::ErrorCode code, base::Error cause) {
  // CodeError reads its text from its cause without a check, so a null cause is replaced by one
  // that says the code. This must come before code is moved from.
  if (!cause) cause = base::New(code.String());
  return base::MakeError<CodeError>(std::move(code), std::move(cause));
}

namespace detail {

base::Error DecodeArgs(const Request& req, const base::json::TypeDesc& type, void* dst) {
  std::string_view args = req.Args;
  // Empty text is not a JSON value, so a call without arguments is read as an object with no
  // members.
  if (args.empty()) args = "{}";
  base::Error err = base::json::Unmarshal(args, type, dst);
  if (!err) return {};
  // Recognised by error type and by the reader's wording together, as for "{} {}". If that wording
  // changes, such input falls through to the general message below.
  bool trailing = base::As<base::json::SyntaxError>(err) != nullptr &&
                  err.message().find("after top-level value") != std::string::npos;
  if (trailing) {
    // The reader's error itself goes into Errorf, not just its text, so base::As still finds the
    // SyntaxError.
    return NewInvalidRequestError(
        base::Errorf("netapi: unexpected trailing JSON in args for {}: {}", base::Quote(req.Method), err));
  }
  return NewInvalidRequestError(base::Errorf("netapi: decoding args for {}: {}", base::Quote(req.Method), err));
}

::internal::jsonschema::ConstSchemaPtr MustSchema(const base::json::TypeDesc& type, std::string_view name,
                                                  const sdk::block::api::SchemaOptions* opts) {
  auto s = sdk::block::api::detail::GenerateSchema(type, opts);
  if (!s) Fatal(fmt::format("netapi: generating schema for {}: {}", name, s.error()));
  return std::move(*s);
}

// TypedHandler calls this before it moves both strings into the handler.
void CheckTyped(std::string_view method, std::string_view description) {
  if (method.empty()) Fatal("netapi: TypedHandler requires a non-empty method");
  if (description.empty()) Fatal("netapi: TypedHandler requires a non-empty description");
}

}  // namespace detail

}  // namespace internal::netapi
