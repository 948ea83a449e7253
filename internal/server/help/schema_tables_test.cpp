/*
 * Pins the content of both override tables in three ways. The number of entries is checked first,
 * then probe structs are run through the schema generator and compared with golden files. Entries
 * that the probes leave out are read straight from the table and compared as JSON text. A change
 * to a table can therefore need a new count, a new probe member and rewritten golden files
 * together.
 */
#include "internal/server/help/schema_tables.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "internal/layout/layout.h"
#include "internal/session/session.h"
#include "sdk/apitypes/data/secret.h"
#include "sdk/apitypes/ids.h"
#include "sdk/apitypes/normalizedrect.h"
#include "sdk/apitypes/view.h"
#include "sdk/block/event/event.h"
#include "sdk/block/input/binding.h"
#include "sdk/block/input/key.h"

namespace internal::server {
namespace {

namespace api = sdk::block::api;
namespace apitypes = sdk::apitypes;
namespace input = sdk::block::input;
namespace jsonschema = ::internal::jsonschema;

// One member of every overridden type that has a JSON form of its own.
struct probe {
  // The members cover 17 of the wide table's 19 entries. The other two are LayoutReq and its
  // optional, which a later test looks up by type.
  base::json::Raw raw;
  apitypes::BlockID block;
  apitypes::SessionID session;
  apitypes::WindowID window;
  apitypes::HostRecordID host;
  apitypes::ClientID client;
  apitypes::data::Secret secret;
  apitypes::NormalizedRect rect;
  apitypes::SessionView view;
  std::optional<apitypes::SessionView> viewRef;
  internal::layout::SplitDirection direction{};
  internal::layout::Side side{};
  input::Key key{};
  input::Mods mods{};
  input::KeyAction keyAction{};
  input::KeyBinding binding;
  sdk::block::event::JSONEvent event;
  JOV_JSON_FIELDS(field(&probe::raw, "raw", "r"), field(&probe::block, "block", "r"), field(&probe::session, "session", "r"),
                  field(&probe::window, "window", "r"), field(&probe::host, "host", "r"),
                  field(&probe::client, "client", "r"), field(&probe::secret, "secret", "r"),
                  field(&probe::rect, "rect", "r"), field(&probe::view, "view", "r"),
                  field(&probe::viewRef, "view_ref", "r"), field(&probe::direction, "direction", "r"),
                  field(&probe::side, "side", "r"), field(&probe::key, "key", "r"), field(&probe::mods, "mods", "r"),
                  field(&probe::keyAction, "key_action", "r"), field(&probe::binding, "binding", "r"),
                  field(&probe::event, "event", "r"))
};

// The counterpart for the creation table, holding the three IDs and the two layout enums, so its
// golden file shows those five of the nine entries.
struct createProbe {
  apitypes::BlockID block;
  apitypes::SessionID session;
  apitypes::WindowID window;
  internal::layout::SplitDirection direction{};
  internal::layout::Side side{};
  JOV_JSON_FIELDS(field(&createProbe::block, "block", "r"), field(&createProbe::session, "session", "r"),
                  field(&createProbe::window, "window", "r"), field(&createProbe::direction, "direction", "r"),
                  field(&createProbe::side, "side", "r"))
};

std::string readFile(const std::string& path) {
  // A file that cannot be opened gives an empty string rather than an error. The golden comparison
  // still fails then, because its expected text ends in a newline and is never empty.
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Compares with the golden file, or rewrites it when JOV_UPDATE_GOLDEN is set.
void golden(const std::string& name, const std::string& got) {
  const std::string path = std::string(JOV_TEST_SOURCE_DIR) + "/testdata/" + name;
  // Only the presence of the variable counts, so an empty value also rewrites. This path returns
  // before the comparison, so a run that updates the files checks nothing against them.
  if (std::getenv("JOV_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path) << got << "\n";
    return;
  }
  EXPECT_EQ(got + "\n", readFile(path)) << path;
}

std::string entry(const api::SchemaOptions& o, std::type_index t) {
  auto it = o.types.find(t);
  // A missing entry and a null one give the same marker, which is not JSON and so cannot equal an
  // expected schema.
  if (it == o.types.end() || !it->second) return "(none)";
  return jsonschema::Write(*it->second).value();
}

TEST(SchemaTables, Sizes) {
  // The wide table has 15 entries of its own and the creation table 5; the shared layout helper
  // adds 4 to each, giving 19 and 9.
  EXPECT_EQ(schemaOptions().types.size(), 19u);
  EXPECT_EQ(createSchemaOptions().types.size(), 9u);
}

TEST(SchemaTables, GoldenProbes) {
  golden("schema_options.json", jsonschema::Write(*api::SchemaOf<probe>(schemaOptions())).value());
  golden("create_schema_options.json", jsonschema::Write(*api::SchemaOf<createProbe>(createSchemaOptions())).value());
}

TEST(SchemaTables, EntriesWithoutAJSONForm) {
  // The layout entries come from the shared helper, so both tables must give the same text for
  // them.
  for (const auto* o : {&schemaOptions(), &createSchemaOptions()}) {
    EXPECT_EQ(entry(*o, typeid(internal::session::LayoutReq)), R"({"type":"object"})");
    EXPECT_EQ(entry(*o, typeid(std::optional<internal::session::LayoutReq>)), R"({"type":"object"})");
  }
  EXPECT_EQ(entry(schemaOptions(), typeid(sdk::block::event::JSONEvent)),
            R"({"type":"object","properties":{"type":{"description":"The kind of event, such as key, paste, mouse, )"
            R"(wheel, or focus.","type":"string"},"payload":{"description":"The event's fields. Leaving it out is )"
            R"(the same as an empty object."}},"required":["type"]})");
}

}  // namespace
}  // namespace internal::server
