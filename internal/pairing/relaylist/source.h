// The relay list as the tunnel uses it: fetched over HTTPS, checked
// conditionally with its ETag, capped in size and time, kept in memory and
// in a copy file (relay-list.json) so that it survives restarts and outages.
//
//   auto src = relaylist::NewSource(url, pairingDir);        // nothing fetched yet
//   auto res = (*src)->Get(ctx);     // a fresh enough list, fetching only when needed
//   if (res && res->Stale) log(...); // still the best list known: use it
//
// At most one request runs at a time, and none within 60 s of the last
// attempt; a failure reaches callers only as Stale while a list is held.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sync/chan.h"
#include "base/sync/context.h"
#include "base/time.h"
#include "internal/pairing/relaylist/list.h"
#include "sdk/apiclient/http.h"
#include "sdk/apiclient/url.h"

namespace internal::pairing::relaylist {

inline constexpr size_t kMaxListBytes = 1048576;
inline constexpr size_t kMaxCopyBytes = 8454144;
inline constexpr size_t kMaxDrainBytes = 4096;
inline constexpr base::Duration kDefaultTimeout = std::chrono::seconds(15);
inline constexpr base::Duration kRetryAfter = std::chrono::seconds(60);
inline constexpr int kMaxRequests = 10;
inline constexpr std::string_view kCopyName = "relay-list.json";

inline constexpr base::Sentinel ErrCopyOutOfDate{"relay list copy is out of date and was not checked"};
inline constexpr base::Sentinel ErrListTooLarge{"relay list is larger than 1048576 bytes"};

// The endpoint answered with a status other than 200 (or 304 to a
// conditional request).
class StatusError : public base::ErrorNode {
 public:
  explicit StatusError(int code) : Code(code) {}
  // "relay list server answered %d %s" with the standard reason phrase.
  std::string message() const override;
  int Code;
};

// What Get and Refresh give.
struct Result {
  relaylist::List List;
  // When the list was last fetched or confirmed unchanged.
  base::Time FetchedAt;
  // Set when the list may be out of date: the last fetch's error when it
  // failed at or after FetchedAt, else ErrCopyOutOfDate past the fresh period.
  base::Error Stale;
};

// A held list.
struct snapshot {
  relaylist::List list;
  std::string body;  // the document as received: what the copy keeps
  std::string etag;
  base::Time fetchedAt;
  bool sameURL = false;  // it came from this Source's URL
};

// The copy file's text for a list held from url.
std::string marshalCopy(std::string_view url, const snapshot& s);
// A copy file's list, or nullopt for any defect; url is this Source's.
std::optional<snapshot> parseCopy(std::string_view data, std::string_view url);

class Source {
 public:
  // The best list known, fetching only when the held one is not fresh and
  // no attempt was made within 60 s. An error only when no list is known.
  base::Result<relaylist::Result> Get(const base::Context& ctx);
  // Checks the endpoint now, unless an attempt or a fetch was made within 60 s.
  base::Result<relaylist::Result> Refresh(const base::Context& ctx);

  // The fraction of MaxAge taken off its fresh period, in [0, 0.1).
  double Spread() const { return spread_; }

  struct Options;

 private:
  friend base::Result<std::shared_ptr<Source>> NewSource(std::string url, std::string dir,
                                                         const Options& options);
  Source() = default;

  bool fresh(base::Time now) const;
  bool recent(base::Time now) const;
  bool throttled(base::Time now) const;
  relaylist::Result result(base::Time now) const;
  base::Result<relaylist::Result> heldOrLastError(base::Time now) const;
  // The copy file's list; nullopt when it is missing, too large or damaged.
  std::optional<snapshot> readCopy() const;
  // Holds the copy when nothing is held, or when it is of this URL and newer.
  void loadNewer();
  base::Result<relaylist::Result> fetch(const base::Context& ctx, base::Time now);
  base::Result<snapshot> request(const base::Context& ctx, base::Time now);
  base::Error checkRedirect(const sdk::apiclient::URL& target, int requests) const;
  void writeCopy() const;

  std::string url_;
  sdk::apiclient::URL parsedURL_;
  std::string path_;
  std::shared_ptr<const sdk::apiclient::HTTPClient> client_;
  std::string userAgent_;
  base::Duration timeout_{};
  std::function<base::Time()> now_;
  double spread_ = 0;

  // A one-slot queue: a caller holds the lock while its token is in it,
  // across the request, so concurrent callers wait for one fetch.
  base::Chan<int> lock_{1};
  std::optional<snapshot> current_;
  base::Time lastAttempt_;
  base::Error lastErr_;
};

struct Source::Options {
  // Nullptr: the shared default client (system roots).
  std::shared_ptr<const sdk::apiclient::HTTPClient> client;
  // Empty: "jov/" and the version number.
  std::string userAgent;
  // Zero or negative: 15 s. From sending the request to the body's last byte.
  base::Duration timeout{};
  // Nullptr: base::Now.
  std::function<base::Time()> now;
};

// Errors: "relay list URL: %w", "relay list URL %q must be an https URL",
// "relay list needs a directory for its copy". Nothing is read or fetched yet.
base::Result<std::shared_ptr<Source>> NewSource(std::string url, std::string dir,
                                                const Source::Options& options = {});

}  // namespace internal::pairing::relaylist
