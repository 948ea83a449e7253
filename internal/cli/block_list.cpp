/*
 * Narrows the raw JSON of a block list by asking a predicate about the decoded blocks, while
 * copying the text of each kept element untouched.
 */
#include <string>
#include <vector>

#include "base/text/format.h"
#include "internal/cli/block_commands.h"
#include "internal/rawjson/rawjson.h"

namespace internal::cli {

base::Result<std::string> filterRawBlocks(std::string_view raw, std::span<const sdk::apitypes::SessionBlockInfo> blocks,
                                          const std::function<bool(const sdk::apitypes::SessionBlockInfo&)>& keep) {
  JOV_ASSIGN_OR_RETURN(rawjson::Object object, rawjson::DecodeObject(raw));
  JOV_ASSIGN_OR_RETURN(std::vector<rawjson::Raw> elements, rawjson::Elements(object.Get("blocks").text));
  // Raw and decoded blocks are paired by index, so unequal lengths would apply the verdict on one
  // block to another.
  if (elements.size() != blocks.size()) {
    return base::Unexpected(
        base::Errorf("block list reply has {} raw blocks but {} decoded", elements.size(), blocks.size()));
  }
  std::string kept = "[";
  for (size_t i = 0; i < elements.size(); ++i) {
    if (!keep(blocks[i])) continue;
    // A size above 1 means an element already follows the "[".
    if (kept.size() > 1) kept += ',';
    kept += elements[i].text;
  }
  kept += ']';
  bool replaced = false;
  for (rawjson::Member& member : object.members) {
    if (member.Name != "blocks") continue;
    member.Value = rawjson::Raw{kept};
    replaced = true;
  }
  // A reply without the member gains it at the end: {"a":1} becomes {"a":1,"blocks":[]}.
  if (!replaced) object.members.push_back({"blocks", rawjson::Raw{kept}});
  return object.MarshalJSON();
}

}  // namespace internal::cli
