// The server's side of the host list: the coded errors of the layered
// store, the raw results of hosts.list and hosts.put, the edit that the
// write loop runs, and the notifier task that announces a changed list.
//
//   auto hash = srv->updateHostList([&](const hosts::Declared& d, const overlay::RawLayer& stored)
//                                       -> base::Result<hostsEdit> { ... });
#pragma once

#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/json/json.h"
#include "base/sync/chan.h"
#include "base/sync/signal.h"
#include "internal/hosts/hosts.h"
#include "internal/overlay/overlay.h"
#include "sdk/apitypes/config.h"
#include "sdk/apitypes/errorcode.h"

namespace internal::server {

namespace apitypes = ::sdk::apitypes;

// The coded error of the layered store: its text is the cause's, its code
// Code.
struct StoreErrorTag;
using StoreError = apitypes::CodedCause<StoreErrorTag>;

// A StoreError with the code and the formatted message as its cause.
template <class... Args>
base::Error storeErrorf(const apitypes::ErrorCode& code, fmt::format_string<Args...> format, Args&&... args) {
  return base::MakeError<StoreError>(code, base::Errorf(format, std::forward<Args>(args)...));
}
// Classifies a failure of the layered store: stale "conflict" (wrapped with
// advice to try again), too large "too_large", a damaged file "conflict",
// anything else "internal".
base::Error storeError(const base::Error& cause);
// Classifies a failure of the host-list rules: a bad record "bad_request",
// a taken label or a damaged stored record "conflict", the rest as the
// store's.
base::Error hostsError(const base::Error& err);

// What readHostList gives: the encoded list, its hash and the warnings.
struct hostListRead {
  std::string list;
  std::string hash;
  std::vector<apitypes::ConfigDiagnostic> diagnostics;
};

// What an edit of the stored layer gives the write loop.
struct hostsEdit {
  bool changed = false;
  overlay::RawLayer layer;
};

// The list as "[" entries "]", each compacted with HTML-safe escapes, in
// the list's order, and the lower-case hex SHA-256 of exactly those bytes.
struct encodedHostList {
  std::string list;
  std::string hash;
};
base::Result<encodedHostList> encodeHostList(std::vector<hosts::Entry> entries);

// hosts.list's result: the list kept as encoded, so its hash covers what
// the client reads.
struct hostsListResult {
  base::json::Raw Hosts;
  std::string Hash;
  std::vector<apitypes::ConfigDiagnostic> Diagnostics;
  JOV_JSON_FIELDS(field(&hostsListResult::Hosts, "hosts"), field(&hostsListResult::Hash, "hash"),
                  field(&hostsListResult::Diagnostics, "diagnostics", omitempty))
};

// hosts.put's result: the host exactly as stored.
struct hostsPutResult {
  base::json::Raw Host;
  std::string Hash;
  JOV_JSON_FIELDS(field(&hostsPutResult::Host, "host"), field(&hostsPutResult::Hash, "hash"))
};

// The task that announces hosts_changed when the list's hash changes. A
// signal in pending asks it to read the list again; changes coalesce in
// the one slot.
class hostsNotifier {
 public:
  hostsNotifier() = default;
  hostsNotifier(const hostsNotifier&) = delete;
  hostsNotifier& operator=(const hostsNotifier&) = delete;

  // Puts a signal into pending unless one waits there already.
  void signal() const { (void)pending.TrySend(true); }
  // Once: ends the store subscription and the task; every call waits for
  // the task to have ended.
  void stop();

  base::Chan<bool> pending{1};
  base::Signal done;
  base::Signal exited;
  std::function<void()> cancel = [] {};
  std::once_flag stopOnce;
};

}  // namespace internal::server
