// Fakes of the block contract for tests and benchmarks of the session core.
//
// FakeCreator makes FakeBlocks; its Create and Restore succeed, fail, hang
// until their context ends, or throw, as its mode says. A FakeBlock records
// the events it gets (unless told not to), answers events with a scripted
// function, counts its closes and may offer Emitter, APIProvider and
// DataProvider (NewFakeBlock picks a class that has exactly those).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/session/session.h"
#include "sdk/block/block.h"

namespace internal::session::sessiontest {

namespace blk = ::sdk::block;

struct FakeBlockConfig {
  bool emitter = false;
  bool apiProvider = false;
  bool dataProvider = false;
  bool record = true;  // keep the events delivered
  blk::api::API api;   // the table APIProvider gives
  std::function<std::optional<blk::action::Action>(const blk::event::Event&)> answer;
  bool eventThrows = false;
  // Runs for Snapshot when set (else Snapshot gives ctx's error).
  std::function<base::Error(const base::Context&, ::sdk::fsx::CreateFS&)> snapshot;
  // Runs at the start of Close when set.
  std::function<void()> close;
};

class FakeBlock : public virtual blk::Block {
 public:
  explicit FakeBlock(FakeBlockConfig cfg) : cfg_(std::move(cfg)) {}

  base::Error Close() override;
  std::optional<blk::action::Action> Event(const blk::event::Event& ev) override;
  base::Error Snapshot(const base::Context& ctx, ::sdk::fsx::CreateFS& fs) override;

  int closes() const { return closes_.load(); }
  std::vector<blk::event::Event> events() const;
  // The envelope types of the recorded events, in order.
  std::vector<std::string> eventTypes() const;
  // Waits until pred holds for the recorded events, up to timeout.
  bool WaitEvents(const std::function<bool(const std::vector<blk::event::Event>&)>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The queue the session gave SetEmitter (emitter blocks only).
  std::optional<base::Chan<blk::action::Action>> emitterQueue() const;

 protected:
  FakeBlockConfig cfg_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<blk::event::Event> events_;
  std::optional<base::Chan<blk::action::Action>> emitter_;
  std::atomic<int> closes_{0};
};

std::shared_ptr<FakeBlock> NewFakeBlock(FakeBlockConfig cfg = {});

enum class FakeMode { succeed, fail, hang, throws };

class FakeCreator final : public blk::Creator {
 public:
  FakeCreator(std::vector<std::string> flavors, FakeBlockConfig blockConfig = {});

  base::Result<std::shared_ptr<blk::Block>> Create(const base::Context& ctx, std::string_view flavor,
                                                   const blk::Options& options) override;
  blk::CreatorInfo Describe() override { return info; }
  blk::api::Descriptor DescribeAPI() override { return {}; }
  blk::Flavors Flavors() override;
  base::Result<std::shared_ptr<blk::Block>> Restore(const base::Context& ctx, std::string_view flavor,
                                                    const blk::Options& options, ::sdk::fsx::ReadFS* saved) override;

  std::atomic<FakeMode> createMode{FakeMode::succeed};
  std::atomic<FakeMode> restoreMode{FakeMode::succeed};
  blk::CreatorInfo info{"Fake", "Blocks for tests.", ""};
  std::vector<std::string> flavorNames;
  FakeBlockConfig blockConfig;

  int creates() const { return creates_.load(); }
  std::vector<std::shared_ptr<FakeBlock>> made() const;
  // The identity the last Create or Restore found in its context.
  blk::Identity lastIdentity() const;

 private:
  base::Result<std::shared_ptr<blk::Block>> make(const base::Context& ctx, FakeMode mode);
  std::atomic<int> creates_{0};
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<FakeBlock>> made_;
  blk::Identity identity_;
};

// A client as the session sees one: its connection-lost time is set by the
// test, which then calls UpdateClientConnection.
class FakeClient final : public ::internal::session::Client {
 public:
  explicit FakeClient(apitypes::ClientID id = apitypes::NewClientID(), std::string name = "fake");
  apitypes::ClientID ID() const override { return id_; }
  apitypes::Principal Principal() const override;
  apitypes::ClientInfo Info() const override;
  base::Time ConnectionLostAt() const override;
  void SetConnectionLost(base::Time at);

 private:
  apitypes::ClientID id_;
  std::string name_;
  mutable std::mutex mu_;
  base::Time lost_;
};

}  // namespace internal::session::sessiontest
