/*
 * Builds the texts and cause chains of the session's typed failures, counts blocks against the
 * server's limit, and makes default labels. Callers tell failures apart through causes() and is(),
 * not by text, so what a type exposes as its cause decides which sentinel it matches. The limiter
 * is used through free functions that accept null, which lets callers skip the test for an
 * unlimited server.
 */
#include "internal/session/errors.h"

#include <exception>
#include <typeinfo>

#include "base/fs/shortage.h"
#include "base/text/format.h"

namespace internal::session {

std::string ValidationError::message() const { return err_[0] ? err_[0].message() : "validation failed"; }

// Without a wrapped error the span is empty, so walking the chain never meets a nil cause.
std::span<const base::Error> ValidationError::causes() const {
  return err_[0] ? std::span<const base::Error>(err_) : std::span<const base::Error>();
}

base::Error NewValidationError(base::Error err) { return base::MakeError<ValidationError>(std::move(err)); }

// An error that already has a ValidationError anywhere in its chain is returned as it is, which
// keeps its outer text and avoids a second wrapper.
base::Error asValidationError(base::Error err) {
  if (!err) return {};
  if (base::As<ValidationError>(err)) return err;
  return NewValidationError(std::move(err));
}

std::string WindowNotFoundError::message() const {
  return (Before ? "before window " : "window ") + WindowID.String() + " not found";
}

std::string MethodNotFoundError::message() const { return ErrMethodNotFound.message() + ": " + base::Quote(Method); }

std::string BlockPlacementError::message() const {
  if (Count > 0) return fmt::format("block {} has {} window placements", BlockID.String(), Count);
  return fmt::format("block {} not found in any window", BlockID.String());
}

// Only Count 0 means the block was not found. A block with 2 placements exists, so it must not
// match ErrBlockNotFound.
std::span<const base::Error> BlockPlacementError::causes() const {
  if (Count == 0) return {&cause_, 1};
  return {};
}

std::string BlockUnavailableError::message() const {
  return fmt::format(
      "block {} cannot start: no loaded plugin offers flavor {}, which usually means its plugin failed to load",
      BlockID.String(), base::Quote(Flavor));
}

std::string BlockNotRunningError::message() const {
  return fmt::format("block {} is not running: it could not start ({}); it is kept, and the server tries again",
                     BlockID.String(), cause_[0].message());
}

bool PassingStartFault(const base::Error& err) {
  return base::IsShortage(err);
}

base::Error PanicFromCurrentException() {
  std::string value;
  try {
    // Rethrows the exception being handled to learn its type. With none in flight, a bare throw
    // ends the program.
    throw;
  } catch (const std::exception& e) {
    value = e.what();
  } catch (...) {
    value = "unknown exception";
  }
  // The thrower's stack is gone once the exception is caught; C++ keeps no
  // trace of it, so Stack stays empty.
  return base::MakeError<PanicError>(std::move(value), std::string());
}

// Each success must be paired with one release. With a maximum of 2, the third call fails and
// leaves used_ at 2, so a failed call must not be released.
base::Error BlockLimiter::acquire() {
  std::lock_guard g(mu_);
  if (used_ >= max_) {
    return base::Errorf("{}: the server already has its maximum of {} blocks; close one before creating another",
                        ErrLimitReached, max_);
  }
  ++used_;
  return {};
}

void BlockLimiter::release() {
  std::lock_guard g(mu_);
  // A release with nothing in use is ignored, so the count cannot go negative and raise the limit.
  if (used_ > 0) --used_;
}

int BlockLimiter::used() const {
  std::lock_guard g(mu_);
  return used_;
}

std::shared_ptr<BlockLimiter> NewBlockLimiter(int max) {
  if (max <= 0) return nullptr;
  return std::make_shared<BlockLimiter>(max);
}

base::Error acquire(BlockLimiter* l) { return l ? l->acquire() : base::Error(); }
void release(BlockLimiter* l) {
  if (l) l->release();
}

base::Result<apitypes::Label> normalizeLabel(std::string_view text) {
  auto l = apitypes::NormalizeLabel(text);
  if (!l) return base::Unexpected(asValidationError(l.error()));
  return l;
}

// Drops everything up to the first colon and keeps the last 8 bytes of the rest: "x:0123456789ab"
// gives "456789ab", and "x:abc" gives "abc". Text without a colon is used whole.
std::string shortLabelID(std::string_view text) {
  auto colon = text.find(':');
  std::string_view rest = colon == std::string_view::npos ? text : text.substr(colon + 1);
  if (rest.size() <= 8) return std::string(rest);
  return std::string(rest.substr(rest.size() - 8));
}

apitypes::Label defaultSessionLabel(const apitypes::SessionID& id) {
  return apitypes::Label("Session " + shortLabelID(id.String()));
}
apitypes::Label defaultWindowLabel(const apitypes::WindowID& id) {
  return apitypes::Label("Window " + shortLabelID(id.String()));
}
apitypes::Label defaultBlockLabel(const apitypes::BlockID& id) {
  return apitypes::Label("Block " + shortLabelID(id.String()));
}

}  // namespace internal::session
