/*
 * Builds two tables that map C++ types to fixed JSON Schemas, a wide one and a narrower one for
 * creation. Each table is a function-local static, filled by a lambda on the first call and handed
 * out by const reference from then on. Both take their layout entries from one shared helper, so
 * these agree between the tables. Some entries are cloned out of the session API's own schemas, so
 * the first call here also reads those.
 */
#include "internal/server/help/schema_tables.h"

#include <optional>
#include <typeindex>

#include "internal/layout/layout.h"
#include "internal/session/session.h"
#include "internal/sessionapi/sessionapi.h"
#include "sdk/apitypes/data/secret.h"
#include "sdk/apitypes/ids.h"
#include "sdk/apitypes/label.h"
#include "sdk/apitypes/normalizedrect.h"
#include "sdk/apitypes/normalizedrect_schema.h"
#include "sdk/apitypes/view.h"
#include "sdk/block/event/event.h"
#include "sdk/block/input/binding.h"
#include "sdk/block/input/key.h"
#include "sdk/block/input/schema.h"

namespace internal::server {

namespace api = sdk::block::api;
namespace apitypes = sdk::apitypes;
namespace jsonschema = ::internal::jsonschema;
namespace input = sdk::block::input;

namespace {

// The schema the session API's own table uses for a type.
jsonschema::SchemaPtr sessionTableSchema(std::type_index t) {
  // A type that is absent and one whose entry is null both end in an empty schema, which accepts
  // any JSON value, so a missed lookup loosens the result instead of failing. The clone keeps this
  // table from sharing nodes with the session API's.
  const auto& types = internal::sessionapi::schemaOptions().types;
  auto it = types.find(t);
  return it != types.end() && it->second ? it->second->Clone() : jsonschema::NewSchema();
}

jsonschema::SchemaPtr sessionViewSchema() {
  const auto& methods = internal::sessionapi::SessionAPIDescriptor().Methods;
  auto it = methods.find("session.view");
  // Falls back to a bare object when the method is not registered or has no output schema. Each
  // call clones, so the entries for the view and for its optional are separate trees.
  return it != methods.end() && it->second.Output ? it->second.Output->Clone() : jsonschema::TypeSchema("object");
}

jsonschema::SchemaPtr blockEventSchema() {
  auto s = jsonschema::TypeSchema("object");
  auto type = jsonschema::TypeSchema("string");
  type->description = "The kind of event, such as key, paste, mouse, wheel, or focus.";
  auto payload = jsonschema::NewSchema();
  payload->description = "The event's fields. Leaving it out is the same as an empty object.";
  s->AddProperty("type", type);
  s->AddProperty("payload", payload);
  // Only the type is required, so {"type":"focus"} passes alone. The payload schema names no type
  // and therefore does not reject a payload that is not an object.
  s->required = {"type"};
  return s;
}

void setLayoutTypes(api::SchemaOptions& o) {
  o.Set<internal::session::LayoutReq>(jsonschema::TypeSchema("object"));
  // The generator reads an optional member through its element's entry; the
  // entry of the optional itself is kept so both forms are named here.
  o.Set<std::optional<internal::session::LayoutReq>>(jsonschema::TypeSchema("object"));
  o.Set<internal::layout::SplitDirection>(sessionTableSchema(typeid(internal::layout::SplitDirection)));
  o.Set<internal::layout::Side>(sessionTableSchema(typeid(internal::layout::Side)));
}

}  // namespace

const api::SchemaOptions& schemaOptions() {
  static const api::SchemaOptions o = [] {
    api::SchemaOptions o;
    // Raw JSON is unconstrained in this table, while the creation table narrows the same type to
    // an object.
    o.Set<base::json::Raw>(jsonschema::NewSchema());
    o.Set<apitypes::BlockID>(jsonschema::TypeSchema("string"));
    o.Set<apitypes::SessionID>(jsonschema::TypeSchema("string"));
    o.Set<apitypes::WindowID>(jsonschema::TypeSchema("string"));
    o.Set<apitypes::HostRecordID>(jsonschema::TypeSchema("string"));
    o.Set<apitypes::ClientID>(jsonschema::TypeSchema("string"));
    o.Set<apitypes::data::Secret>(jsonschema::TypeSchema("string"));
    setLayoutTypes(o);
    o.Set<apitypes::NormalizedRect>(apitypes::NormalizedRectInputSchema());
    o.Set<apitypes::SessionView>(sessionViewSchema());
    o.Set<std::optional<apitypes::SessionView>>(sessionViewSchema());
    o.Set<input::Key>(input::KeySchema());
    o.Set<input::Mods>(input::ModsSchema());
    o.Set<input::KeyAction>(input::KeyActionSchema());
    o.Set<input::KeyBinding>(input::KeyBindingSchema());
    o.Set<sdk::block::event::JSONEvent>(blockEventSchema());
    return o;
  }();
  return o;
}

const api::SchemaOptions& createSchemaOptions() {
  static const api::SchemaOptions o = [] {
    api::SchemaOptions o;
    setLayoutTypes(o);
    // A window's layout travels as raw JSON, and is always an object.
    o.Set<base::json::Raw>(jsonschema::TypeSchema("object"));
    o.Set<apitypes::BlockID>(jsonschema::TypeSchema("string"));
    o.Set<apitypes::SessionID>(jsonschema::TypeSchema("string"));
    o.Set<apitypes::WindowID>(jsonschema::TypeSchema("string"));
    o.Set<apitypes::Label>(jsonschema::TypeSchema("string"));
    return o;
  }();
  return o;
}

}  // namespace internal::server
