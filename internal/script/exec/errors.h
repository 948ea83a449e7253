// How a standalone run reports its end and its failures: the stop errors,
// the failures people read (ScriptError, named by the name the user gave the
// script), and the session API that runs get.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync/context.h"
#include "internal/script/script.h"
#include "sdk/apitypes/config.h"
#include "sdk/block/api/spec.h"

namespace internal::script::exec {

// A plain stop (jov.stop(), os.exit(0)), which callers count as success: the
// very value of the script host's "script stopped".
inline constexpr const base::Sentinel& ErrStopped = ::internal::script::ErrScriptStopped;

// A stop with a code other than 0: "script stopped with code 3". It unwraps
// to ErrStopped.
class ExitError final : public base::ErrorNode {
 public:
  explicit ExitError(int code) : Code(code) {}
  std::string message() const override;
  std::span<const base::Error> causes() const override { return std::span<const base::Error>(stopped_, 1); }

  int Code;

 private:
  base::Error stopped_[1] = {base::Error(ErrStopped)};
};

// A failure of the script for people: "demo.lua:7: boom", with the load's
// other diagnostics. It unwraps to the failure it was made from.
class ScriptError final : public base::ErrorNode {
 public:
  std::string message() const override;
  std::span<const base::Error> causes() const override { return std::span<const base::Error>(Err, 1); }

  std::string Location;  // the run's name, ":" and a line; empty when none
  std::string Message;
  std::vector<::sdk::apitypes::ConfigDiagnostic> Diagnostics;
  base::Error Err[1];
};

// Every "PATH:" in text becomes "NAME:", so positions read under the name
// the user gave, whatever path the chunk was loaded under. Nothing changes
// when path is empty or the name itself.
std::string renameText(std::string_view text, std::string_view path, std::string_view name);
// renameText on the source and the message of every diagnostic.
std::vector<::sdk::apitypes::ConfigDiagnostic> rename(std::vector<::sdk::apitypes::ConfigDiagnostic> diagnostics,
                                                      std::string_view path, std::string_view name);

// The ScriptError of a failed handler or timer: the text before any stack
// traceback, its white space collapsed, renamed, and split into a location
// and a message when it begins with "NAME:LINE: ".
base::Error handlerFailure(const base::Error& failure, std::string_view path, std::string_view name);

// A failed load for people: a LoadError becomes a ScriptError whose
// location and message are the last error diagnostic's, with the others
// attached; anything else, and a cancellation by ctx, stays as it is.
base::Error loadError(const base::Context& ctx, const base::Error& failure, std::string_view path,
                      std::string_view name);

// The session API of runs: the session methods by name (the session API
// has no events), and "session.attach" and "session.detach" with their
// descriptions. Made once.
const ::sdk::block::api::Descriptor& RunSessionAPIDescriptor();

}  // namespace internal::script::exec
