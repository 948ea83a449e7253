// The server's block creators: every creator it is given is wrapped in a
// cachedCreator, which asks the wrapped creator for its description, flavors
// and API once and answers from its copy afterwards, so that listings, the
// help, the action list and every session see the same cached descriptions.
//
//   auto creators = wrapCreators(configured, log);   // empty: none
//   auto listed = listBlockCreators<Listed>(creators, listedCreator);
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "base/log.h"
#include "sdk/block/block.h"

namespace internal::server {

// Creator name to creator; an entry may hold no creator.
using creatorMap = std::map<std::string, std::shared_ptr<sdk::block::Creator>>;

// cachedCreator: a Creator that loads the wrapped creator's descriptions
// once, on first use, and hands out new maps over the cached records on every
// call; callers must not change the records themselves. Create and Restore
// reach the wrapped creator every time. Safe to use from any number of tasks.
class cachedCreator final : public sdk::block::Creator {
 public:
  // log receives the one report of a creator that fails while loading.
  explicit cachedCreator(std::shared_ptr<sdk::block::Creator> creator, base::Logger log = {},
                         std::string name = {});

  base::Result<std::shared_ptr<sdk::block::Block>> Create(const base::Context& ctx, std::string_view flavor,
                                                          const sdk::block::Options& options) override;
  sdk::block::CreatorInfo Describe() override;
  sdk::block::api::Descriptor DescribeAPI() override;
  sdk::block::Flavors Flavors() override;
  base::Result<std::shared_ptr<sdk::block::Block>> Restore(const base::Context& ctx, std::string_view flavor,
                                                           const sdk::block::Options& options,
                                                           sdk::fsx::ReadFS* saved) override;

  const std::shared_ptr<sdk::block::Creator>& wrapped() const { return creator_; }

 private:
  void load();

  std::shared_ptr<sdk::block::Creator> creator_;
  base::Logger log_;
  std::string name_;
  std::once_flag once_;
  sdk::block::CreatorInfo info_;
  sdk::block::Flavors flavors_;
  sdk::block::api::Descriptor api_;
};

// A copy of the map with every present creator wrapped in a new
// cachedCreator; an entry without a creator stays without one. An empty map
// gives an empty map (no creators).
creatorMap wrapCreators(const creatorMap& creators, const base::Logger& log = {});

// The listing of one creator: name, its description, flavors and the two
// tables of its API. It may refuse the creator's metadata.
template <class Listed>
using listedCreatorFunc = std::function<base::Result<Listed>(
    std::string_view name, const sdk::block::CreatorInfo& info, const sdk::block::Flavors& flavors,
    const std::map<std::string, ::internal::jsonschema::ConstSchemaPtr>& events,
    const std::map<std::string, sdk::block::api::MethodDescriptor>& methods)>;

// Lists every creator of the map in ascending byte order of their names
// (the map's own order); the first refusal fails the whole listing. Entries
// without a creator are left out. No creators give an empty list.
template <class Listed>
base::Result<std::vector<Listed>> listBlockCreators(const creatorMap& creators, const listedCreatorFunc<Listed>& list) {
  std::vector<Listed> out;
  out.reserve(creators.size());
  for (const auto& [name, creator] : creators) {
    if (!creator) continue;
    auto info = creator->Describe();
    auto flavors = creator->Flavors();
    auto api = creator->DescribeAPI();
    auto listed = list(name, info, flavors, api.Events, api.Methods);
    if (!listed) return base::Unexpected(listed.error());
    out.push_back(std::move(*listed));
  }
  return out;
}

}  // namespace internal::server
