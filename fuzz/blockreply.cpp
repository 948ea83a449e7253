// Server replies the block and client commands print: a block list reply cut
// to some of its blocks, a block description shown as text, and an action
// schema's argument summary.
//
// The input is one text, tried as each of them. Checked:
//   - filterRawBlocks of a reply that decodes keeps every member but
//     "blocks" in place, and its result decodes to exactly the blocks kept
//     (all of them, none, every other one);
//   - a block description that decodes is shown as text whose first eleven
//     lines hold no control character: server text cannot end a line or
//     move the cursor;
//   - describeActionArgs never fails and, for a schema with properties,
//     names every property.
#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "fuzz/oracle.h"
#include "internal/cli/actions.h"
#include "internal/cli/block_commands.h"
#include "internal/rawjson/rawjson.h"
#include "sdk/apitypes/session_methods.h"

namespace {

namespace api = sdk::apitypes;
using fuzz::Show;

void CheckFilter(std::string_view text) {
  api::SessionListBlocksOutput decoded;
  if (base::json::Unmarshal(text, decoded)) return;
  auto raw = internal::rawjson::DecodeObject(text);
  if (!raw) return;
  for (int mode = 0; mode < 3; ++mode) {
    size_t n = 0;
    std::vector<api::SessionBlockInfo> want;
    auto got = internal::cli::filterRawBlocks(text, decoded.Blocks, [&](const api::SessionBlockInfo& b) {
      const bool keep = mode == 0 || (mode == 2 && n % 2 == 0);
      ++n;
      if (keep) want.push_back(b);
      return keep;
    });
    // A reply whose raw array and decoded list differ in length (repeated
    // "blocks" members) is refused, not cut.
    if (!got) return;
    api::SessionListBlocksOutput back;
    FUZZ_CHECK(!base::json::Unmarshal(*got, back), "filtered reply does not decode: {}", Show(*got));
    FUZZ_CHECK(back.Blocks == want, "filtered reply holds other blocks: {}", Show(*got));
    auto obj = internal::rawjson::DecodeObject(*got);
    FUZZ_CHECK(obj.has_value(), "filtered reply is no object: {}", Show(*got));
    std::vector<std::string> before, after;
    for (const auto& m : raw->members) before.push_back(m.Name);
    for (const auto& m : obj->members) after.push_back(m.Name);
    if (std::find(before.begin(), before.end(), "blocks") == before.end()) before.push_back("blocks");
    FUZZ_CHECK(before == after, "members changed: {}", Show(*got));
  }
}

void CheckInspection(std::string_view text) {
  api::SessionDescribeBlockOutput desc;
  if (base::json::Unmarshal(text, desc)) return;
  const std::string out = internal::cli::formatBlockInspection(api::SessionID{}, desc);
  size_t pos = 0;
  for (int line = 0; line < 11; ++line) {
    const size_t nl = out.find('\n', pos);
    FUZZ_CHECK(nl != std::string::npos, "fewer than eleven lines: {}", Show(out));
    for (unsigned char c : std::string_view(out).substr(pos, nl - pos)) {
      FUZZ_CHECK(c >= 0x20 && c != 0x7f, "control byte in line {}: {}", line, Show(out));
    }
    pos = nl + 1;
  }
}

void CheckSummary(std::string_view text) {
  const std::string summary = internal::cli::describeActionArgs(text);
  struct Props {
    std::map<std::string, base::json::Raw> properties;
    JOV_JSON_FIELDS(field(&Props::properties, "properties"))
  } props;
  if (base::json::Unmarshal(text, props) || props.properties.empty()) return;
  for (const auto& [name, value] : props.properties) {
    (void)value;
    FUZZ_CHECK(summary.find(name) != std::string::npos, "summary {} lacks {}", Show(summary), Show(name));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  CheckFilter(text);
  CheckInspection(text);
  CheckSummary(text);
  return 0;
}
