// jov.host: how a script declares hosts. The configuration file gets a
// collector that keeps each well-formed declaration with its calling line;
// a connected client's script gets a refusing one; a script run by itself
// gets the checking library. Only the shape of the table is checked here:
// the record rules (label length, endpoint forms) are the server's, when it
// builds the declared hosts.
//
//   auto hosts = hostdecl::Collect();
//   auto s = script::NewContext(ctx, script::WithLibrary(hosts), script::WithSource("init.lua", text));
//   for (const hosts::Declaration& d : hosts->Declarations()) ...
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "internal/hosts/hosts.h"
#include "internal/script/lualib/lualib.h"
#include "sdk/apitypes/config.h"
#include "sdk/apitypes/hosts.h"

namespace internal::script::hostdecl {

inline constexpr base::Sentinel ErrAlreadyInstalled{"hostdecl: Collector already installed in another script"};

// What jov.host says in a connected client's script.
inline constexpr std::string_view kClientRefusal =
    "jov.host: hosts are declared in the server's init.lua, so this call has no effect";

// Serves one script: a second Install fails with ErrAlreadyInstalled. Read
// only once the script's file has run, or on the script's own task.
class Collector final : public lualib::Library {
 public:
  // What the script's jov.host shares with its collector.
  struct collected {
    std::string refusal;
    std::vector<hosts::Declaration> declarations;
    std::vector<::sdk::apitypes::ConfigDiagnostic> warnings;
  };

  explicit Collector(std::string refusal) : c_(std::make_shared<collected>(collected{std::move(refusal), {}, {}})) {}
  base::Error Install(lualib::Runtime& rt) override;
  const std::vector<hosts::Declaration>& Declarations() const { return c_->declarations; }
  const std::vector<::sdk::apitypes::ConfigDiagnostic>& Warnings() const { return c_->warnings; }

 private:
  std::shared_ptr<collected> c_;
  bool installed_ = false;
};

std::shared_ptr<Collector> Collect();
// Records nothing; every jov.host call while the file loads warns message.
std::shared_ptr<Collector> Refuse(std::string message);
// Checks each call's table and warns what is wrong; records nothing.
std::shared_ptr<lualib::Library> Library();

// The host record a spec table describes, read with raw lookups only.
base::Result<::sdk::apitypes::HostRecord> parseHostSpec(lua::LState* L, lua::LTable* spec);

}  // namespace internal::script::hostdecl
