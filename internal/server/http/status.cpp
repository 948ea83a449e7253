/*
 * Turns an error chain into the HTTP status a route answers with. statusForError tries the chain's
 * codes first, then typed session errors, then known message texts, and leaves the rest to the
 * control layer's mapping. The order matters: a later test counts only when the earlier ones gave
 * no status. The helpers share one tree walk that stops at the first match.
 */
#include <array>
#include <functional>
#include <string_view>

#include "internal/netapi/control/control.h"
#include "internal/server/http/http.h"
#include "internal/server/registry/routing.h"
#include "internal/server/registry/sessions.h"
#include "internal/server/streams/stream.h"

namespace internal::server::http {
namespace {

// Visits err and its causes depth first until visit answers true.
bool walk(const base::Error& err, const std::function<bool(const base::ErrorNode&)>& visit) {
  if (!err) return false;
  if (visit(*err.node())) return true;
  for (const auto& c : err.causes()) {
    if (walk(c, visit)) return true;
  }
  return false;
}

// Returns 0 for a code outside the table, which the caller reads as undecided.
int codeStatus(std::string_view code) {
  static constexpr std::array<std::pair<std::string_view, int>, 8> table{{
      {"refused", 403},
      {"timeout", 504},
      {"conflict", 409},
      {"not_found", 404},
      {"too_large", 413},
      {"bad_request", 400},
      {"not_supported", 400},
      {"client_unavailable", 409},
  }};
  for (const auto& [c, s] : table) {
    if (c == code) return s;
  }
  return 0;
}

// Error values of the session layers, known by their texts.
bool hasText(const base::Error& err, std::initializer_list<std::string_view> texts) {
  return walk(err, [&](const base::ErrorNode& n) {
    if (!n.causes().empty()) return false;  // a wrapping node's text is not the value's own
    std::string m = n.message();
    for (auto t : texts) {
      if (m == t) return true;
    }
    return false;
  });
}

}  // namespace

int statusForError(const base::Error& err) {
  // The first error of the chain with a code of its own decides when its
  // code is one of the table's.
  int status = 0;
  // The walk ends at the first node with a code, listed or not. An outer "timeout" gives 504 even
  // above an inner "conflict", while an unlisted outer code leaves status at 0 and hands the error
  // to the tests below.
  walk(err, [&](const base::ErrorNode& n) {
    std::string_view code = n.code();
    if (code.empty()) return false;
    status = codeStatus(code);
    return true;
  });
  if (status != 0) return status;
  // This code is not in the table, so the step above can't settle it; here it counts at whatever
  // depth it sits.
  bool revision = walk(err, [](const base::ErrorNode& n) { return n.code() == "revision_too_low"; });
  if (revision) return 400;
  if (base::As<SessionNotFoundError>(err) || base::As<ClientNotFoundError>(err)) return 404;
  if (base::As<StreamSessionNotAttachedError>(err) || base::As<SessionAdmissionClosedError>(err) || base::As<SessionAdmissionLimitedError>(err) ||
      base::As<BlockCreatorMismatchError>(err)) {
    return 409;
  }
  // Texts must match whole and exactly, so rewording one of these errors where it is made changes
  // its status.
  if (hasText(err, {"block not found", "method not found", "window not found", "layer not found", "split not found",
                    "block data provider not found", "nothing to undo", "block flavor not found"})) {
    return 404;
  }
  if (hasText(err, {"invalid data reference", "invalid data subprotocol", "validation failed", "invalid block flavor"})) {
    return 400;
  }
  if (hasText(err, {"session is closing", "window is closing", "block placement in progress", "block placement changed",
                    "session has no windows", "limit reached", "block cannot start", "client closed",
                    "client operation cannot re-enter its script"})) {
    return 409;
  }
  return netapi::control::StatusForError(err);
}

}  // namespace internal::server::http
