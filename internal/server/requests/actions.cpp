#include "internal/server/requests/actions.h"

#include <algorithm>

namespace internal::server {

namespace apitypes = sdk::apitypes;
namespace api = sdk::block::api;
namespace jsonschema = ::internal::jsonschema;

namespace {

std::string fullName(std::string_view creator, std::string_view name) {
  std::string s;
  s.reserve(creator.size() + 1 + name.size());
  s.append(creator).append(".").append(name);
  return s;
}

apitypes::Action specAction(std::string_view creator, const api::ActionSpec& spec) {
  apitypes::Action a;
  a.Name = fullName(creator, spec.Name);
  a.Kind = apitypes::ActionKindBlock;
  a.Title = spec.Title;
  a.Description = spec.Description;
  a.Category = spec.Category;
  a.Keywords = spec.Keywords;
  a.Repeats = spec.Repeats;
  // The spec's fixed arguments are values, not a schema: no args.
  return a;
}

const api::ActionSpec* ownSpec(const std::string& method, const api::MethodDescriptor& d) {
  for (const auto& spec : d.Actions) {
    if (spec.Name == method) return &spec;
  }
  return nullptr;
}

}  // namespace

std::pair<std::vector<apitypes::Action>, std::vector<std::string>> blockTypeActions(std::string_view creator,
                                                                                    const eventSchemas&,
                                                                                    const methodDescriptors& methods) {
  std::vector<apitypes::Action> out;
  std::vector<std::string> unwritable;
  // The map's order is byte order of the method names.
  for (const auto& [method, d] : methods) {
    const api::ActionSpec* own = ownSpec(method, d);
    if (own != nullptr) {
      out.push_back(specAction(creator, *own));
    } else {
      apitypes::Action a;
      a.Name = fullName(creator, method);
      a.Kind = apitypes::ActionKindBlock;
      a.Description = d.Description;
      if (d.Input) {
        if (auto text = jsonschema::Write(*d.Input)) {
          a.Args = base::json::Raw(std::move(*text));
        } else {
          unwritable.push_back(method);
        }
      }
      out.push_back(std::move(a));
    }
    for (const auto& spec : d.Actions) {
      if (&spec == own) continue;
      out.push_back(specAction(creator, spec));
    }
  }
  return {std::move(out), std::move(unwritable)};
}

std::pair<schemaMap, std::vector<std::string>> blockTypeSchemas(std::string_view creator, const eventSchemas&,
                                                                const methodDescriptors& methods,
                                                                const resolveSchemaFunc& resolve) {
  schemaMap out;
  std::vector<std::string> unresolved;
  for (const auto& [method, d] : methods) {
    if (!d.Input || ownSpec(method, d) != nullptr) continue;
    // Without the key maps' resolution, the schema library's own stands in.
    base::Result<jsonschema::Resolved> r = resolve ? resolve(d.Input) : jsonschema::Resolve(*d.Input);
    if (r) {
      out.emplace(fullName(creator, method), std::move(*r));
    } else {
      out.emplace(fullName(creator, method), jsonschema::Resolved());
      unresolved.push_back(method);
    }
  }
  std::sort(unresolved.begin(), unresolved.end());
  return {std::move(out), std::move(unresolved)};
}

actionCache::actionCache(const creatorMap* creators, base::Logger log, resolveSchemaFunc resolve)
    : creators_(creators), log_(std::move(log)), resolve_(std::move(resolve)) {}

void actionCache::buildBlockActions() {
  std::call_once(blockActionsOnce, [this] {
    auto actions = std::make_shared<std::vector<apitypes::Action>>();
    std::shared_ptr<schemaMap> schemas;
    if (creators_ != nullptr) {
      for (const auto& [name, creator] : *creators_) {
        if (!creator) continue;
        api::Descriptor d = creator->DescribeAPI();
        auto [list, unwritable] = blockTypeActions(name, d.Events, d.Methods);
        actions->insert(actions->end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
        for (const auto& method : unwritable) {
          log_.Warn("cannot encode block method input schema; listing its action without args", {"creator", name},
                    {"method", method});
        }
        auto [entries, unresolved] = blockTypeSchemas(name, d.Events, d.Methods, resolve_);
        for (const auto& method : unresolved) {
          log_.Warn("cannot resolve block method input schema, so bindings to it are not checked",
                    {"creator", name}, {"method", method});
        }
        for (auto& [action, schema] : entries) {
          if (!schemas) schemas = std::make_shared<schemaMap>();
          (*schemas)[action] = std::move(schema);
        }
      }
    }
    blockActionsCache = std::move(actions);
    blockSchemasCache = std::move(schemas);
  });
}

actionList actionCache::blockActions() {
  buildBlockActions();
  return blockActionsCache;
}

std::shared_ptr<const schemaMap> actionCache::blockSchemas() {
  buildBlockActions();
  return blockSchemasCache;
}

actionList actionCache::serverActions(const actionList& configActions) {
  buildBlockActions();
  if (!configActions || configActions->empty()) return blockActionsCache;
  if (blockActionsCache->empty()) return configActions;
  auto all = std::make_shared<std::vector<apitypes::Action>>();
  all->reserve(configActions->size() + blockActionsCache->size());
  all->insert(all->end(), configActions->begin(), configActions->end());
  all->insert(all->end(), blockActionsCache->begin(), blockActionsCache->end());
  return all;
}

}  // namespace internal::server
