/*
 * Puts a lazily filled cache in front of a block creator. The three describing methods all go
 * through load(), which fills the three cached members together under one once_flag, and then
 * return copies; creating and restoring blocks bypass the cache.
 */
#include "internal/server/core/creators.h"

#include <exception>

namespace internal::server {

namespace blk = sdk::block;

cachedCreator::cachedCreator(std::shared_ptr<blk::Creator> creator, base::Logger log, std::string name)
    : creator_(std::move(creator)), log_(std::move(log)), name_(std::move(name)) {}

base::Result<std::shared_ptr<blk::Block>> cachedCreator::Create(const base::Context& ctx, std::string_view flavor,
                                                                const blk::Options& options) {
  return creator_->Create(ctx, flavor, options);
}

base::Result<std::shared_ptr<blk::Block>> cachedCreator::Restore(const base::Context& ctx, std::string_view flavor,
                                                                 const blk::Options& options, sdk::fsx::ReadFS* saved) {
  return creator_->Restore(ctx, flavor, options, saved);
}

void cachedCreator::load() {
  // Concurrent first callers wait here until the cache is filled, so the members can be read
  // afterwards without a lock. Nothing escapes the lambda, so a failed load also counts as done
  // and is not tried again.
  std::call_once(once_, [this] {
    // A creator that throws here (a plug-in's proxy that lost its process,
    // say) must not take the server down: it is described as empty, once.
    try {
      info_ = creator_->Describe();
      flavors_ = creator_->Flavors();
      api_ = creator_->DescribeAPI();
    } catch (const std::exception& e) {
      // All three are cleared because an earlier call may have succeeded: if Flavors() throws,
      // info_ is already set.
      info_ = {};
      flavors_ = {};
      api_ = {};
      log_.Error("block creator failed while describing itself; listing it without a description",
                 {"creator", name_}, {"error", std::string(e.what())});
    } catch (...) {
      info_ = {};
      flavors_ = {};
      api_ = {};
      log_.Error("block creator failed while describing itself; listing it without a description",
                 {"creator", name_});
    }
  });
}

blk::CreatorInfo cachedCreator::Describe() {
  load();
  return info_;
}

blk::Flavors cachedCreator::Flavors() {
  load();
  return flavors_;
}

blk::api::Descriptor cachedCreator::DescribeAPI() {
  load();
  blk::api::Descriptor d;
  d.Events = api_.Events;
  d.Methods = api_.Methods;
  return d;
}

creatorMap wrapCreators(const creatorMap& creators, const base::Logger& log) {
  creatorMap out;
  for (const auto& [name, creator] : creators) {
    // A null entry keeps its name but gets no wrapper, as load() would dereference the missing
    // creator.
    out.emplace(name, creator ? std::make_shared<cachedCreator>(creator, log, name) : nullptr);
  }
  return out;
}

}  // namespace internal::server
