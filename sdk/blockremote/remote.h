// A plug-in's creators and blocks as the server's own: a Creator stands for
// one creator that a block server lists, a Block (a proxy) for one hosted
// block. A proxy forwards methods, events and closing to the block server,
// turns the server's events and actions into actions for its session, and,
// when the plug-in process has been replaced, makes its hosted block again
// in the new process on next use, telling it first the session attachment
// it had seen. Snapshot and restore pass files through scratch directories
// (snapshot.cpp).
//
//   JOV_ASSIGN_OR_RETURN(auto found, blockremote::Discover(ctx, client));
//   for (auto& p : found.Problems) logger.Warn("block plugin creator", base::Err(p));
//   for (auto& [name, creator] : found.Creators) creators[name] = creator;
//
// Locks: a proxy's mu is taken before the client's lock and never held
// across a call to the block server. One forwarding task per emitter state;
// Close does not wait for it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync/chan.h"
#include "base/sync/context.h"
#include "sdk/block/block.h"
#include "sdk/blockremote/client.h"

namespace sdk::blockremote {

namespace block = ::sdk::block;

// A proxy whose hosted block closed, or whose plug-in process was replaced,
// has nothing to snapshot.
inline constexpr base::Sentinel ErrHostedBlockGone{"blockremote: hosted block no longer exists"};

class Creator;

struct Discovered {
  std::map<std::string, std::shared_ptr<Creator>> Creators;
  // Creators left out and parts of creators' APIs left out, one each.
  std::vector<base::Error> Problems;
};

// Lists the block server's creators: the first listing of a name wins.
// Only a failed listing fails.
base::Result<Discovered> Discover(const base::Context& ctx, std::shared_ptr<Client> client);

// One listed creator; fails on a flavor schema that does not decode or on
// missing titles and descriptions.
base::Result<std::shared_ptr<Creator>> NewCreator(std::shared_ptr<Client> client,
                                                  const ::sdk::apitypes::ListedBlockCreator& listed);

namespace detail {
// NewCreator without the client: what a listing makes of a creator.
base::Result<std::shared_ptr<Creator>> CreatorFromListing(const ::sdk::apitypes::ListedBlockCreator& listed);
}  // namespace detail

class Creator final : public block::Creator, public std::enable_shared_from_this<Creator> {
 public:
  base::Result<std::shared_ptr<block::Block>> Create(const base::Context& ctx, std::string_view flavor,
                                                     const block::Options& options) override;
  block::CreatorInfo Describe() override { return info_; }
  block::api::Descriptor DescribeAPI() override { return api_; }
  block::Flavors Flavors() override;
  // Through block.restore with the saved files; a block server without it
  // makes a fresh block with block.create.
  base::Result<std::shared_ptr<block::Block>> Restore(const base::Context& ctx, std::string_view flavor,
                                                      const block::Options& options, fsx::ReadFS* saved) override;
  // What was left out of the creator's API, and why.
  const std::vector<base::Error>& Problems() const { return problems_; }
  const std::string& Name() const { return name_; }

  struct flavor {
    block::Flavor local;
    std::string remote;  // the full name as the block server listed it
  };

 private:
  friend base::Result<std::shared_ptr<Creator>> NewCreator(std::shared_ptr<Client>,
                                                           const ::sdk::apitypes::ListedBlockCreator&);
  friend base::Result<std::shared_ptr<Creator>> detail::CreatorFromListing(const ::sdk::apitypes::ListedBlockCreator&);
  Creator() = default;
  base::Result<bt::CreateInput> createInput(const base::Context& ctx, std::string_view flavor,
                                            const block::Options& options) const;

  std::shared_ptr<Client> client_;
  std::string name_;
  block::CreatorInfo info_;
  block::api::Descriptor api_;
  std::map<std::string, flavor> flavors_;
  std::vector<base::Error> problems_;
};

class Block final : public block::Emitter, public block::APIProvider, public std::enable_shared_from_this<Block> {
 public:
  ~Block() override;
  // Closes the hosted block, once; a hosted block that closed itself or
  // belongs to a replaced process is not asked.
  base::Error Close() override;
  // Forwarded without a time limit; failures are dropped.
  std::optional<block::action::Action> Event(const block::event::Event& ev) override;
  base::Error Snapshot(const base::Context& ctx, fsx::CreateFS& fs) override;
  void SetEmitter(base::Chan<block::action::Action> ch) override;
  block::api::API API() override { return api_; }

  // The block server's ID of the hosted block standing for this proxy now.
  bt::BlockID remoteID();

  struct emitterState;

 private:
  friend base::Result<std::shared_ptr<Block>> newRecreatableBlock(std::shared_ptr<Client>,
                                                                   const block::api::Descriptor&, bt::BlockID,
                                                                   const bt::CreateInput&);
  Block() = default;
  base::Error ensureRemote(const base::Context& ctx);
  base::Error replayContextEvents(const base::Context& ctx, bt::BlockID id);
  void rememberContextEvent(const block::event::Event& ev);
  std::shared_ptr<emitterState> newEmitterStateLocked(bt::BlockID id);
  static void setEmitter(emitterState& st, base::Chan<block::action::Action> ch);
  void startForwarder(std::shared_ptr<emitterState> st);
  void forwardEvents(const std::shared_ptr<emitterState>& st);
  bool forwardEvent(const std::shared_ptr<emitterState>& st, const bt::Event& ev);
  bool emit(const std::shared_ptr<emitterState>& st, block::action::Action a);
  void clearEmitterState(const std::shared_ptr<emitterState>& st);

  std::shared_ptr<Client> client_;
  bt::CreateInput createInput_;
  block::api::API api_;
  std::once_flag closeOnce_;
  base::Error closeErr_;

  std::mutex mu_;
  bt::BlockID id_;
  uint64_t hostGen_ = 0;
  bool remoteClosed_ = false;
  block::event::SessionAttached sessionAttached_;
  bool hasSessionAttached_ = false;
  std::shared_ptr<emitterState> emitterState_;
};

// A proxy for the hosted block id, made from in (copied): re-creatable with
// in when the plug-in process is replaced.
base::Result<std::shared_ptr<Block>> newRecreatableBlock(std::shared_ptr<Client> client,
                                                         const block::api::Descriptor& desc, bt::BlockID id,
                                                         const bt::CreateInput& in);

// Whether err is the block server's answer that it has no such method:
// the code "method_not_found", or no code and status 404.
bool isMethodNotFound(const base::Error& err);

}  // namespace sdk::blockremote
