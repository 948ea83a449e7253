// jov.set and jov.match: how a script sets settings. The configuration file
// gets a collector whose calls land in a settings builder; a connected
// client's script gets a refusing one; a script run by itself gets the
// checking library, which says what is wrong and records nothing.
//
//   auto builder = std::make_shared<settings::Builder>(settingkeys::Registry());
//   auto collector = settingdecl::Collect(builder);
//   auto s = script::NewContext(ctx, script::WithLibrary(collector), script::WithSource("init.lua", text));
//   settings::Layer file = collector->Layer();
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "internal/script/lualib/lualib.h"
#include "internal/settings/registry.h"
#include "internal/settings/resolve.h"

namespace internal::script::settingdecl {

inline constexpr base::Sentinel ErrAlreadyInstalled{"settingdecl: Collector already installed in another script"};

// What jov.set says in a connected client's script.
inline constexpr std::string_view kClientRefusal =
    "jov.set: settings are set in the server's init.lua, so this call has no effect";

// Serves one script: a second Install fails with ErrAlreadyInstalled.
class Collector final : public lualib::Library {
 public:
  Collector(std::string refusal, std::shared_ptr<settings::Builder> builder)
      : refusal_(std::move(refusal)), builder_(std::move(builder)) {}
  base::Error Install(lualib::Runtime& rt) override;
  // The settings layer of the calls so far; empty without a builder. Only
  // once the script's file has run, or on the script's own task.
  settings::Layer Layer() const;

 private:
  std::string refusal_;
  bool installed_ = false;
  std::shared_ptr<settings::Builder> builder_;
};

// Records every valid jov.set call in builder, with the calling line as its
// source.
std::shared_ptr<Collector> Collect(std::shared_ptr<settings::Builder> builder);
// Records nothing; every jov.set call while the file loads warns message.
std::shared_ptr<Collector> Refuse(std::string message);
// Checks each call against registry, reports what is wrong, records
// nothing. registry must outlive the scripts the library is installed in;
// without one the library is a programming error, logged, and its Install
// fails.
std::shared_ptr<lualib::Library> Library(const settings::Registry* registry);

}  // namespace internal::script::settingdecl
