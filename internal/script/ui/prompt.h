// What a prompt asks and how it is answered, without the Lua library: the
// server's prompter implements Prompter and checks replies with Check.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "base/sync/chan.h"
#include "base/sync/context.h"
#include "sdk/apitypes/client_calls.h"
#include "sdk/apitypes/prompt.h"

namespace internal::script::ui {

// One question for a person, with how long the prompter may wait.
struct Request {
  ::sdk::apitypes::Prompt Prompt;
  // A whole number of milliseconds from 1 ms to 1 hour.
  std::chrono::milliseconds Timeout{0};
};

// The answer to a prompt: Result when Reason is empty; otherwise nobody
// answered, for the reason (busy, failed, timeout, cancelled, no_client,
// unsupported) or the failure it describes.
struct Answer {
  ::sdk::apitypes::ClientPromptResult Result;
  std::string Reason;
};

class Prompter {
 public:
  virtual ~Prompter() = default;
  // Exactly one Answer arrives on the channel, possibly before Prompt
  // returns. ctx carries the asking state's values only; it is cancelled
  // once the answer is taken or the wait abandoned.
  virtual base::Chan<Answer> Prompt(const base::Context& ctx, const Request& req) = 0;
};

// A channel that already holds an Answer with reason, for prompters that
// cannot ask anyone.
base::Chan<Answer> Failed(std::string reason);

// Whether a client's result fits the prompt; the text says why not.
std::pair<std::string, bool> Check(const ::sdk::apitypes::ClientPromptResult& result,
                                   const ::sdk::apitypes::Prompt& prompt);

// The most items a prompt lists, and the most bytes its JSON may have.
inline constexpr size_t kMaxItems = 2000;
inline constexpr size_t kMaxPromptBytes = 524288;

}  // namespace internal::script::ui
