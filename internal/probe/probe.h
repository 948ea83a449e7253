// Trying several addresses of one server: candidates start in groups, one
// group after another with a short stagger, the first control connection
// that completes the handshake wins, and the rest are cancelled and closed.
//
//   probe::Prober p{.Delay = 300ms};
//   auto won = p.First(ctx, candidates);     // the winner, or every failure
//   p.Probe(ctx, candidates, [](probe::Result r) { ...; return keep_going; });
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/sync/context.h"
#include "base/sync/signal.h"
#include "sdk/apiclient/client.h"
#include "sdk/apiclient/control.h"

namespace internal::probe {

// Something to try.
class Candidate {
 public:
  virtual ~Candidate() = default;
  virtual base::Result<sdk::apiclient::Config> Config() const = 0;
  // The text used in error messages.
  virtual std::string String() const = 0;
};

// A candidate that may start together with the one before it.
class Companion : public Candidate {
 public:
  virtual bool StartsWithPrevious() const = 0;
};

using CandidatePtr = std::shared_ptr<const Candidate>;

// The outcome of one attempt. Whoever receives a successful Result owns its
// connection.
struct Result {
  CandidatePtr Candidate;
  std::shared_ptr<sdk::apiclient::ControlClient> Control;
  base::Error Err;
};

struct indexedResult {
  size_t index = 0;
  probe::Result result;
};

struct attemptGroup {
  // The launcher's own hold plus the attempts that have not failed.
  std::atomic<int32_t> pending{1};
  // Closed once the launcher moved on and every attempt failed.
  base::Signal failed;
  void add() { pending.fetch_add(1); }
  void done() {
    if (pending.fetch_sub(1) == 1) failed.Close();
  }
};
std::shared_ptr<attemptGroup> newAttemptGroup();

// How far one attempt got: 0 dialling, 1 TLS began, 2 connected, 3 the
// server's answer began.
struct progress {
  std::atomic<int32_t> stage{0};
  void raise(int32_t to);
  base::Context withTrace(const base::Context& ctx);
  base::Error wrapTimeout(base::Error err) const;
};

// An attempt that ran out of time after reaching stage.
class stalledError final : public base::ErrorNode {
 public:
  stalledError(int32_t stage, base::Error err) : stage_(stage), err_(std::move(err)) {}
  std::string message() const override;
  std::span<const base::Error> causes() const override { return {&err_, 1}; }
  int32_t stage() const { return stage_; }

 private:
  int32_t stage_;
  base::Error err_;
};

base::Error canceledErr(const base::Error& err, const base::Error& context_err);
bool startsWithPrevious(const Candidate& candidate);

struct Prober {
  // Limit of each attempt; 0: only the caller's context.
  std::chrono::nanoseconds Timeout{0};
  // Stagger between groups; 0 starts them all at once.
  std::chrono::nanoseconds Delay{0};
  // Most attempts in flight; 0 or less: no limit.
  int Limit = 0;
  std::vector<sdk::apiclient::ControlOption> ControlOptions;

  // The first success, or every failure joined in input order.
  base::Result<probe::Result> First(const base::Context& ctx, const std::vector<CandidatePtr>& candidates) const;
  // One Result per candidate, in the order the attempts finish, until
  // consumer returns false; the rest are then cancelled and closed before
  // Probe returns.
  void Probe(const base::Context& ctx, const std::vector<CandidatePtr>& candidates,
             const std::function<bool(probe::Result)>& consumer) const;
  void probe(const base::Context& ctx, const std::vector<CandidatePtr>& candidates,
             const std::function<bool(indexedResult)>& consumer) const;
  probe::Result attempt(const base::Context& ctx, const CandidatePtr& candidate) const;
};

}  // namespace internal::probe
