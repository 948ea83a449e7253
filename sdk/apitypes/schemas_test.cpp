// The records' declarations feed the schema generator: every payload, result
// and view record must generate, with the descriptions it declares.
#include <gtest/gtest.h>

#include <string>

#include "base/json/json.h"
#include "sdk/apitypes/blockapidesc.h"
#include "sdk/apitypes/bootstrap.h"
#include "sdk/apitypes/client_calls.h"
#include "sdk/apitypes/client.h"
#include "sdk/apitypes/config.h"
#include "sdk/apitypes/events.h"
#include "sdk/apitypes/keymap.h"
#include "sdk/apitypes/pairing.h"
#include "sdk/apitypes/privacy.h"
#include "sdk/apitypes/server.h"
#include "sdk/apitypes/server_status.h"
#include "sdk/apitypes/tailscale.h"
#include "sdk/apitypes/view.h"
#include "sdk/block/api/schema.h"

namespace sdk::apitypes {
namespace {

namespace api = ::sdk::block::api;
namespace jsonschema = ::internal::jsonschema;

// Builds a new schema that admits the given type or null: Nullable("string") has the types
// "string" and "null". Options uses it for the ID types and, with "object", for LayoutNode.
jsonschema::SchemaPtr Nullable(std::string type) {
  auto s = jsonschema::NewSchema();
  s->types = {std::move(type), "null"};
  return s;
}

// The type schemas a server gives the generator for the types with codecs of
// their own.
api::SchemaOptions Options() {
  // The tests share this set of types. A record that holds a type with its own codec needs an
  // entry here, or one added to the test's own copy, as ClientCallRecordsGenerate does.
  api::SchemaOptions o;
  o.Set<BlockID>(Nullable("string"))
      .Set<SessionID>(Nullable("string"))
      .Set<WindowID>(Nullable("string"))
      .Set<ClientID>(Nullable("string"))
      .Set<LayerID>(Nullable("string"))
      .Set<SplitID>(Nullable("string"))
      .Set<Label>(jsonschema::TypeSchema("string"))
      .Set<ErrorCode>(jsonschema::TypeSchema("string"))
      .Set<NormalizedRect>(jsonschema::TypeSchema("array"))
      .Set<LayoutNode>(Nullable("object"))
      .Set<block::input::KeyBinding>(jsonschema::TypeSchema("string"));
  // The types below are all plain strings in JSON, so one schema serves them. It is passed by name
  // and not moved, because the later calls use it again.
  auto text = jsonschema::TypeSchema("string");
  o.Set<ClientKind>(text).Set<ClientPlatform>(text).Set<PerformOutcome>(text).Set<FileAccess>(text);
  o.Set<PrivacyStatus>(text).Set<BlockOwnerReason>(text).Set<ActionOrigin>(text).Set<PromptEndReason>(text);
  o.Set<PromptKind>(text).Set<ClientConnectionState>(text).Set<TailscaleState>(text);
  o.Set<TailscaleHTTPSState>(text).Set<PrincipalKind>(text).Set<PrincipalTransport>(text);
  o.Set<PrivacyService>(text).Set<DiagnosticSeverity>(text).Set<ActionKind>(text).Set<PairingState>(text);
  o.Set<LayerKind>(text).Set<LayerState>(text).Set<SplitDirection>(text).Set<ServerListenerAdmission>(text);
  return o;
}

// Gives the schema as JSON text to search in. If writing fails, the text is the error message
// instead, so the search that follows fails and prints the cause. The pointer must not be null, as
// it is dereferenced unchecked.
std::string SchemaText(const jsonschema::SchemaPtr& s) {
  auto text = jsonschema::Write(*s);
  return text ? *text : "error: " + text.error().message();
}

TEST(RecordSchemas, EveryEventPayloadGenerates) {
  const auto options = Options();
  int n = 0;
  // The lambda runs with T set to each event's payload type. The ASSERT in it returns from the
  // lambda only, so a null schema does not stop the walk; it skips the increment, and the count
  // below then fails as well.
  ForEachEventType([&]<class T>(const EventType& t) {
    auto s = api::SchemaOf<T>(options);
    ASSERT_NE(s, nullptr) << t.Name;
    EXPECT_EQ(s->types, std::vector<std::string>{"object"}) << t.Name;
    ++n;
  });
  // Pins the number of event types, so that a walk that visits too few cannot pass. Adding or
  // removing an event type means changing this number.
  EXPECT_EQ(n, 30);

  std::string owner = SchemaText(api::SchemaOf<BlockOwnerChanged>(options));
  // The search text holds the whole array, closing bracket included, so it fails both when
  // block_id stops being required and when another member becomes required. The other checks on
  // "required" work the same way, and also fix the order.
  EXPECT_NE(owner.find(R"("required":["block_id"])"), std::string::npos) << owner;
  // A sentence from a declared description must come through into the schema text.
  EXPECT_NE(owner.find("Ignore a value you don't know."), std::string::npos) << owner;
  std::string performed = SchemaText(api::SchemaOf<ClientPerformed>(options));
  EXPECT_NE(performed.find(R"("required":["client_id","action","requester","outcome"])"), std::string::npos)
      << performed;
}

TEST(RecordSchemas, ResultsAndViewGenerate) {
  const auto options = Options();
  // The results of the bare calls are dropped. Such a line shows that the generator can be
  // instantiated for the record and that the call comes back; only the records whose text is kept
  // have their content checked.
  api::SchemaOf<BlockAPIDesc>(options);
  api::SchemaOf<ClientListOutput>(options);
  api::SchemaOf<ServerAppleGrantFileAccessOutput>(options);
  api::SchemaOf<ServerApplePrivacyStatusOutput>(options);
  api::SchemaOf<ServerConfigReloadOutput>(options);
  api::SchemaOf<ClientSetScriptOutput>(options);
  api::SchemaOf<ServerPairingStatus>(options);
  api::SchemaOf<ServerTailscaleStatus>(options);
  std::string keymap = SchemaText(api::SchemaOf<ClientKeymapOutput>(options));
  EXPECT_NE(keymap.find(R"("required":["bindings","diagnostics","config"])"), std::string::npos) << keymap;
  std::string view = SchemaText(api::SchemaOf<SessionView>(options));
  EXPECT_NE(view.find(R"("required":["layer_id","kind","bounds","layout","blocks"])"), std::string::npos) << view;
}

TEST(RecordSchemas, ClientCallRecordsGenerate) {
  // Not const, unlike in the other tests, because the client call records need schemas for two
  // more types, data::Secret and data::Ref.
  auto options = Options();
  options.Set<data::Secret>(jsonschema::TypeSchema("string")).Set<data::Ref>(jsonschema::TypeSchema("string"));
  options.Set<ServerListenerAdmission>(jsonschema::TypeSchema("string"));
  std::string reply = SchemaText(api::SchemaOf<ClientReplyInput>(options));
  EXPECT_NE(reply.find(R"("required":["call_id"])"), std::string::npos) << reply;
  std::string action = SchemaText(api::SchemaOf<ClientActionOutput>(options));
  EXPECT_NE(action.find(R"("required":["client_actions"])"), std::string::npos) << action;
  api::SchemaOf<ClientActionInput>(options);
  api::SchemaOf<ClientPerformInput>(options);
  api::SchemaOf<ClientPerformOutput>(options);
  api::SchemaOf<ClientPromptResult>(options);
  api::SchemaOf<SessionBootstrapInput>(options);
  std::string boot = SchemaText(api::SchemaOf<SessionBootstrapOutput>(options));
  EXPECT_NE(boot.find(R"("required":["client_id","server_status","attach_all","selected_session"])"),
            std::string::npos)
      << boot;
}

// The server's own methods: the empty argument records are objects without
// members, and a status without controllers or listeners leaves those members
// out.
TEST(RecordSchemas, ServerRecordsGenerateAndOmitWhatIsUnset) {
  const auto options = Options();
  // The ASSERT sits in the test body here, so a null schema ends the test before the pointer is
  // used.
  for (const auto& s : {api::SchemaOf<VersionInput>(options), api::SchemaOf<ServerWhoamiInput>(options),
                        api::SchemaOf<ServerStatusInput>(options)}) {
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->types, std::vector<std::string>{"object"});
    EXPECT_TRUE(s->properties.empty());
  }
  api::SchemaOf<ServerStatusOutput>(options);
  api::SchemaOf<VersionOutput>(options);
  api::SchemaOf<ServerWhoamiOutput>(options);
  EXPECT_EQ(*base::json::Marshal(VersionInput{}), "{}");
  EXPECT_EQ(*base::json::Marshal(ServerWhoamiInput{}), "{}");
  VersionInput in;
  // An empty record is strict when read: a member it does not declare is an error and is not
  // skipped.
  EXPECT_FALSE(base::json::Unmarshal(R"({"unknown":1})", in));

  ServerStatusOutput status;
  // Everything but the process ID stays at its default, so each member declared omitempty or
  // omitzero has to disappear from the text.
  status.PID = 7;
  std::string text = *base::json::Marshal(status);
  // The names are searched with their quotes, so "api_revision" cannot match inside a longer name.
  for (const char* absent : {"\"tailscale\"", "\"pairing\"", "\"listeners\"", "\"host_id\"", "\"api_revision\""}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent << " in " << text;
  }
  // Config is declared without an omit option, so it is written even when unset. Inside it only
  // generation and hash lack one too, which is why the object closes right after the empty hash;
  // state, path, kept_last_good and diagnostic are left out.
  EXPECT_NE(text.find(R"("config":{"generation":0,"hash":""})"), std::string::npos) << text;
}

}  // namespace
}  // namespace sdk::apitypes
