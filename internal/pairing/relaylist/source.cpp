#include "internal/pairing/relaylist/source.h"

#include <random>

#include <fmt/format.h>

#include "base/text/format.h"
#include "internal/version/version.h"

namespace internal::pairing::relaylist {

namespace apiclient = sdk::apiclient;

namespace {

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Reads and drops at most kMaxDrainBytes more of the body, then closes it,
// on every way out once an answer has come.
struct ResponseCloser {
  const base::Context& ctx;
  std::unique_ptr<apiclient::HTTPResponse>& res;
  ~ResponseCloser() {
    if (!res) return;
    (void)res->Read(ctx, kMaxDrainBytes);
    res->Close();
  }
};

}  // namespace

std::string StatusError::message() const {
  return fmt::format("relay list server answered {} {}", Code, apiclient::StatusText(Code));
}

base::Result<std::shared_ptr<Source>> NewSource(std::string url, std::string dir, const Source::Options& options) {
  auto parsed = apiclient::ParseURL(url);
  if (!parsed) return base::Unexpected(base::Errorf("relay list URL: {}", parsed.error()));
  if (parsed->Scheme != "https" || parsed->Host.empty()) {
    return base::Unexpected(base::Errorf("relay list URL {} must be an https URL", base::Quote(url)));
  }
  if (dir.empty()) return base::Unexpected(base::New("relay list needs a directory for its copy"));
  std::shared_ptr<Source> s(new Source());
  s->url_ = std::move(url);
  s->parsedURL_ = std::move(*parsed);
  s->path_ = dir + "/" + std::string(kCopyName);
  s->client_ = options.client ? options.client : apiclient::DefaultHTTPClient();
  s->userAgent_ = options.userAgent.empty() ? "jov/" + version::Current().Number() : options.userAgent;
  s->timeout_ = options.timeout > base::Duration::zero() ? options.timeout : kDefaultTimeout;
  s->now_ = options.now ? options.now : [] { return base::Now(); };
  // Spreads the refreshes of many servers that fetched at once; no secret.
  std::mt19937_64 gen(std::random_device{}());
  s->spread_ = double(gen() >> 11) * 0x1p-53 * 0.1;
  return s;
}

bool Source::fresh(base::Time now) const {
  if (!current_ || !current_->sameURL || current_->fetchedAt.After(now)) return false;
  base::Duration maxAge = current_->list.MaxAge;
  auto cut = base::Duration(int64_t(double(maxAge.count()) * spread_));
  return now.Sub(current_->fetchedAt) < maxAge - cut;
}

bool Source::recent(base::Time now) const {
  if (!current_ || !current_->sameURL || current_->fetchedAt.After(now)) return false;
  return now.Sub(current_->fetchedAt) < kRetryAfter;
}

bool Source::throttled(base::Time now) const {
  return !lastAttempt_.IsZero() && !now.Before(lastAttempt_) && now.Sub(lastAttempt_) < kRetryAfter;
}

relaylist::Result Source::result(base::Time now) const {
  relaylist::Result r{.List = current_->list, .FetchedAt = current_->fetchedAt};
  if (lastErr_ && !lastAttempt_.Before(current_->fetchedAt)) {
    r.Stale = lastErr_;
  } else if (!fresh(now)) {
    r.Stale = ErrCopyOutOfDate;
  }
  return r;
}

base::Result<relaylist::Result> Source::heldOrLastError(base::Time now) const {
  if (current_) return result(now);
  return base::Unexpected(lastErr_ ? lastErr_ : base::Error(ErrCopyOutOfDate));
}

namespace {

// Holds the Source's lock for one call; the lock is released on every way out.
class LockHold {
 public:
  explicit LockHold(const base::Chan<int>& lock) : lock_(lock) {}
  base::Error Take(const base::Context& ctx) {
    if (auto err = lock_.Send(ctx, 1)) return err;
    held_ = true;
    return {};
  }
  ~LockHold() {
    if (held_) (void)lock_.TryRecv();
  }

 private:
  const base::Chan<int>& lock_;
  bool held_ = false;
};

}  // namespace

base::Result<relaylist::Result> Source::Get(const base::Context& ctx) {
  LockHold hold(lock_);
  if (auto err = hold.Take(ctx)) return base::Unexpected(err);
  base::Time now = now_();
  if (fresh(now)) return result(now);
  loadNewer();
  if (fresh(now)) return result(now);
  if (throttled(now)) return heldOrLastError(now);
  return fetch(ctx, now);
}

base::Result<relaylist::Result> Source::Refresh(const base::Context& ctx) {
  LockHold hold(lock_);
  if (auto err = hold.Take(ctx)) return base::Unexpected(err);
  base::Time now = now_();
  loadNewer();
  if (throttled(now) || recent(now)) return heldOrLastError(now);
  return fetch(ctx, now);
}

base::Result<relaylist::Result> Source::fetch(const base::Context& ctx, base::Time now) {
  lastAttempt_ = now;
  auto next = request(ctx, now);
  if (!next) {
    lastErr_ = next.error();
    if (current_) return result(now);
    return base::Unexpected(next.error());
  }
  lastErr_ = {};
  current_ = std::move(*next);
  writeCopy();
  return result(now);
}

base::Error Source::checkRedirect(const apiclient::URL& target, int requests) const {
  if (target.Scheme != "https") {
    return base::Errorf("relay list redirected to {}, which is not https", apiclient::Redacted(target));
  }
  if (requests >= kMaxRequests) return base::New("relay list redirected too many times");
  return {};
}

base::Result<snapshot> Source::request(const base::Context& parent, base::Time now) {
  base::Cancelable limited = base::WithTimeout(parent, timeout_);
  const base::Context& ctx = limited.ctx;
  struct CancelOnExit {
    base::CancelFunc cancel;
    ~CancelOnExit() { cancel(); }
  } cancel_on_exit{limited.cancel};

  bool conditional = current_ && current_->sameURL && !current_->etag.empty();
  apiclient::HeaderFields header = {{"User-Agent", userAgent_}, {"Accept", "application/json"}};
  if (conditional) header.emplace_back("If-None-Match", current_->etag);

  apiclient::URL url = parsedURL_;
  std::unique_ptr<apiclient::HTTPResponse> res;
  ResponseCloser closer{ctx, res};
  for (int requests = 0;;) {
    auto got = client_->Get(ctx, url, header);
    ++requests;
    if (!got) return base::Unexpected(base::Errorf("fetching relay list: {}", got.error()));
    res = std::move(*got);
    std::string location = res->HeaderValue("Location");
    if (!IsRedirect(res->Status) || location.empty()) break;
    auto target = apiclient::ResolveReference(url, location);
    if (!target) return base::Unexpected(base::Errorf("fetching relay list: {}", target.error()));
    if (auto err = checkRedirect(*target, requests)) {
      return base::Unexpected(base::Errorf("fetching relay list: {}", err));
    }
    (void)res->Read(ctx, kMaxDrainBytes);
    res->Close();
    res.reset();
    url = std::move(*target);
  }

  if (res->Status == 200) {
    if (res->ContentLength && *res->ContentLength > kMaxListBytes) return base::Unexpected(ErrListTooLarge);
    auto body = res->Read(ctx, kMaxListBytes + 1);
    if (!body) return base::Unexpected(base::Errorf("reading relay list: {}", body.error()));
    if (body->size() > kMaxListBytes) return base::Unexpected(ErrListTooLarge);
    auto list = Parse(*body);
    if (!list) return base::Unexpected(list.error());
    return snapshot{.list = std::move(*list),
                    .body = std::move(*body),
                    .etag = res->HeaderValue("ETag"),
                    .fetchedAt = now,
                    .sameURL = true};
  }
  if (res->Status == 304 && conditional) {
    snapshot s = *current_;
    s.fetchedAt = now;
    if (std::string etag = res->HeaderValue("ETag"); !etag.empty()) s.etag = std::move(etag);
    return s;
  }
  return base::Unexpected(base::MakeError<StatusError>(res->Status));
}

}  // namespace internal::pairing::relaylist
