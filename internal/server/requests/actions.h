// Server actions: the actions key bindings can name besides a client's own,
// that is the configuration script's and those of block types, and the
// argument schemas that bindings to block methods are checked against.
//
//   actionCache cache(&creators, log, keymapResolveSchema);
//   auto all = cache.serverActions(state.Actions);   // shared, never changed
//   cache.buildBlockActions();
//   auto schemas = cache.blockSchemas();             // null: none
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "internal/jsonschema/schema.h"
#include "internal/keymap/schemas.h"
#include "internal/server/core/creators.h"
#include "sdk/apitypes/keymap.h"
#include "sdk/block/api/spec.h"

namespace internal::server {

// A list of actions, shared and never changed once made.
using actionList = std::shared_ptr<const std::vector<sdk::apitypes::Action>>;
// Full action name to the resolved schema of its arguments; an empty
// Resolved means the binding's arguments are not checked.
using schemaMap = ::internal::keymap::Schemas;

// The key maps' resolution of a schema: references resolved, then checked.
// A failure means bindings to that action cannot be validated.
using resolveSchemaFunc = std::function<base::Result<::internal::jsonschema::Resolved>(
    const ::internal::jsonschema::ConstSchemaPtr& schema)>;

using eventSchemas = std::map<std::string, ::internal::jsonschema::ConstSchemaPtr>;
using methodDescriptors = std::map<std::string, sdk::block::api::MethodDescriptor>;

// The actions of one creator's methods, methods in name order: each method's
// own action (or the spec of the same name in its place), then its other
// specs in the creator's order. Also the names of methods whose input schema
// cannot be written as JSON; their actions are listed without args.
std::pair<std::vector<sdk::apitypes::Action>, std::vector<std::string>> blockTypeActions(
    std::string_view creator, const eventSchemas& events, const methodDescriptors& methods);

// The resolved input schemas of one creator's methods that have one and no
// spec of their own name, by full action name; also the methods whose schema
// did not resolve (entered as no schema), sorted.
std::pair<schemaMap, std::vector<std::string>> blockTypeSchemas(std::string_view creator, const eventSchemas& events,
                                                                const methodDescriptors& methods,
                                                                const resolveSchemaFunc& resolve);

// actionCache: the block-type actions and schemas of the server's creators,
// built once on first use and kept as long as the server.
class actionCache {
 public:
  // creators must outlive the cache and not change.
  actionCache(const creatorMap* creators, base::Logger log, resolveSchemaFunc resolve);

  // The configuration's actions, then the block types'. Either list is
  // returned itself when the other is empty.
  actionList serverActions(const actionList& configActions);
  // Builds the list and the schema map the first time; later calls do nothing.
  void buildBlockActions();
  // After buildBlockActions: the block types' actions, and their schemas
  // (null when no creator has one).
  actionList blockActions();
  std::shared_ptr<const schemaMap> blockSchemas();

 private:
  const creatorMap* creators_;
  base::Logger log_;
  resolveSchemaFunc resolve_;
  std::once_flag blockActionsOnce;
  actionList blockActionsCache;
  std::shared_ptr<const schemaMap> blockSchemasCache;
};

}  // namespace internal::server
