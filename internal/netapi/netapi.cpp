#include "internal/netapi/netapi.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/text/format.h"
#include "internal/netapi/ordered.h"

namespace internal::netapi {

void Fatal(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", int(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

WaitGuard Request::StartWait() const {
  if (!WaitTracker) return {};
  if (!WaitTracker->StartWait(ID)) return {};
  return WaitGuard(WaitTracker, ID);
}

void Router::Handle(std::string_view name, std::shared_ptr<const Handler> handler) {
  if (name.empty()) Fatal("netapi: invalid pattern");
  if (!handler) Fatal("netapi: nil handler");
  auto [it, inserted] = patterns_.emplace(std::string(name), std::move(handler));
  if (!inserted) Fatal(fmt::format("netapi: multiple registrations for {}", base::Quote(name)));
}

void Router::HandleFunc(std::string_view name, HandlerFn fn) {
  if (!fn) Fatal("netapi: nil handler");
  Handle(name, std::make_shared<HandlerFunc>(std::move(fn)));
}

base::Result<Output> Router::ServeAPI(const base::Context& ctx, const Request& req) const {
  auto it = patterns_.find(req.Method);
  if (it == patterns_.end()) return base::Unexpected(base::MakeError<MethodNotFoundError>(req.Method));
  return it->second->ServeAPI(ctx, req);
}

std::vector<MethodDesc> Router::MethodDesc() const {
  std::vector<netapi::MethodDesc> out;
  for (const auto& [name, h] : patterns_) {
    if (auto* d = dynamic_cast<const HandlerDesc*>(h.get())) {
      auto list = d->MethodDesc();
      out.insert(out.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
    }
  }
  return out;
}

namespace {

class DescribedHandler final : public HandlerDesc {
 public:
  DescribedHandler(std::shared_ptr<const HandlerDesc> h, std::vector<netapi::MethodDesc> descs)
      : h_(std::move(h)), descs_(std::move(descs)) {}
  std::vector<netapi::MethodDesc> MethodDesc() const override { return descs_; }
  base::Result<Output> ServeAPI(const base::Context& ctx, const Request& req) const override {
    return h_->ServeAPI(ctx, req);
  }

 private:
  std::shared_ptr<const HandlerDesc> h_;
  std::vector<netapi::MethodDesc> descs_;
};

std::shared_ptr<const HandlerDesc> mark(std::shared_ptr<const HandlerDesc> h, bool local, bool ordered) {
  if (!h) Fatal("netapi: nil handler");
  auto descs = h->MethodDesc();
  for (auto& d : descs) {
    if (local) d.Local = true;
    if (ordered) d.Ordered = true;
  }
  return std::make_shared<DescribedHandler>(std::move(h), std::move(descs));
}

}  // namespace

std::shared_ptr<const HandlerDesc> LocalHandler(std::shared_ptr<const HandlerDesc> h) {
  return mark(std::move(h), true, false);
}
std::shared_ptr<const HandlerDesc> OrderedHandler(std::shared_ptr<const HandlerDesc> h) {
  return mark(std::move(h), false, true);
}

std::string LocalMethodError::message() const {
  return fmt::format("method {} requires the local Unix socket", base::Quote(Method));
}

std::string MethodNotFoundError::message() const {
  return fmt::format("netapi: no handler for method {}", base::Quote(Method));
}

base::Error NewInvalidRequestError(base::Error cause) { return base::MakeError<InvalidRequestError>(std::move(cause)); }

base::Error NewCodeError(sdk::apitypes::ErrorCode code, base::Error cause) {
  if (!cause) cause = base::New(code.String());
  return base::MakeError<CodeError>(std::move(code), std::move(cause));
}

namespace detail {

base::Error DecodeArgs(const Request& req, const base::json::TypeDesc& type, void* dst) {
  std::string_view args = req.Args;
  if (args.empty()) args = "{}";
  base::Error err = base::json::Unmarshal(args, type, dst);
  if (!err) return {};
  bool trailing = base::As<base::json::SyntaxError>(err) != nullptr &&
                  err.message().find("after top-level value") != std::string::npos;
  if (trailing) {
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

void CheckTyped(std::string_view method, std::string_view description) {
  if (method.empty()) Fatal("netapi: TypedHandler requires a non-empty method");
  if (description.empty()) Fatal("netapi: TypedHandler requires a non-empty description");
}

}  // namespace detail

}  // namespace internal::netapi
