// Action argument schemas: resolving a schema for validation, refusing the
// references that would break it, and checking the arguments of a binding
// or a call with one sentence a person can read.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "internal/jsonschema/schema.h"
#include "sdk/apitypes/keymap.h"

namespace internal::keymap {

// Action name to its resolved argument schema; an empty Resolved stands for
// an action whose schema did not resolve, so its arguments are not checked.
using Schemas = std::map<std::string, ::internal::jsonschema::Resolved, std::less<>>;

// What a key-map merge knows about actions.
struct Vocabulary {
  std::vector<::sdk::apitypes::Action> Actions;
  // Searched in order; null maps are skipped.
  std::vector<std::shared_ptr<const ::internal::keymap::Schemas>> Schemas;

  // The entry of the first map that holds the name, with or without a
  // schema; null when no map holds it.
  const ::internal::jsonschema::Resolved* lookup(std::string_view name) const;
  // A sentence about the arguments, or empty when there is nothing to say.
  std::string checkArgs(const ::sdk::apitypes::Action& action, std::string_view args) const;
};

base::Result<::internal::jsonschema::Resolved> ResolveSchemaJSON(std::string_view text);
base::Result<::internal::jsonschema::Resolved> ResolveSchema(const ::internal::jsonschema::Schema& schema);
// Same, for the server's shared schema pointers.
base::Result<::internal::jsonschema::Resolved> ResolveSchemaPtr(const ::internal::jsonschema::ConstSchemaPtr& schema);

// Nothing when the arguments are valid; else the sentence as the error.
base::Error ValidateArgs(std::string_view name, const ::internal::jsonschema::Resolved& schema, std::string_view args);

// The pieces, for tests and the merge.
base::Error checkSchemaRefs(const ::internal::jsonschema::Schema& root);
std::string validateArgs(std::string_view name, const ::internal::jsonschema::Resolved& schema, std::string_view args);
bool hasArgs(std::string_view args);
std::string validationMessage(const base::Error& err);

}  // namespace internal::keymap
