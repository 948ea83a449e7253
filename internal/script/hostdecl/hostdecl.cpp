#include "internal/script/hostdecl/hostdecl.h"

#include <any>
#include <array>
#include <optional>
#include <utility>

#include "base/text/format.h"
#include "sdk/apitypes/ids.h"

namespace internal::script::hostdecl {

namespace apitypes = ::sdk::apitypes;

namespace {

constexpr std::array<std::string_view, 5> kKnownMembers = {"label", "endpoints", "endpoint", "id", "icon"};

std::string_view luaType(const lua::LValue& v) { return lua::TypeName(v.Type()); }

lua::LValue rawMember(lua::LState* L, lua::LTable* t, std::string_view name) {
  return t->RawGetString(L->NewString(name));
}

struct specString {
  std::string text;
  bool present = false;
};

base::Result<specString> hostSpecString(lua::LState* L, lua::LTable* t, std::string_view name) {
  lua::LValue v = rawMember(L, t, name);
  if (v.IsNil()) return specString{};
  if (!v.IsString()) {
    return base::Unexpected(base::Errorf("member {} must be a string, got {}", base::Quote(name), luaType(v)));
  }
  return specString{std::string(v.AsString()->view()), true};
}

base::Result<std::vector<std::string>> hostSpecEndpoints(lua::LState* L, lua::LTable* t) {
  lua::LValue list = rawMember(L, t, "endpoints");
  auto one = hostSpecString(L, t, "endpoint");
  if (!one) return base::Unexpected(one.error());
  if (list.IsNil()) {
    if (one->present) return std::vector<std::string>{std::move(one->text)};
    return base::Unexpected(base::New("member \"endpoints\" is required"));
  }
  if (one->present) return base::Unexpected(base::New("set \"endpoint\" or \"endpoints\", not both"));
  if (!list.IsTable()) {
    return base::Unexpected(base::Errorf("member \"endpoints\" must be a list of strings, got {}", luaType(list)));
  }
  lua::LTable* items = list.AsTable();
  const int64_t n = items->Len();
  int64_t m = 0;
  items->ForEach([&](const lua::LValue&, const lua::LValue&) { ++m; });
  if (n != m) return base::Unexpected(base::New("member \"endpoints\" must be a list of strings, not a table with names"));
  if (n == 0) return base::Unexpected(base::New("member \"endpoints\" is empty, but a host needs at least one endpoint"));
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (int64_t i = 1; i <= n; ++i) {
    lua::LValue v = items->RawGetInt(i);
    if (!v.IsString()) {
      return base::Unexpected(base::Errorf("member \"endpoints\" item {} must be a string, got {}", i, luaType(v)));
    }
    out.emplace_back(v.AsString()->view());
  }
  return out;
}

}  // namespace

base::Result<apitypes::HostRecord> parseHostSpec(lua::LState* L, lua::LTable* spec) {
  // Only the first unknown name in byte order is reported, so only it is
  // kept: a table of 100,000 misspellings costs no list of them.
  std::optional<std::string> unknown;
  spec->ForEach([&](const lua::LValue& k, const lua::LValue&) {
    if (k.IsString()) {
      const std::string_view name = k.AsString()->view();
      for (std::string_view known : kKnownMembers) {
        if (name == known) return;
      }
      if (!unknown || name < *unknown) unknown = std::string(name);
      return;
    }
    std::string text = k.String();
    if (!unknown || text < *unknown) unknown = std::move(text);
  });
  if (unknown) return base::Unexpected(base::Errorf("unknown member {}", base::QuoteExcerpt(*unknown)));

  apitypes::HostRecord r;
  auto label = hostSpecString(L, spec, "label");
  if (!label) return base::Unexpected(label.error());
  if (!label->present) return base::Unexpected(base::New("member \"label\" is required"));
  r.Label = std::move(label->text);
  auto endpoints = hostSpecEndpoints(L, spec);
  if (!endpoints) return base::Unexpected(endpoints.error());
  r.Endpoints = std::move(*endpoints);
  auto id = hostSpecString(L, spec, "id");
  if (!id) return base::Unexpected(id.error());
  if (id->present) {
    auto parsed = apitypes::ParseHostRecordID(id->text);
    if (!parsed) return base::Unexpected(base::Errorf("member \"id\": {}", parsed.error()));
    r.ID = *parsed;
  }
  auto icon = hostSpecString(L, spec, "icon");
  if (!icon) return base::Unexpected(icon.error());
  r.Icon = std::move(icon->text);
  return r;
}

namespace {

// The state behind one jov.host function.
struct declarer {
  lualib::Runtime* rt = nullptr;
  std::shared_ptr<Collector::collected> collector;  // none for the checking library

  void warn(const overlay::Source& at, std::string message) {
    apitypes::ConfigDiagnostic d{
        .Severity = apitypes::DiagnosticSeverityWarning, .Source = at.String(), .Message = std::move(message)};
    if (collector) collector->warnings.push_back(d);
    rt->Report(std::move(d));
  }

  static int declare(lua::LState* L) {
    // A trusted script can replace a host closure's upvalues through the
    // debug library; that raises, never crashes.
    const lua::LValue up = L->Get(lua::LState::GlobalsPseudoIndex - 1);
    const auto* held = up.Type() == lua::LValueType::UserData
                           ? std::any_cast<std::shared_ptr<declarer>>(&up.AsUserData()->Value)
                           : nullptr;
    if (!held || !*held) L->raiseError(1, "jov.host: this function's state was replaced");
    declarer& self = **held;
    if (!self.rt->Loading()) L->raiseError(1, "jov.host: hosts can only be declared while the file loads");
    const overlay::Source at = self.rt->CallSite();
    if (self.collector && !self.collector->refusal.empty()) {
      self.warn(at, self.collector->refusal);
      return 0;
    }
    const lua::LValue spec = L->Get(1);
    if (!spec.IsTable()) {
      self.warn(at, fmt::format("jov.host: expected a table, got {}, so no host was declared", luaType(spec)));
      return 0;
    }
    auto record = parseHostSpec(L, spec.AsTable());
    if (!record) {
      self.warn(at, fmt::format("jov.host: {}, so this host is ignored", record.error().message()));
      return 0;
    }
    if (self.collector) self.collector->declarations.push_back(hosts::Declaration{std::move(*record), at});
    return 0;
  }
};

void install(lualib::Runtime& rt, std::shared_ptr<Collector::collected> collector) {
  lua::LState* L = rt.State();
  const int top = L->GetTop();
  lua::LUserData* u = L->NewUserData();
  u->Value = std::make_shared<declarer>(declarer{&rt, std::move(collector)});
  L->Push(lua::LValue(u));
  lua::LFunction* fn = L->NewClosureOf(declarer::declare, {lua::LValue(u)});
  L->Push(lua::LValue(fn));
  rt.Set("host", lua::LValue(fn));
  L->SetTop(top);
}

class library final : public lualib::Library {
 public:
  base::Error Install(lualib::Runtime& rt) override {
    install(rt, nullptr);
    return {};
  }
};

}  // namespace

base::Error Collector::Install(lualib::Runtime& rt) {
  if (installed_) return ErrAlreadyInstalled;
  installed_ = true;
  install(rt, c_);
  return {};
}

std::shared_ptr<Collector> Collect() { return std::make_shared<Collector>(""); }
std::shared_ptr<Collector> Refuse(std::string message) { return std::make_shared<Collector>(std::move(message)); }
std::shared_ptr<lualib::Library> Library() { return std::make_shared<library>(); }

}  // namespace internal::script::hostdecl
