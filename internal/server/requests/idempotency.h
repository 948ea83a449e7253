// Idempotency keys: a creating call that repeats the key of an earlier
// successful call to the same method by the same principal, within the
// key's lifetime, creates nothing and answers the earlier result.
//
//   auto cache = std::make_shared<idempotencyCache>();      // 10 minutes, 1024
//   router.Handle("session.new_window", newIdempotentHandler(handler, cache));
//
// The cache keeps running and succeeded calls in one table; succeeded ones
// are also linked in the order in which they ended, oldest first, so that
// expiry and eviction look at the front only. One mutex guards both; it is
// never held while a handler runs or while a repeat waits.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/sync/clock.h"
#include "base/sync/context.h"
#include "base/sync/rwmutex.h"
#include "base/sync/signal.h"
#include "internal/netapi/netapi.h"

namespace internal::server {

namespace netapi = ::internal::netapi;

inline constexpr std::string_view kIdempotencyKeyMember = "idempotency_key";
inline constexpr size_t kIdempotencyKeyMaxBytes = 128;
inline constexpr std::chrono::nanoseconds kIdempotencyLifetime = std::chrono::minutes(10);
inline constexpr size_t kIdempotencyMaxEntries = 1024;
inline constexpr base::LockRank kIdempotencyRank{60, "idempotencyCache.mu"};

// The description of the member that a wrapped method's schema gains.
inline constexpr std::string_view kIdempotencyKeyDescription =
    "A key of up to 128 bytes, chosen by the caller, that makes the call safe to retry. A call that repeats the key "
    "of an earlier successful call to the same method by the same principal, a short time later, creates nothing and "
    "returns the earlier response.";

struct idempotencyID {
  std::string principal;
  std::string method;
  std::string key;
  bool operator==(const idempotencyID&) const = default;
};

struct idempotencyIDHash {
  size_t operator()(const idempotencyID& id) const;
};

// One call that is running or that succeeded.
struct idempotencyEntry {
  idempotencyID id;
  base::Signal done;
  netapi::Output result;
  base::Clock::MonoTime expires{};
  // The place in the completion list; set once the call succeeded.
  idempotencyEntry* prev = nullptr;
  idempotencyEntry* next = nullptr;
  bool elem = false;
};

class idempotencyCache {
 public:
  using callFunc = std::function<base::Result<netapi::Output>()>;
  struct outcome {
    base::Result<netapi::Output> result;
    bool replayed = false;
  };

  explicit idempotencyCache(base::Clock& clock = base::SystemClock(),
                            std::chrono::nanoseconds lifetime = kIdempotencyLifetime,
                            size_t max = kIdempotencyMaxEntries)
      : clock_(clock), lifetime_(lifetime), max_(max) {}
  idempotencyCache(const idempotencyCache&) = delete;
  idempotencyCache& operator=(const idempotencyCache&) = delete;

  outcome do_(const base::Context& ctx, std::string principal, std::string method, std::string key, const callFunc& call);
  // Running and succeeded entries.
  size_t len() const;
  // Succeeded entries in the order they ended (for tests).
  std::vector<idempotencyID> remembered() const;

 private:
  base::Result<netapi::Output> run(const std::shared_ptr<idempotencyEntry>& e, const callFunc& call);
  void settleLocked(const std::shared_ptr<idempotencyEntry>& e, const base::Result<netapi::Output>* result);
  void pruneLocked();
  void unlinkLocked(idempotencyEntry* e);

  base::Clock& clock_;
  const std::chrono::nanoseconds lifetime_;
  const size_t max_;
  mutable base::Mutex mu_{kIdempotencyRank};
  std::unordered_map<idempotencyID, std::shared_ptr<idempotencyEntry>, idempotencyIDHash> entries_;
  idempotencyEntry* front_ = nullptr;
  idempotencyEntry* back_ = nullptr;
  size_t orderLen_ = 0;
};

// The key of the arguments: empty for none (absent, null or ""), an error
// for a value that is no string or longer than 128 bytes.
base::Result<std::string> requestIdempotencyKey(std::string_view args);
// The identity key of the caller: the client record's principal, else the
// transport's; empty for a caller without one.
std::string idempotencyPrincipal(const base::Context& ctx);

class idempotentHandler final : public netapi::HandlerDesc {
 public:
  idempotentHandler(std::shared_ptr<const netapi::HandlerDesc> inner, std::shared_ptr<idempotencyCache> cache);
  base::Result<netapi::Output> ServeAPI(const base::Context& ctx, const netapi::Request& req) const override;
  std::vector<netapi::MethodDesc> MethodDesc() const override;
  std::vector<netapi::MethodMark> MethodMarks() const override;

 private:
  std::shared_ptr<const netapi::HandlerDesc> inner_;
  std::shared_ptr<idempotencyCache> cache_;
  // Made at the first description: the inner one may cost something to make.
  mutable std::once_flag descsOnce_;
  mutable std::vector<netapi::MethodDesc> descs_;
};

std::shared_ptr<const netapi::HandlerDesc> newIdempotentHandler(std::shared_ptr<const netapi::HandlerDesc> inner,
                                                                 std::shared_ptr<idempotencyCache> cache);

}  // namespace internal::server
