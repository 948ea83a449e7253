// internal/server/help: how the server describes itself. This header is
// the catalogue of every method; help.h holds the rows of notes and
// examples it attaches, schema_tables.h the schemas given by hand.
//
// The help catalogue: every method the server accepts (the router's, the
// client stream's own) and every block type with methods, with schemas,
// examples and notes, rebuilt on every call so it always matches the running
// server. help.all answers with it; the API guide routes render it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "internal/jsonschema/schema.h"
#include "internal/netapi/netapi.h"
#include "internal/server/core/creators.h"
#include "sdk/apitypes/help.h"

namespace internal::server {

class Server;

// The arguments of help.all: none.
struct HelpAllInput {
  JOV_JSON_FIELDS()
};

// The note every local method's help ends with.
inline constexpr std::string_view kHelpLocalNote =
    "The server accepts this method only over its local Unix socket, or its named pipe on Windows. Over any other "
    "connection, such as TCP or Tailscale, the call fails with status 403.";

// The schemas the catalogue shows for a method in place of its
// descriptor's; none for a method the table does not name. A null member
// means the catalogue leaves that schema out.
struct helpSchemaOverride {
  ::internal::jsonschema::ConstSchemaPtr input;
  ::internal::jsonschema::ConstSchemaPtr output;
};
std::optional<helpSchemaOverride> helpMethodSchemas(std::string_view method);
// The names the override table holds, in its order.
std::vector<std::string> helpOverrideNames();

// One method's entry, from its descriptor's parts and the method help table.
::sdk::apitypes::HelpMethod buildHelpMethod(const std::string& name, std::string_view description,
                                     const ::internal::jsonschema::ConstSchemaPtr& input,
                                     const ::internal::jsonschema::ConstSchemaPtr& output, bool ordered, bool local);

// The five methods the client stream serves before the router, with the
// schemas of their records.
const std::vector<netapi::MethodDesc>& helpStreamDescs();

// The block types of every creator whose API has methods, by creator name.
std::vector<::sdk::apitypes::HelpBlockType> describeBlockTypes(const creatorMap& creators);
// One creator's methods, by short name.
std::vector<::sdk::apitypes::HelpBlockMethod> describeBlockMethods(
    const std::string& creator, const std::map<std::string, sdk::block::api::MethodDescriptor>& methods);

// The router handler of help.all.
class helpAllHandler final : public netapi::HandlerDesc {
 public:
  explicit helpAllHandler(Server& s);
  std::vector<netapi::MethodDesc> MethodDesc() const override;
  base::Result<netapi::Output> ServeAPI(const base::Context& ctx, const netapi::Request& req) const override;

 private:
  Server& s_;
  netapi::LazySchema input_;
};

}  // namespace internal::server
