// The loader's records behind its header: the published load result, the
// last good load, and what one run of the file gave.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/config/config.h"
#include "internal/script/script.h"

namespace internal::config {

// Published whole and never changed afterwards.
struct loadResult {
  config::State state;
  std::shared_ptr<::internal::script::Script> vm;
};

struct loadedHosts {
  std::vector<hosts::Declaration> declared;
  std::vector<apitypes::ConfigDiagnostic> warnings;
};

// Argument schemas already resolved, by their text: actions often share
// one, and a reload mostly declares the ones the last load did.
using schemaCache = std::map<std::string, ::internal::jsonschema::Resolved, std::less<>>;

struct goodLoad {
  keymap::Layer layer;
  std::vector<apitypes::Action> actions;
  std::shared_ptr<const keymap::Schemas> schemas;
  loadedHosts hosts;
  settings::Resolved settings;
  std::shared_ptr<const schemaCache> resolved;
};

struct Loader::outcome {
  keymap::Layer layer;
  std::vector<apitypes::Action> actions;
  loadedHosts hosts;
  settings::Layer settings;
  std::shared_ptr<::internal::script::Script> vm;
};

// The resolved schemas of the actions that declare arguments (null when
// none resolves), a warning for each that does not, and the schemas this
// load resolved by their text. Texts found in known are not resolved again.
struct resolvedSchemas {
  std::shared_ptr<const keymap::Schemas> schemas;
  std::vector<apitypes::ConfigDiagnostic> warnings;
  std::shared_ptr<const schemaCache> byText;
};
resolvedSchemas resolveActionSchemas(const std::vector<apitypes::Action>& actions, const schemaCache* known);

// An error whose text is shorter than the one it wraps.
class shortenedError final : public base::ErrorNode {
 public:
  shortenedError(std::string message, base::Error err) : message_(std::move(message)), err_{std::move(err)} {}
  std::string message() const override { return message_; }
  std::span<const base::Error> causes() const override { return std::span<const base::Error>(err_, 1); }

 private:
  std::string message_;
  base::Error err_[1];
};

// What tests reach inside a loader.
struct loaderTestAccess {
  static std::mutex& loadMu(Loader& l) { return l.loadMu_; }
  static std::shared_ptr<::internal::script::Script> vm(const Loader& l) { return l.heldVM(); }
  static base::Error shortenError(const Loader& l, const base::Error& err) { return l.shortenError(err); }
};

}  // namespace internal::config
