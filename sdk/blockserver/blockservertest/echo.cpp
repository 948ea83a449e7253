/*
 * Implements a small block with a counter, a set of JSON methods and an emitter channel, and the
 * creator that makes it. The creator starts a block at zero, or at the number read from a saved
 * "counter" file, which is what Snapshot writes. Method handlers work on the block directly, and
 * its mutex guards the counter, the last attachment, the closed flag and the channel. Emitted
 * actions leave through the channel given to SetEmitter, so that call must come before a method
 * that emits.
 */
#include <mutex>
#include <string>

#include "base/json/json.h"
#include "base/sync/chan.h"
#include "base/text/format.h"
#include "sdk/block/api/handler.h"
#include "sdk/blockserver/blockservertest/blockservertest.h"
#include "sdk/fsx/fsx.h"

namespace sdk::blockserver::blockservertest {
namespace {

namespace block = ::sdk::block;
namespace action = ::sdk::block::action;
namespace api = ::sdk::block::api;
using base::Error;
using base::Result;
using base::Unexpected;

struct addArgs {
  int64_t N = 0;
  JOV_JSON_FIELDS(field(&addArgs::N, "n"))
};
struct countOut {
  int64_t Count = 0;
  JOV_JSON_FIELDS(field(&countOut::Count, "count"))
};

class echoBlock final : public block::Emitter, public block::APIProvider {
 public:
  echoBlock(int64_t count, std::string from) : count_(count), from_(std::move(from)) {}

  // Only marks the block closed, so calling it twice does no harm. From then on emit fails, while
  // methods such as count still answer.
  Error Close() override {
    std::lock_guard l(mu_);
    closed_ = true;
    return {};
  }
  // Keeps just the latest attachment for the "attached" method. It returns no action, so handling
  // an event never causes a broadcast.
  std::optional<action::Action> Event(const block::event::Event& ev) override {
    if (const auto* a = std::get_if<block::event::SessionAttached>(&ev)) {
      std::lock_guard l(mu_);
      attached_ = *a;
    }
    return std::nullopt;
  }
  // Writes the counter as decimal text, such as 42, which is also valid JSON; Restore relies on
  // that when it parses the file.
  Error Snapshot(const base::Context& ctx, fsx::CreateFS& fs) override {
    if (ctx.Err()) return ctx.Err();
    std::lock_guard l(mu_);
    return fsx::WriteFile(fs, "counter", std::to_string(count_));
  }
  void SetEmitter(base::Chan<action::Action> ch) override {
    std::lock_guard l(mu_);
    emitter_ = ch;
  }

  // The handlers hold a plain pointer to this block, so the block must outlive the returned API
  // and any call in progress. The server ensures this by holding its shared reference during the
  // call.
  api::API API() override {
    api::API::MethodMap m;
    auto self = this;
    auto raw = [](const api::Input& in) { return std::string(in.raw_json().value_or("")); };
    // Builds the answer as text around the raw arguments: {"x":1} with from "b2" gives
    // {"echo":{"x":1},"from":"b2"}, and empty arguments give {"echo":{}}. It uses a copy of from
    // and no shared state, so it needs no lock.
    m["echo"] = {{}, [raw, from = from_](const base::Context&, const api::Input& in) -> Result<api::Any> {
                   std::string args = raw(in);
                   std::string out = "{\"echo\":" + (args.empty() ? std::string("{}") : args);
                   if (!from.empty()) {
                     // Marshalled to get the quotes and escapes a JSON string needs.
                     auto name = base::json::Marshal(from);
                     if (!name) return Unexpected(name.error());
                     out += ",\"from\":" + *name;
                   }
                   return api::Any(base::json::Raw{out + "}"});
                 }};
    // The answer and the event travel separately, the event through the forwarder task, so a
    // client can't rely on which arrives first.
    m["emit"] = {{}, [self, raw](const base::Context& ctx, const api::Input& in) -> Result<api::Any> {
                   if (Error err = self->emit(ctx, action::RawEventAction{"said", base::json::Raw{raw(in)}})) {
                     return Unexpected(err);
                   }
                   return api::Any(base::json::Raw{"{}"});
                 }};
    m["checkpoint"] = {{}, [self](const base::Context& ctx, const api::Input&) -> Result<api::Any> {
                         if (Error err = self->emit(ctx, action::CheckpointAction{})) return Unexpected(err);
                         return api::Any(base::json::Raw{"{}"});
                       }};
    m["close"] = {{}, [self](const base::Context& ctx, const api::Input&) -> Result<api::Any> {
                    if (Error err = self->emit(ctx, action::CloseAction{})) return Unexpected(err);
                    return api::Any(base::json::Raw{"{}"});
                  }};
    // With the counter at 5, {"n":3} answers {"count":8}. Empty arguments are read as {}, which
    // leaves N at 0 and the counter as it was. Adding and reading back under one lock makes the
    // answer this call's own result.
    m["add"] = {{}, [self, raw](const base::Context&, const api::Input& in) -> Result<api::Any> {
                  addArgs a;
                  std::string text = raw(in);
                  if (Error err = base::json::Unmarshal(text.empty() ? "{}" : text, a)) return Unexpected(err);
                  std::lock_guard l(self->mu_);
                  self->count_ += a.N;
                  return api::Any(countOut{self->count_});
                }};
    m["count"] = {{}, [self](const base::Context&, const api::Input&) -> Result<api::Any> {
                    std::lock_guard l(self->mu_);
                    return api::Any(countOut{self->count_});
                  }};
    m["attached"] = {{}, [self](const base::Context&, const api::Input&) -> Result<api::Any> {
                       std::lock_guard l(self->mu_);
                       return api::Any(self->attached_);
                     }};
    return api::API(std::move(m), {});
  }

 private:
  // Copies the channel under the lock and sends after releasing it, so a send that has to wait
  // doesn't block Close or the other methods.
  Error emit(const base::Context& ctx, action::Action a) {
    base::Chan<action::Action> ch;
    {
      std::lock_guard l(mu_);
      if (closed_) return base::New("echo block closed");
      ch = emitter_;
    }
    return ch.Send(ctx, std::move(a));
  }

  std::mutex mu_;
  int64_t count_;
  const std::string from_;
  block::event::SessionAttached attached_;
  bool closed_ = false;
  base::Chan<action::Action> emitter_;
};

class echoCreator final : public block::Creator {
 public:
  explicit echoCreator(std::string from) : from_(std::move(from)) {}

  Result<std::shared_ptr<block::Block>> Create(const base::Context&, std::string_view flavor,
                                               const block::Options&) override {
    if (flavor != "plain") return Unexpected(base::Errorf("unknown flavor {}", base::Quote(flavor)));
    return std::shared_ptr<block::Block>(std::make_shared<echoBlock>(0, from_));
  }
  block::CreatorInfo Describe() override { return {.Title = "Echo", .Description = "Echoes for tests."}; }
  api::Descriptor DescribeAPI() override {
    api::Descriptor d;
    // Kept by hand: a method added to echoBlock::API must be named here too, or it works but isn't
    // listed.
    for (const char* m : {"echo", "emit", "checkpoint", "close", "add", "count", "attached"}) {
      d.Methods[m] = api::MethodDescriptor{.Description = std::string("The ") + m + " method of the echo block."};
    }
    // Null means no schema; the server lists such an event with {}.
    d.Events["said"] = nullptr;
    return d;
  }
  block::Flavors Flavors() override {
    return {{"plain", block::Flavor{.Title = "Plain", .Description = "A plain echo.", .Spec = nullptr}}};
  }
  // Without saved files this is the same as Create, with the counter at zero. Otherwise a missing
  // or unparsable "counter" file fails the restore and no block is made.
  Result<std::shared_ptr<block::Block>> Restore(const base::Context& ctx, std::string_view flavor,
                                                const block::Options& options, fsx::ReadFS* saved) override {
    if (!saved) return Create(ctx, flavor, options);
    JOV_ASSIGN_OR_RETURN(auto text, saved->ReadFile("counter"));
    int64_t n = 0;
    if (Error err = base::json::Unmarshal(text, n)) return Unexpected(base::Errorf("reading counter: {}", err));
    return std::shared_ptr<block::Block>(std::make_shared<echoBlock>(n, from_));
  }

 private:
  const std::string from_;
};

}  // namespace

std::shared_ptr<::sdk::block::Creator> EchoCreator(std::string from) {
  return std::make_shared<echoCreator>(std::move(from));
}

}  // namespace sdk::blockserver::blockservertest
