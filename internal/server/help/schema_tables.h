// The server's schema override tables: types whose generated JSON Schema
// would be long or wrong get a short fixed one instead, when the server
// builds the schemas of its typed methods and of the descriptions it writes
// by hand.
//
//   auto in = api::SchemaOf<HostsRemoveInput>(schemaOptions());
#pragma once

#include "sdk/block/api/schema.h"

namespace internal::server {

// For hosts.remove, session.transfer_window, focus_history.reverse, the
// client directory, client.perform and every hand-built description.
const sdk::block::api::SchemaOptions& schemaOptions();
// The narrower table of session.create: the layouts, raw JSON (an object),
// the IDs and labels.
const sdk::block::api::SchemaOptions& createSchemaOptions();

}  // namespace internal::server
