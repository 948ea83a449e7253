/*
 * Checks the file-system records from both sides: the schemas inferred from their field lists, and
 * requests decoded from JSON. The schema test builds its options through a shared helper, while
 * the decode test uses the records directly. Together they pin names, order and optional fields
 * that clients depend on, so a change to a checked list shows up here.
 */
#include "blocks/filesystem/records.h"

#include <gtest/gtest.h>

#include "internal/jsonschema/schema.h"
#include "sdk/block/api/schema.h"

namespace blocks::filesystem {
namespace {

namespace api = ::sdk::block::api;
namespace jsonschema = ::internal::jsonschema;

// Describes Ref and Secret as JSON strings by rule instead of by inference; one set serves
// requests and responses.
api::SchemaOptions recordRules() {
  api::SchemaOptions o;
  o.Set<sdk::apitypes::data::Ref>(jsonschema::TypeSchema("string"));
  o.Set<sdk::apitypes::data::Secret>(jsonschema::TypeSchema("string"));
  return o;
}

TEST(FsRecords, SchemasRequireWhatTheMethodsNeed) {
  auto up = api::SchemaOf<UploadBeginReq>(recordRules());
  // path is absent here yet present in the property order below, because omitempty makes it
  // optional without hiding it.
  EXPECT_EQ(up->required, (std::vector<std::string>{"ref", "roots", "entries", "size"}));
  EXPECT_EQ(up->property_order, (std::vector<std::string>{"ref", "path", "roots", "entries", "size"}));
  EXPECT_EQ(up->properties.at("roots")->description, "How many top-level entries the tar will hold. At least 1.");
  auto down = api::SchemaOf<DownloadBeginReq>(recordRules());
  EXPECT_EQ(down->required, (std::vector<std::string>{"ref", "paths"}));
  auto upResp = api::SchemaOf<UploadBeginResp>(recordRules());
  EXPECT_EQ(upResp->property_order, (std::vector<std::string>{"ticket", "expires_in_ms", "path"}));
  EXPECT_EQ(upResp->properties.at("ticket")->description, "The single-use ticket for the upload's data stream.");
  auto downResp = api::SchemaOf<DownloadBeginResp>(recordRules());
  EXPECT_EQ(downResp->property_order,
            (std::vector<std::string>{"ticket", "expires_in_ms", "roots", "entries", "size"}));
}

TEST(FsRecords, RequestsDecode) {
  UploadBeginReq up;
  // Unmarshal returns an error, which is false on success. The unknown member extra must be
  // ignored, and the absent path must stay empty.
  ASSERT_FALSE(base::json::Unmarshal(
      R"({"ref":"upload:0190a4b2-1c3d-7e4f-8a9b-0c1d2e3f4a5b","roots":1,"entries":3,"size":9,"extra":true})", up));
  EXPECT_EQ(up.Roots, 1);
  EXPECT_EQ(up.Entries, 3);
  EXPECT_EQ(up.Size, 9);
  EXPECT_EQ(up.Path, "");
  DownloadBeginReq down;
  ASSERT_FALSE(base::json::Unmarshal(
      R"({"ref":"download:0190a4b2-1c3d-7e4f-8a9b-0c1d2e3f4a5b","paths":["~/a","*.log"],"recursive":true})", down));
  EXPECT_EQ(down.Paths, (std::vector<std::string>{"~/a", "*.log"}));
  EXPECT_TRUE(down.Recursive);
}

}  // namespace
}  // namespace blocks::filesystem
