/*
 * Lets a caller repeat a successful call without its work being done twice. The handler takes the
 * key out of the arguments and passes the call to the cache, which looks it up by principal,
 * method and key: an unknown one runs, a running one is waited for, and a succeeded one is
 * answered from memory. When a call ends, its entry is either kept with its result or removed, and
 * then its waiters are woken to look again. Requests without a key go straight to the inner
 * handler.
 */
#include "internal/server/requests/idempotency.h"

#include <mutex>
#include <utility>

#include "base/json/json.h"
#include "base/sync/select.h"
#include "base/text/format.h"
#include "base/text/utf8.h"
#include "internal/client/client.h"
#include "internal/jsonscan/jsonscan.h"
#include "internal/server/identity/identity.h"

namespace internal::server {

// Each field is mixed into the hash of those before it, so the order of the fields matters; ids
// whose hashes meet are told apart by operator==.
size_t idempotencyIDHash::operator()(const idempotencyID& id) const {
  std::hash<std::string_view> h;
  size_t v = h(id.principal);
  v ^= h(id.method) + 0x9e3779b97f4a7c15ull + (v << 6) + (v >> 2);
  v ^= h(id.key) + 0x9e3779b97f4a7c15ull + (v << 6) + (v >> 2);
  return v;
}

// ---------------------------------------------------------------- the cache

idempotencyCache::outcome idempotencyCache::do_(const base::Context& ctx, std::string principal, std::string method,
                                                std::string key, const callFunc& call) {
  idempotencyID id{std::move(principal), std::move(method), std::move(key)};
  for (;;) {
    std::shared_ptr<idempotencyEntry> running;
    {
      std::unique_lock lock(mu_);
      // Pruning comes first, so the lookup can't find a result whose lifetime is over.
      pruneLocked();
      auto it = entries_.find(id);
      if (it == entries_.end()) {
        auto e = std::make_shared<idempotencyEntry>();
        e->id = id;
        // Entered before the lock is dropped, so a repeat that comes now finds the running call.
        // The unlock must follow, because run takes mu_ itself when the call ends.
        entries_.emplace(id, e);
        lock.unlock();
        return {run(e, call), false};
      }
      if (it->second->elem) return {it->second->result, true};
      running = it->second;
    }
    // The first call still runs: wait for it or for this caller's end.
    if (base::WaitAny({ctx, running->done}) == 0) return {base::Unexpected(base::Cause(ctx)), false};
  }
}

base::Result<netapi::Output> idempotencyCache::run(const std::shared_ptr<idempotencyEntry>& e, const callFunc& call) {
  base::Result<netapi::Output> result = base::Unexpected(base::Error());
  try {
    result = call();
  } catch (...) {
    // Without this, an exception would leave the entry in the table as running, and repeats would
    // wait until their own contexts end.
    std::lock_guard lock(mu_);
    settleLocked(e, nullptr);
    throw;
  }
  std::lock_guard lock(mu_);
  settleLocked(e, &result);
  return result;
}

void idempotencyCache::settleLocked(const std::shared_ptr<idempotencyEntry>& e,
                                    const base::Result<netapi::Output>* result) {
  if (result && result->has_value()) {
    e->result = **result;
    // The lifetime counts from the end of the call. As it is the same for all entries of a cache,
    // the completion order is also the order of expiry.
    e->expires = clock_.Monotonic() + lifetime_;
    e->prev = back_;
    e->next = nullptr;
    if (back_) back_->next = e.get();
    back_ = e.get();
    if (!front_) front_ = e.get();
    e->elem = true;
    orderLen_++;
    // Only succeeded calls count towards max_: with 1024, the 1025th success drops the oldest, and
    // running calls come on top.
    while (orderLen_ > max_) {
      idempotencyEntry* oldest = front_;
      unlinkLocked(oldest);
      entries_.erase(oldest->id);  // may free oldest
    }
  } else {
    entries_.erase(e->id);
  }
  // Closed last, with the entry already linked or gone, so that a woken waiter sees the final
  // state.
  e->done.Close();
}

void idempotencyCache::unlinkLocked(idempotencyEntry* e) {
  if (e->prev) e->prev->next = e->next; else front_ = e->next;
  if (e->next) e->next->prev = e->prev; else back_ = e->prev;
  e->prev = e->next = nullptr;
  e->elem = false;
  orderLen_--;
}

void idempotencyCache::pruneLocked() {
  const auto now = clock_.Monotonic();
  while (front_ && front_->expires <= now) {
    idempotencyEntry* e = front_;
    unlinkLocked(e);
    entries_.erase(e->id);
  }
}

size_t idempotencyCache::len() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::vector<idempotencyID> idempotencyCache::remembered() const {
  std::lock_guard lock(mu_);
  std::vector<idempotencyID> out;
  for (auto* e = front_; e; e = e->next) out.push_back(e->id);
  return out;
}

// ---------------------------------------------------------------- the key and the principal

base::Result<std::string> requestIdempotencyKey(std::string_view args) {
  auto raw = jsonscan::TopLevelValue(args, kIdempotencyKeyMember);
  if (!raw || *raw == "null") return std::string();
  std::optional<std::string> text;
  if (!raw->empty() && raw->front() == '"') text = jsonscan::StringValue(*raw);
  if (!text) return base::Unexpected(base::Errorf("{} must be a string", kIdempotencyKeyMember));
  // The string scanner leaves bytes that are not UTF-8 as they are; the
  // document reader gives each such byte its own U+FFFD. The key is the
  // reader's, so that two keys the method would read apart are never one
  // key here, and the limit is measured on what the method sees.
  if (!base::ValidString(*text)) {
    text->clear();
    if (base::json::Unmarshal(*raw, *text)) {
      return base::Unexpected(base::Errorf("{} must be a string", kIdempotencyKeyMember));
    }
  }
  // Measured after the replacement: U+FFFD takes three bytes in UTF-8, so 42 stray bytes count as
  // 126 and pass, while 43 count as 129 and fail.
  if (text->size() > kIdempotencyKeyMaxBytes) {
    return base::Unexpected(base::Errorf("{} is {} bytes, and the limit is {}", kIdempotencyKeyMember, text->size(),
                                         kIdempotencyKeyMaxBytes));
  }
  return std::move(*text);
}

std::string idempotencyPrincipal(const base::Context& ctx) {
  if (auto c = ::internal::client::FromContext(ctx)) return c->Principal().Key();
  if (auto p = identity::PrincipalFromContext(ctx)) return p->Key();
  return {};
}

// ---------------------------------------------------------------- the handler

namespace {

// The key member joins each input schema when that schema is first read.
std::vector<netapi::MethodDesc> describeWithKey(std::vector<netapi::MethodDesc> descs) {
  for (auto& d : descs) {
    d.Input = netapi::LazySchema::Deferred([declared = std::move(d.Input)]() -> jsonschema::ConstSchemaPtr {
      // A schema that already has the member is used as declared. Otherwise the member goes into a
      // clone, which leaves the inner handler's schema as it was.
      if (declared && declared->FindProperty(kIdempotencyKeyMember)) return declared.get();
      auto input = declared ? declared->Clone() : jsonschema::TypeSchema("object");
      auto key = jsonschema::TypeSchema("string");
      key->description = std::string(kIdempotencyKeyDescription);
      input->AddProperty(std::string(kIdempotencyKeyMember), std::move(key));
      return input;
    });
  }
  return descs;
}

}  // namespace

idempotentHandler::idempotentHandler(std::shared_ptr<const netapi::HandlerDesc> inner,
                                     std::shared_ptr<idempotencyCache> cache)
    : inner_(std::move(inner)), cache_(std::move(cache)) {}

base::Result<netapi::Output> idempotentHandler::ServeAPI(const base::Context& ctx, const netapi::Request& req) const {
  auto key = requestIdempotencyKey(req.Args);
  if (!key) {
    return base::Unexpected(netapi::NewInvalidRequestError(
        base::Errorf("netapi: decoding args for {}: {}", base::Quote(req.Method), key.error())));
  }
  if (key->empty()) return inner_->ServeAPI(ctx, req);
  // Capturing by reference works because do_ calls the function, if at all, before it returns.
  return cache_
      ->do_(ctx, idempotencyPrincipal(ctx), req.Method, std::move(*key),
            [&] { return inner_->ServeAPI(ctx, req); })
      .result;
}

std::vector<netapi::MethodDesc> idempotentHandler::MethodDesc() const {
  // Concurrent first callers share one build, and the list is handed out by value, so no caller
  // can change descs_.
  std::call_once(descsOnce_, [this] { descs_ = describeWithKey(inner_->MethodDesc()); });
  return descs_;
}

std::vector<netapi::MethodMark> idempotentHandler::MethodMarks() const { return inner_->MethodMarks(); }

std::shared_ptr<const netapi::HandlerDesc> newIdempotentHandler(std::shared_ptr<const netapi::HandlerDesc> inner,
                                                                 std::shared_ptr<idempotencyCache> cache) {
  return std::make_shared<idempotentHandler>(std::move(inner), std::move(cache));
}

}  // namespace internal::server
