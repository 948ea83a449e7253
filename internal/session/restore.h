// Rebuilding a live session from its saved record: the blocks through the
// creators that offer their flavors (now, or registered to start later),
// then the windows with the blocks that came back. Damage in the record
// costs only the block or window it touches; each is reported with why.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/sync/clock.h"
#include "base/sync/context.h"
#include "internal/layout/layout.h"
#include "internal/session/record.h"
#include "internal/session/session.h"
#include "sdk/fsx/fsx.h"

namespace internal::session {

// A block's saved state: a read-only file system, when there is one.
struct SavedBlockState {
  std::shared_ptr<::sdk::fsx::ReadFS> FS;
  bool Found = false;
};
using BlockStateFunc = std::function<base::Result<SavedBlockState>(const base::Context&, const BlockRecord&)>;

struct RestoreConfig {
  // For the new session, as for Session::New.
  std::vector<Option> Options;
  // This server run's number, counted by the caller; moves the view
  // revision into a range of its own.
  uint64_t RunNumber = 0;
  // Absent: no block has saved state.
  BlockStateFunc BlockState;
  // The time one block's restore may take (each try's, with DeferStart);
  // 0 or less for none.
  std::chrono::nanoseconds BlockTimeout{0};
  // Register the blocks as pending blocks, for the caller to start.
  bool DeferStart = false;
  // With DeferStart, keep a block whose flavor no creator offers, as a
  // pending block that never starts, so that it is saved again.
  bool KeepMissingFlavors = false;
  // Restores a block whose flavor is not registered; absent in normal use.
  std::function<base::Result<std::shared_ptr<blk::Block>>(const base::Context&, const BlockRecord&)>
      restoreUnregistered;
  // Where BlockTimeout is measured; the system clock when null.
  base::Clock* clock = nullptr;
};

struct SkippedBlock {
  apitypes::BlockID BlockID;
  base::Error Err;
};
struct SkippedWindow {
  apitypes::WindowID WindowID;
  base::Error Err;
};
struct KeptBlock {
  apitypes::BlockID BlockID;
  std::string Flavor;
};

struct RestoreReport {
  std::vector<SkippedBlock> Skipped;
  std::vector<SkippedWindow> SkippedWindows;
  std::vector<FreshBlock> Fresh;
  std::vector<PendingBlock> Pending;
  std::vector<KeptBlock> Kept;
};

struct RestoreResult {
  std::shared_ptr<Session> session;
  RestoreReport report;
};

// Fails only for a missing record, a record of another version, or a
// session that cannot be made; everything else is reported.
base::Result<RestoreResult> Restore(const base::Context& ctx, const Record* rec, RestoreConfig cfg);

// The window, layer and split IDs one restore has used, so that every
// restored window, layer and split has a public ID of its own.
struct recordIDs {
  std::unordered_set<apitypes::WindowID> windows;
  std::unordered_set<apitypes::LayerID> layers;
  std::unordered_set<apitypes::SplitID> splits;
  // The ID given, or a new one when it is zero or taken; marked used.
  apitypes::LayerID layer(apitypes::LayerID id);
  apitypes::SplitID split(apitypes::SplitID id);
};
recordIDs newRecordIDs();

// What one block record gave.
struct restoredEntry {
  std::optional<PendingBlock> pending;
  bool kept = false;
  base::Error stateErr;
  // Put in the batch given to restoreBlock, still to be registered.
  bool batched = false;
};

// The sets one restore's keep rule reads.
struct restoreSets {
  std::unordered_set<BlockID> restored;  // registered by this restore
  std::unordered_set<BlockID> placed;    // in windows published earlier
};

// Split trees of a record, all walked without recursion.
// Visits every pane, before parts first, until fn gives false.
void walkTree(const TreeRecord& t, const std::function<bool(const NodeRecord&)>& fn);
int countTree(const TreeRecord& t);
// The leftmost pane below node (following before parts); nothing for an
// absent node.
const NodeRecord* firstOfTree(const TreeRecord& t, int32_t node = 0);
// A new tree with the panes keep accepts (zero block IDs never); a split
// that loses a part gives way to the other; splits keep ID, direction and
// ratio. keep is asked in walk order.
TreeRecord pruneTree(const TreeRecord& t, const std::function<bool(const BlockID&)>& keep);
// A layout tree of the pruned record's shape; each split's public ID, from
// ids, goes into splitIDs under its layout ID.
layout::Tiled<BlockID> buildLayout(const TreeRecord& t, std::map<layout::SplitID, SplitID>& splitIDs,
                                   recordIDs& ids);
// Every pane of the window: the tiled layer, then the floating ones.
void windowLeaves(const WindowRecord& w, const std::function<void(const BlockID&)>& fn);

inline constexpr int kMaxRestoredLayerPanes = 16384;

}  // namespace internal::session
