// The failures every session operation reports, the server-wide block
// limiter and the label rules of sessions, windows and blocks.
//
// Sentinels are compared by identity through wrapping (base::Is); the typed
// failures are found with base::As. Messages that wrap a sentinel begin with
// its text and ": ".
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "sdk/apitypes/ids.h"
#include "sdk/apitypes/label.h"

namespace internal::session {

namespace apitypes = ::sdk::apitypes;

inline constexpr base::Sentinel ErrBlockNotFound{"block not found"};
inline constexpr base::Sentinel ErrInvalidBlockFlavor{"invalid block flavor"};
inline constexpr base::Sentinel ErrBlockFlavorNotFound{"block flavor not found"};
inline constexpr base::Sentinel ErrBlockDetached{"block is detached"};
inline constexpr base::Sentinel ErrBlockNotStarted{"block has not started yet"};
inline constexpr base::Sentinel ErrBlockCannotStart{"block cannot start"};
inline constexpr base::Sentinel ErrPlacementInProgress{"block placement in progress"};
inline constexpr base::Sentinel ErrPlacementChanged{"block placement changed"};
inline constexpr base::Sentinel ErrPlaceGone{"the block's place in its window is gone"};
inline constexpr base::Sentinel ErrSnapshotPending{"the block's previous snapshot has not returned"};
inline constexpr base::Sentinel ErrClientNotAttached{"client not attached"};
inline constexpr base::Sentinel ErrNoDataProvider{"block data provider not found"};
inline constexpr base::Sentinel ErrDataChannelActive{"data channel already active"};
inline constexpr base::Sentinel ErrInvalidDataNonce{"invalid data channel nonce"};
inline constexpr base::Sentinel ErrLimitReached{"limit reached"};
inline constexpr base::Sentinel ErrWindowNotFound{"window not found"};
inline constexpr base::Sentinel ErrLayerNotFound{"layer not found"};
inline constexpr base::Sentinel ErrSplitNotFound{"split not found"};
inline constexpr base::Sentinel ErrNewerRecord{"a newer version of Jov wrote the session record"};
inline constexpr base::Sentinel ErrNoWindowBlocks{"none of the window's blocks were restored"};
inline constexpr base::Sentinel ErrSessionClosing{"session is closing"};
inline constexpr base::Sentinel ErrWindowClosing{"window is closing"};
inline constexpr base::Sentinel ErrNoWindows{"session has no windows"};
inline constexpr base::Sentinel ErrMethodNotFound{"method not found"};
inline constexpr base::Sentinel ErrNothingToUndo{"nothing to undo"};
inline constexpr base::Sentinel ErrNothingToReopen{"the close to undo left nothing to bring back"};
inline constexpr base::Sentinel ErrValidation{"validation failed"};
inline constexpr base::Sentinel ErrStaleSplit{"invalid or stale split"};
inline constexpr base::Sentinel ErrTransferTargetClosed{"window closed with the session it was moving to"};

// ValidationError: the caller's input was wrong. Reads as Err (or
// "validation failed" without one) and always counts as ErrValidation.
class ValidationError final : public base::ErrorNode {
 public:
  explicit ValidationError(base::Error err) : err_{std::move(err)} {}
  std::string message() const override;
  std::span<const base::Error> causes() const override;
  bool is(const base::Error& target) const override { return target == ErrValidation; }
  const base::Error& Err() const { return err_[0]; }

 private:
  base::Error err_[1];
};

base::Error NewValidationError(base::Error err);
// A ValidationError around the formatted failure; Error arguments stay reachable.
template <class... Args>
base::Error validationErrorf(fmt::format_string<Args...> format, Args&&... args) {
  return NewValidationError(base::Errorf(format, std::forward<Args>(args)...));
}
// Nil for nil; err itself when a ValidationError is in its chain; else one around it.
base::Error asValidationError(base::Error err);

// "window %s not found" ("before window %s not found" with Before); unwraps
// to ErrWindowNotFound.
class WindowNotFoundError final : public base::ErrorNode {
 public:
  WindowNotFoundError(apitypes::WindowID id, bool before) : WindowID(id), Before(before) {}
  std::string message() const override;
  std::span<const base::Error> causes() const override { return {&cause_, 1}; }
  apitypes::WindowID WindowID;
  bool Before = false;

 private:
  base::Error cause_ = ErrWindowNotFound;
};

class LayerNotFoundError final : public base::ErrorNode {
 public:
  explicit LayerNotFoundError(apitypes::LayerID id) : LayerID(id) {}
  std::string message() const override { return "layer " + LayerID.String() + " not found"; }
  std::span<const base::Error> causes() const override { return {&cause_, 1}; }
  apitypes::LayerID LayerID;

 private:
  base::Error cause_ = ErrLayerNotFound;
};

class SplitNotFoundError final : public base::ErrorNode {
 public:
  explicit SplitNotFoundError(apitypes::SplitID id) : SplitID(id) {}
  std::string message() const override { return "split " + SplitID.String() + " not found"; }
  std::span<const base::Error> causes() const override { return {&cause_, 1}; }
  apitypes::SplitID SplitID;

 private:
  base::Error cause_ = ErrSplitNotFound;
};

// "method not found: %q"; wire code "method_not_found".
class MethodNotFoundError final : public base::ErrorNode {
 public:
  explicit MethodNotFoundError(std::string method) : Method(std::move(method)) {}
  std::string message() const override;
  std::span<const base::Error> causes() const override { return {&cause_, 1}; }
  std::string_view code() const override { return "method_not_found"; }
  std::string_view ErrorCode() const { return "method_not_found"; }
  std::string Method;

 private:
  base::Error cause_ = ErrMethodNotFound;
};

// Where a block is placed, when that is not where it should be. With Count
// 0 it means the block is in no window and unwraps to ErrBlockNotFound.
class BlockPlacementError final : public base::ErrorNode {
 public:
  BlockPlacementError(apitypes::BlockID id, int count) : BlockID(id), Count(count) {}
  std::string message() const override;
  std::span<const base::Error> causes() const override;
  apitypes::BlockID BlockID;
  int Count = 0;

 private:
  base::Error cause_ = ErrBlockNotFound;
};

// A layout that changed while the request ran; counts as ErrPlacementChanged.
class placementChangedError final : public base::ErrorNode {
 public:
  explicit placementChangedError(base::Error err) : err_{std::move(err)} {}
  std::string message() const override { return err_[0].message(); }
  std::span<const base::Error> causes() const override { return err_; }
  bool is(const base::Error& target) const override { return target == ErrPlacementChanged; }

 private:
  base::Error err_[1];
};

template <class... Args>
base::Error placementChangedf(fmt::format_string<Args...> format, Args&&... args) {
  return base::MakeError<placementChangedError>(base::Errorf(format, std::forward<Args>(args)...));
}

// A window of a request left the session before the locks were taken.
class windowClosedError final : public base::ErrorNode {
 public:
  explicit windowClosedError(apitypes::WindowID id) : WindowID(id) {}
  std::string message() const override { return "window " + WindowID.String() + " closed during the request"; }
  bool is(const base::Error& target) const override { return target == ErrPlacementChanged; }
  apitypes::WindowID WindowID;
};

// A restored block whose flavor no loaded plug-in offers.
class BlockUnavailableError final : public base::ErrorNode {
 public:
  BlockUnavailableError(apitypes::BlockID id, std::string flavor) : BlockID(id), Flavor(std::move(flavor)) {}
  std::string message() const override;
  bool is(const base::Error& target) const override { return target == ErrBlockCannotStart; }
  apitypes::BlockID BlockID;
  std::string Flavor;
};

// A restored block that is kept but not running: its start failed for a
// reason outside its saved data, such as too many open files.
class BlockNotRunningError final : public base::ErrorNode {
 public:
  BlockNotRunningError(apitypes::BlockID id, base::Error cause) : BlockID(id), cause_{std::move(cause)} {}
  std::string message() const override;
  std::span<const base::Error> causes() const override { return {cause_, 1}; }
  bool is(const base::Error& target) const override { return target == ErrBlockCannotStart; }
  const base::Error& Cause() const { return cause_[0]; }
  apitypes::BlockID BlockID;

 private:
  base::Error cause_[1];
};

// Whether a failed start of a restored block is no fault of its saved data:
// the machine ran short of descriptors, memory, processes or disk space for
// a while. Such a block is kept, not closed.
bool PassingStartFault(const base::Error& err);

// An operation of a block or creator threw instead of answering.
class PanicError final : public base::ErrorNode {
 public:
  PanicError(std::string value, std::string stack) : Value(std::move(value)), Stack(std::move(stack)) {}
  std::string message() const override { return "panic: " + Value; }
  std::string Value;
  std::string Stack;
};

// A PanicError for the exception being handled (call inside a catch).
base::Error PanicFromCurrentException();

// BlockLimiter caps the blocks of a whole server; shared by its sessions.
// A null limiter means no limit.
class BlockLimiter {
 public:
  explicit BlockLimiter(int max) : max_(max) {}
  base::Error acquire();
  void release();
  int used() const;
  int max() const { return max_; }

 private:
  mutable std::mutex mu_;  // taken alone, never under a session lock
  int max_;
  int used_ = 0;
};

// Null for max ≤ 0.
std::shared_ptr<BlockLimiter> NewBlockLimiter(int max);
base::Error acquire(BlockLimiter* l);
void release(BlockLimiter* l);

// Labels.
base::Result<apitypes::Label> normalizeLabel(std::string_view text);
std::string shortLabelID(std::string_view text);
apitypes::Label defaultSessionLabel(const apitypes::SessionID& id);
apitypes::Label defaultWindowLabel(const apitypes::WindowID& id);
apitypes::Label defaultBlockLabel(const apitypes::BlockID& id);

inline apitypes::SplitID NewSplitID() { return apitypes::NewSplitID(); }

}  // namespace internal::session
