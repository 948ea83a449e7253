// Calls the server puts to a client and waits for: relays of configuration
// calls to other servers, prompts shown by every connected app, and other
// clients' perform requests. Each goes out as an event carrying a call ID and
// comes back through client.reply. This header holds the per-stream state of
// those calls, the coded error they share with client.action, and the ports
// of neighbours the calls and client.action use.
//
// Locks: a stream's pendingCalls.mu before a sharedPrompt's mu (take runs a
// prompt's admit under the table's lock), never the other way; a stream's own
// mu is never held with either. Every reply queue has room for one answer,
// and an entry leaves the table before its answer is sent, so an answer is
// delivered at most once and delivering never waits.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "base/sync/chan.h"
#include "base/sync/context.h"
#include "base/sync/rwmutex.h"
#include "internal/script/ui/prompt.h"
#include "sdk/apitypes/bootstrap.h"
#include "sdk/apitypes/client_calls.h"
#include "sdk/apitypes/dataconnect.h"
#include "sdk/apitypes/errorcode.h"
#include "sdk/apitypes/prompt.h"
#include "sdk/apitypes/session_windows.h"

namespace sdk::block {
class Creator;
}  // namespace sdk::block

namespace internal::netapi {
class Output;
}  // namespace internal::netapi

namespace internal::server {

namespace apitypes = ::sdk::apitypes;

class Stream;

// ---------------------------------------------------------------- the coded error

// ClientActionError is a failure of client.action, client.perform,
// client.reply or a relayed call with the code its caller receives.
class ClientActionError final : public base::ErrorNode {
 public:
  ClientActionError(apitypes::ErrorCode code, base::Error err) : Code(std::move(code)), err_{std::move(err)} {}
  std::string message() const override { return err_[0] ? err_[0].message() : Code.String(); }
  std::span<const base::Error> causes() const override {
    return err_[0] ? std::span<const base::Error>(err_, 1) : std::span<const base::Error>();
  }
  std::string_view code() const override { return Code.String(); }
  int status() const override;
  const base::Error& Err() const { return err_[0]; }

  apitypes::ErrorCode Code;

 private:
  base::Error err_[1];
};

inline base::Error newActionError(std::string_view code, base::Error err) {
  return base::MakeError<ClientActionError>(apitypes::ErrorCode(std::string(code)), std::move(err));
}

template <class... Args>
base::Error actionErrorf(std::string_view code, fmt::format_string<Args...> format, Args&&... args) {
  return newActionError(code, base::Errorf(format, std::forward<Args>(args)...));
}

// The code a failure reaches a client with: the nearest ClientActionError's,
// else "internal".
apitypes::ErrorCode actionErrorCode(const base::Error& err);

// ---------------------------------------------------------------- pending calls

struct callReply {
  base::json::Raw result;  // the answer when err is nil
  base::Error err;
};
using replyQueue = base::Chan<callReply>;

// Checks an answer's result before it is taken (prompts).
using callCheckFunc = std::function<base::Error(const base::json::Raw& result)>;
// Decides whether an answer is taken at all, told whether it has a result.
using callAdmitFunc = std::function<bool(bool hasResult)>;

struct pendingCall {
  replyQueue reply{1};
  // An error answer keeps the client's code (perform requests, prompts).
  bool perform = false;
  // Ends when the caller stopped waiting; later answers are not taken.
  base::Context done;
  callCheckFunc check;
  callAdmitFunc admit;
};

// The calls of one stream waiting for the client's answer. Call IDs are the
// decimal numbers 1, 2, 3, ..., never reused on the stream and shared by
// relays, prompts and perform requests.
class pendingCalls {
 public:
  static constexpr base::LockRank kRank{100, "pendingCalls.mu"};

  std::pair<std::string, replyQueue> add(bool perform);
  std::pair<std::string, replyQueue> addChecked(const base::Context& ctx, bool perform, callCheckFunc check,
                                                callAdmitFunc admit);

  struct takeResult {
    std::optional<pendingCall> call;  // set when taken
    base::Error checkErr;             // the check refused the result; the call keeps waiting
  };
  // result is null for an error answer.
  takeResult take(std::string_view id, const base::json::Raw* result);
  void remove(std::string_view id);
  // Gives a call up: the answer when one had been taken already (waiting
  // for it to arrive), else none. The entry is gone either way.
  std::optional<callReply> abandon(std::string_view id, const replyQueue& reply);
  // How many calls wait (for tests).
  size_t size() const;

 private:
  mutable base::Mutex mu_{kRank};
  uint64_t last_ = 0;
  std::map<std::string, pendingCall, std::less<>> calls_;
};

// ---------------------------------------------------------------- perform queue

// The perform requests addressed to one client: at most kMaxAdmitted admitted
// at once, performed one at a time in arrival order. The turn is a queue with
// room for one token: taking the turn puts the token in (senders blocked on a
// full queue go in the order they came), giving it back takes it out.
class performQueue {
 public:
  static constexpr int kMaxAdmitted = 16;
  static constexpr base::LockRank kRank{100, "performQueue.mu"};

  // The turn queue, or none when kMaxAdmitted are admitted already.
  std::optional<base::Chan<bool>> admit();
  void leave();
  int admitted() const;

 private:
  mutable base::Mutex mu_{kRank};
  int admitted_ = 0;
  std::optional<base::Chan<bool>> turn_;
};

// What a stream holds for the calls put to its client.
struct streamCalls {
  pendingCalls pending;
  performQueue performs;
  // Set while the client is asked a prompt; set with a test-and-set.
  std::atomic<bool> prompting{false};
};

// ---------------------------------------------------------------- prompts

// The prompt library's records: a question with its time-out, the answer
// or the reason there is none ("no_client", "busy", "unsupported",
// "timeout", "cancelled", or a client's failure), and what asks a person.
using PromptRequest = ::internal::script::ui::Request;
using PromptAnswer = ::internal::script::ui::Answer;
using Prompter = ::internal::script::ui::Prompter;

class Server;

// The prompter the configuration loader is given: asks every connected app
// on behalf of the client in scope. The loader is made before the client
// streams, so it finds them through the server when a prompt comes.
class configPrompter final : public Prompter {
 public:
  explicit configPrompter(Server& server) : server_(server) {}
  base::Chan<PromptAnswer> Prompt(const base::Context& ctx, const PromptRequest& req) override;

 private:
  Server& server_;
};

// Whether a result fits its prompt: the message, and true when it fits.
using PromptCheckFunc =
    std::function<std::pair<std::string, bool>(const apitypes::ClientPromptResult&, const apitypes::Prompt&)>;

// A context carrying the name of the configuration action that runs (for
// the prompts it shows).
base::Context WithActionName(const base::Context& parent, std::string name);
std::string ActionNameFromContext(const base::Context& ctx);

// ---------------------------------------------------------------- ports

// A block type's creator table.
using CreatorTable = std::map<std::string, std::shared_ptr<::sdk::block::Creator>, std::less<>>;

// The neighbours calls, client.action and session.bootstrap use. Each may be
// missing: then server.status answers a record with only the session count,
// no block type is known, block methods and data tickets are unavailable,
// and every prompt result fits.
struct ClientCallEnv {
  std::function<apitypes::ServerStatusOutput(const base::Context&, int64_t sessionCount)> serverStatus;
  CreatorTable creators;
  // Calls a block method as block.method does, with the caller in ctx.
  std::function<base::Result<::internal::netapi::Output>(const base::Context&, const apitypes::BlockMethodInput&)>
      blockMethod;
  // Issues a data ticket as data.connect does.
  std::function<base::Result<apitypes::DataConnectOutput>(Stream&, const base::Context&,
                                                          const apitypes::DataConnectInput&)>
      dataConnect;
  PromptCheckFunc promptCheck;
  // How long a relayed call waits for the client.
  std::chrono::nanoseconds remoteCallLimit = std::chrono::seconds(10);
};

}  // namespace internal::server
