// Restoring a session from its record. Blocks come back first (each through
// the creator that offers its flavor, on a task of its own so that a hung
// creator costs only its deadline), then the windows, rebuilt from the saved
// split trees with only the panes whose blocks came back. No tree is walked
// by recursion: a saved chain of splits can be thousands of levels deep.
#include "internal/session/restore.h"

#include <algorithm>
#include <cmath>
#include <shared_mutex>
#include <unordered_map>

#include <boost/stacktrace.hpp>

#include "base/sync/chan.h"
#include "base/sync/select.h"
#include "base/sync/task.h"
#include "base/text/format.h"

namespace internal::session {

namespace {

constexpr uint64_t kRevisionsPerRun = 1000000000ULL;
// The largest epoch whose first revision still fits in 64 bits.
constexpr uint64_t kMaxEpoch = 18446744072ULL;

bool validIndex(const TreeRecord& t, int32_t i) { return i >= 0 && size_t(i) < t.nodes.size(); }

}  // namespace

// ---------------------------------------------------------------- record IDs

apitypes::LayerID recordIDs::layer(apitypes::LayerID id) {
  while (id.IsZero() || layers.contains(id)) id = apitypes::NewLayerID();
  layers.insert(id);
  return id;
}

apitypes::SplitID recordIDs::split(apitypes::SplitID id) {
  while (id.IsZero() || splits.contains(id)) id = NewSplitID();
  splits.insert(id);
  return id;
}

recordIDs newRecordIDs() { return recordIDs{}; }

// ---------------------------------------------------------------- record trees

void walkTree(const TreeRecord& t, const std::function<bool(const NodeRecord&)>& fn) {
  if (t.nodes.empty()) return;
  // A node reached twice (only a hand-made tree can share one) is passed
  // over the second time, so a cycle cannot loop.
  std::vector<bool> seen(t.nodes.size());
  std::vector<int32_t> stack{0};
  while (!stack.empty()) {
    int32_t i = stack.back();
    stack.pop_back();
    if (!validIndex(t, i) || seen[size_t(i)]) continue;
    seen[size_t(i)] = true;
    const NodeRecord& n = t.nodes[size_t(i)];
    if (n.Split) {
      stack.push_back(n.Split->After);
      stack.push_back(n.Split->Before);
      continue;
    }
    if (!fn(n)) return;
  }
}

int countTree(const TreeRecord& t) {
  int n = 0;
  walkTree(t, [&](const NodeRecord&) {
    ++n;
    return true;
  });
  return n;
}

const NodeRecord* firstOfTree(const TreeRecord& t, int32_t node) {
  size_t steps = 0;
  while (validIndex(t, node) && steps++ <= t.nodes.size()) {
    const NodeRecord& n = t.nodes[size_t(node)];
    if (!n.Split) return &n;
    node = n.Split->Before;
  }
  return nullptr;
}

TreeRecord pruneTree(const TreeRecord& t, const std::function<bool(const BlockID&)>& keep) {
  TreeRecord out;
  if (t.nodes.empty()) return out;
  // First pass, children before parents: what each node becomes, as the
  // index of the input node that stands for it (itself, the one part a
  // split kept, or -1 for nothing).
  const size_t n = t.nodes.size();
  std::vector<int32_t> becomes(n, -1);
  std::vector<bool> seen(n);
  struct Step {
    int32_t index;
    bool expanded;
  };
  std::vector<Step> stack{{0, false}};
  while (!stack.empty()) {
    Step s = stack.back();
    stack.pop_back();
    if (!validIndex(t, s.index)) continue;
    const auto i = size_t(s.index);
    const NodeRecord& node = t.nodes[i];
    if (!s.expanded) {
      if (seen[i]) continue;
      seen[i] = true;
      if (!node.Split) {
        becomes[i] = !node.BlockID.IsZero() && keep(node.BlockID) ? s.index : -1;
        continue;
      }
      stack.push_back({s.index, true});
      stack.push_back({node.Split->After, false});
      stack.push_back({node.Split->Before, false});
      continue;
    }
    auto part = [&](int32_t c) { return validIndex(t, c) ? becomes[size_t(c)] : -1; };
    const int32_t before = part(node.Split->Before), after = part(node.Split->After);
    if (before >= 0 && after >= 0) {
      becomes[i] = s.index;
    } else {
      becomes[i] = before >= 0 ? before : after;
    }
  }
  if (becomes[0] < 0) return out;
  // Second pass, parents first: write the kept nodes root first.
  struct Emit {
    int32_t input;
    int32_t at;
  };
  out.nodes.emplace_back();
  std::vector<Emit> todo{{becomes[0], 0}};
  while (!todo.empty()) {
    Emit e = todo.back();
    todo.pop_back();
    const NodeRecord& node = t.nodes[size_t(e.input)];
    if (!node.Split) {
      out.nodes[size_t(e.at)].BlockID = node.BlockID;
      continue;
    }
    SplitRecord sp = *node.Split;
    const int32_t before = becomes[size_t(sp.Before)], after = becomes[size_t(sp.After)];
    sp.Before = int32_t(out.nodes.size());
    out.nodes.emplace_back();
    sp.After = int32_t(out.nodes.size());
    out.nodes.emplace_back();
    out.nodes[size_t(e.at)].Split = sp;
    todo.push_back({after, sp.After});
    todo.push_back({before, sp.Before});
  }
  return out;
}

namespace {

layout::SplitDirection recordDirection(const SplitRecord& s) {
  return s.Direction == "vertical" ? layout::SplitDirection::vertical : layout::SplitDirection::horizontal;
}

// A stored ratio the window rule refuses gives an even split.
double recordRatio(const SplitRecord& s) { return normalizedSplitRatio(s.Ratio).value_or(0.5); }

}  // namespace

layout::Tiled<BlockID> buildLayout(const TreeRecord& t, std::map<layout::SplitID, SplitID>& splitIDs,
                                   recordIDs& ids) {
  const NodeRecord* first = firstOfTree(t);
  if (!first) return {};
  auto tree = layout::New(first->BlockID);
  // A node of the layout holds the leftmost pane of a record node: build
  // the record's before part in it, then split it for the after part.
  struct Step {
    int32_t record;
    layout::Handle handle;
    bool split;  // the before part is built; split for the after part
  };
  std::vector<Step> stack{{0, 0, false}};
  while (!stack.empty()) {
    Step s = stack.back();
    stack.pop_back();
    const NodeRecord& n = t.nodes[size_t(s.record)];
    if (!n.Split) continue;
    if (!s.split) {
      stack.push_back({s.record, s.handle, true});
      stack.push_back({n.Split->Before, s.handle, false});
      continue;
    }
    const NodeRecord* afterFirst = firstOfTree(t, n.Split->After);
    if (!afterFirst) throw layout::LogicError("session: a pruned split tree has an empty part");
    auto at = tree.SplitAt(s.handle, recordDirection(*n.Split), layout::New(afterFirst->BlockID),
                           recordRatio(*n.Split));
    if (!at) throw layout::LogicError("session: a restored layer does not fit its layout");
    const auto* made = std::get_if<layout::Split>(&tree.Get(s.handle));
    if (!made) throw layout::LogicError("session: SplitAt left no split");
    splitIDs[made->ID] = ids.split(n.Split->SplitID);
    stack.push_back({n.Split->After, *at, false});
  }
  return tree;
}

void windowLeaves(const WindowRecord& w, const std::function<void(const BlockID&)>& fn) {
  auto each = [&](const LayerRecord& l) {
    walkTree(l.Root, [&](const NodeRecord& n) {
      fn(n.BlockID);
      return true;
    });
  };
  each(w.Tiled);
  for (const auto& f : w.Floating) each(f);
}

// ---------------------------------------------------------------- calling the creator

namespace {

struct restoreCall {
  std::shared_ptr<blk::Creator> creator;
  std::string localName;
};

// One call of the creator's Restore on a task of its own. The result queue
// holds one value, so an abandoned task never waits; what it brings after
// the deadline is closed by a task that waits for it.
base::Result<std::shared_ptr<blk::Block>> callRestore(const base::Context& ctx, const restoreCall& call,
                                                      const blk::Options& options,
                                                      std::shared_ptr<::sdk::fsx::ReadFS> state) {
  using Outcome = base::Result<std::shared_ptr<blk::Block>>;
  base::Chan<Outcome> result(1);
  base::Go("block-restore", [call, ctx, options, state, result] {
    Outcome r;
    try {
      r = call.creator->Restore(ctx, call.localName, options, state.get());
    } catch (...) {
      base::Error p = PanicFromCurrentException();
      const auto* pe = base::As<PanicError>(p);
      r = base::Unexpected(base::MakeError<PanicError>(
          pe ? pe->Value : p.message(), boost::stacktrace::to_string(boost::stacktrace::stacktrace())));
    }
    (void)result.TrySend(std::move(r));
  });
  base::WaitAny({ctx, result.Readable()});
  if (!ctx.IsDone()) {
    auto got = result.TryRecv();
    if (got) {
      Outcome r = std::move(*got);
      if (r && !*r) return base::Unexpected(base::New("the block's creator restored no block"));
      return r;
    }
  }
  base::Error why = ctx.Err();
  base::Go("block-restore-late", [result] {
    auto got = result.Recv(base::Background());
    if (!got || !*got || !**got) return;
    try {
      (void)(**got)->Close();
    } catch (...) {
      // A late block that fails to close is gone all the same.
    }
  });
  return base::Unexpected(base::Errorf("the block's creator did not finish in time: {}", why));
}

bool deadlinePassed(const base::Context& ctx) { return base::Is(ctx.Err(), base::ErrDeadlineExceeded); }

struct restoreTry {
  base::Result<restoredBlock> result;
  bool repeat = false;
};

struct creatorRestore {
  restoreCall call;
  std::string flavor;
  BlockRecord rec;
  BlockStateFunc blockState;
  std::chrono::nanoseconds timeout{0};
  bool deferStart = false;
  base::Clock* clock = nullptr;

  base::Clock& clk() const { return clock ? *clock : base::SystemClock(); }

  // A context for one try: its own deadline under DeferStart.
  base::Cancelable tryContext(const base::Context& outer) const {
    if (deferStart && timeout > std::chrono::nanoseconds(0)) return base::WithTimeout(outer, timeout, clk());
    return base::WithCancel(outer);
  }

  blk::Options options() const {
    if (rec.Options.text.empty()) return {};
    return blk::Options(rec.Options);
  }

  restoreTry fromSavedState(const base::Context& outer) const {
    auto [ctx, cancel] = tryContext(outer);
    struct CancelOnExit {
      base::CancelFunc c;
      ~CancelOnExit() { c(); }
    } cancelOnExit{cancel};
    base::Error stateErr;
    std::shared_ptr<::sdk::fsx::ReadFS> state;
    if (blockState) {
      base::Result<SavedBlockState> st;
      try {
        st = blockState(ctx, rec);
      } catch (...) {
        st = base::Unexpected(PanicFromCurrentException());
      }
      if (!st) {
        base::Error err = base::Errorf("reading the block's saved state: {}", st.error());
        if (deadlinePassed(ctx)) return {base::Unexpected(err), !outer.IsDone()};
        // A state that could not be read for want of descriptors or memory
        // is still good: starting without it would lose it at the next save.
        if (PassingStartFault(err)) return {base::Unexpected(err), false};
        stateErr = err;
      } else if (st->Found && st->FS) {
        state = st->FS;
      }
    }
    auto made = callRestore(ctx, call, options(), state);
    if (!made) return {base::Unexpected(made.error()), deadlinePassed(ctx) && !outer.IsDone()};
    return {restoredBlock{*made, stateErr, {}}, false};
  }

  base::Result<restoredBlock> run(const base::Context& ctx) const {
    base::Context outer = ctx;
    base::CancelFunc outerCancel;
    if (!deferStart && timeout > std::chrono::nanoseconds(0)) {
      auto c = base::WithTimeout(ctx, timeout, clk());
      outer = c.ctx;
      outerCancel = c.cancel;
    }
    struct CancelOnExit {
      base::CancelFunc c;
      ~CancelOnExit() { c(); }
    } cancelOnExit{outerCancel};

    const auto start = clk().Monotonic();
    restoreTry last = fromSavedState(outer);
    std::chrono::nanoseconds slowTry{0};
    if (last.repeat) {
      slowTry = clk().Since(start);
      last = fromSavedState(outer);
    }
    if (last.result) {
      last.result->slowTry = slowTry;
      return last.result;
    }
    base::Error err = last.result.error();
    if (outer.IsDone()) return base::Unexpected(err);
    if (base::Is(err, blk::ErrCannotRestore)) {
      return base::Unexpected(base::Errorf("restoring {}: {}", base::Quote(flavor), err));
    }
    // The saved state is not at fault; a new block in its place would
    // replace it at the next save.
    if (PassingStartFault(err)) return base::Unexpected(base::Errorf("restoring {}: {}", base::Quote(flavor), err));
    auto [fctx, fcancel] = tryContext(outer);
    struct CancelFresh {
      base::CancelFunc c;
      ~CancelFresh() { c(); }
    } cancelFresh{fcancel};
    auto fresh = callRestore(fctx, call, blk::Options(), nullptr);
    if (!fresh) {
      return base::Unexpected(base::Errorf("restoring {}: {} (restoring it as a new block also failed: {})",
                                           base::Quote(flavor), err, fresh.error()));
    }
    return restoredBlock{*fresh, base::Errorf("restoring {} from its saved state: {}", base::Quote(flavor), err),
                         slowTry};
  }
};

}  // namespace

// ---------------------------------------------------------------- the session

base::Result<std::shared_ptr<Session>> Session::newRestored(const SessionID& id, std::vector<Option> options,
                                                            bool lazyActions) {
  // The saved ID goes first, so the default label follows it and any
  // option that reads the ID sees the saved one.
  options.insert(options.begin(), [id](Session& s) -> base::Error {
    s.id_ = id;
    s.label_ = defaultSessionLabel(id);
    s.defaultLabel_ = s.label_;
    return {};
  });
  return make(std::move(options), lazyActions);
}

void Session::restoreLabels(const ::internal::session::Record& rec, uint64_t runNumber) {
  std::unique_lock w(mu_);
  if (auto l = normalizeLabel(rec.DefaultLabel.String()); l && !l->empty()) defaultLabel_ = *l;
  label_ = defaultLabel_;
  if (auto l = normalizeLabel(rec.Label.String()); l && !l->empty()) label_ = *l;
  const uint64_t saved = rec.ViewRevision;
  const uint64_t epoch = std::min(std::max(runNumber, saved / kRevisionsPerRun + 1), kMaxEpoch);
  viewRevision_ = std::max(saved, epoch * kRevisionsPerRun);
}

base::Result<restoredEntry> Session::restoreBlock(const base::Context& ctx, bool placed, const RestoreConfig& cfg,
                                                  const BlockRecord& rec, std::vector<pendingRegistration>* batch) {
  if (!validCreatorName(rec.CreatorName)) {
    return base::Unexpected(base::Errorf("invalid creator name {}", base::Quote(rec.CreatorName)));
  }
  Label label;
  if (auto l = normalizeLabel(rec.Label.String())) label = *l;
  // What the restore needs of the flavor, without its metadata.
  struct flavorRef {
    std::shared_ptr<blk::Creator> creator;
    std::string creatorName, localName, hostID;
  };
  std::optional<flavorRef> sf;
  {
    std::shared_lock r(mu_);
    if (auto it = flavorIndex_.find(rec.Flavor); it != flavorIndex_.end()) {
      sf = flavorRef{it->second.creator, it->second.creatorName, it->second.localName, it->second.hostID};
    }
  }
  const bool fallback = !sf && cfg.restoreUnregistered;
  const bool kept = !sf && !fallback && cfg.DeferStart && cfg.KeepMissingFlavors;
  if (!sf && !fallback && !kept) {
    return base::Unexpected(base::Errorf("{}: {}", ErrBlockFlavorNotFound, base::Quote(rec.Flavor)));
  }
  JOV_CHECK_ERR(acquire(blockLimiter_.get()));
  struct SlotGuard {
    BlockLimiter* l;
    bool keep = false;
    ~SlotGuard() {
      if (!keep) release(l);
    }
  } slot{blockLimiter_.get()};

  restoreFunc restore;
  std::string creatorName = rec.CreatorName, hostID = rec.HostID;
  if (sf) {
    creatorName = sf->creatorName;
    hostID = sf->hostID;
    creatorRestore cr{restoreCall{sf->creator, sf->localName}, rec.Flavor, rec, cfg.BlockState,
                      cfg.BlockTimeout, cfg.DeferStart, cfg.clock};
    restore = [cr = std::move(cr)](const base::Context& c) { return cr.run(c); };
  } else if (fallback) {
    restore = [fn = cfg.restoreUnregistered, rec](const base::Context& c) -> base::Result<restoredBlock> {
      JOV_ASSIGN_OR_RETURN(std::shared_ptr<blk::Block> b, fn(c, rec));
      if (!b) return base::Unexpected(base::New("no block restored"));
      return restoredBlock{std::move(b), {}, {}};
    };
  }
  std::string options = rec.Options.text;

  if (cfg.DeferStart && batch) {
    // Registered with the rest of the session's blocks; the slot stays
    // taken until then.
    batch->push_back(pendingRegistration{std::move(creatorName), std::move(label), rec.Flavor, std::move(hostID),
                                         pendingOptions{rec.BlockID, std::move(options), placed, kept},
                                         std::move(restore)});
    slot.keep = true;
    return restoredEntry{std::nullopt, kept, {}, true};
  }
  if (cfg.DeferStart) {
    JOV_ASSIGN_OR_RETURN(std::shared_ptr<Block> b,
                         registerPending(creatorName, label, rec.Flavor, hostID,
                                         pendingOptions{rec.BlockID, std::move(options), placed, kept}));
    slot.keep = true;
    return restoredEntry{PendingBlock(shared_from_this(), std::move(b), std::move(restore), kept), kept, {}};
  }
  base::Context rctx = blk::WithIdentity(ctx, blk::Identity{id_, rec.BlockID});
  base::Result<restoredBlock> made;
  try {
    made = restore(rctx);
  } catch (...) {
    made = base::Unexpected(PanicFromCurrentException());
  }
  if (!made) return base::Unexpected(made.error());
  auto reg = registerImpl(creatorName, made->block, label, rec.Flavor,
                          registerRest{rec.BlockID, hostID, std::move(options), placed, ClientID()});
  if (!reg) {
    try {
      (void)made->block->Close();
    } catch (...) {
    }
    return base::Unexpected(reg.error());
  }
  slot.keep = true;
  return restoredEntry{std::nullopt, false, made->stateErr};
}

base::Result<std::shared_ptr<Window>> Session::restoreWindow(const restoreSets& sets, recordIDs& ids,
                                                             const WindowRecord& rec, std::vector<BlockID>& placed) {
  placed.clear();
  if (rec.WindowID.IsZero()) return base::Unexpected(base::New("window has no ID"));
  if (ids.windows.contains(rec.WindowID)) {
    return base::Unexpected(base::Errorf("window {} appears in the record more than once", rec.WindowID.String()));
  }
  Label label;
  if (auto l = normalizeLabel(rec.Label.String()); l && !l->empty()) label = *l;
  if (label.empty()) label = defaultWindowLabel(rec.WindowID);

  int total = 0;
  auto countLayer = [&](const LayerRecord& l) -> base::Error {
    const int n = countTree(l.Root);
    if (n > kMaxRestoredLayerPanes) {
      return base::Errorf("a layer has {} panes, more than the {} that a restored layer may have", n,
                          kMaxRestoredLayerPanes);
    }
    total += n;
    return {};
  };
  JOV_CHECK_ERR(countLayer(rec.Tiled));
  for (const LayerRecord& l : rec.Floating) JOV_CHECK_ERR(countLayer(l));

  auto w = std::make_shared<Window>();
  w->id_ = rec.WindowID;
  w->label_ = label;
  {
    std::shared_lock r(mu_);
    w->maxPanes_ = maxPanesPerWindow_;
  }

  std::unordered_set<BlockID> appeared;
  auto keep = [&](const BlockID& b) {
    if (b.IsZero() || !sets.restored.contains(b) || sets.placed.contains(b)) return false;
    return appeared.insert(b).second;
  };

  std::map<layout::SplitID, SplitID> splits;
  w->layout_ = layout::Layered<BlockID>::NewLayered(buildLayout(pruneTree(rec.Tiled.Root, keep), splits, ids));
  w->layerIDs_[0] = ids.layer(rec.Tiled.LayerID);
  if (!rec.Tiled.LastFocusedBlockID.IsZero()) w->lastFocused_[0] = rec.Tiled.LastFocusedBlockID;

  for (const LayerRecord& lr : rec.Floating) {
    TreeRecord pruned = pruneTree(lr.Root, keep);
    if (!lr.Root.empty() && pruned.empty()) continue;
    std::map<layout::SplitID, SplitID> layerSplits;
    layout::Tiled<BlockID> tree = buildLayout(pruned, layerSplits, ids);
    layout::FloatingRect rect{0.25, 0.25, 0.5, 0.5};
    if (lr.Rect) {
      layout::FloatingRect saved{lr.Rect->X, lr.Rect->Y, lr.Rect->W, lr.Rect->H};
      if (saved.Valid()) rect = saved;
    }
    auto lid = w->layout_.AddFloating(tree, rect);
    if (!lid) {
      for (const auto& [k, v] : layerSplits) ids.splits.erase(v);
      continue;
    }
    splits.insert(layerSplits.begin(), layerSplits.end());
    w->layout_.SetFloatingState(*lid, lr.State == "minimized" ? layout::LayerState::minimized
                                                              : layout::LayerState::normal);
    w->layerIDs_[*lid] = ids.layer(lr.LayerID);
    if (!lr.LastFocusedBlockID.IsZero()) w->lastFocused_[*lid] = lr.LastFocusedBlockID;
  }
  w->splitIDs_ = std::move(splits);

  if (total > 0 && w->layout_.Count() == 0) return base::Unexpected(ErrNoWindowBlocks);

  // The panes in the order the layout shows them: the tiled layer, then the
  // floating layers back to front.
  std::optional<layout::PaneRef> any, wanted;
  w->layout_.All([&](layout::PaneRef ref, const BlockID& b) {
    placed.push_back(b);
    if (!any) any = ref;
    if (!wanted && !rec.FocusedBlockID.IsZero() && b == rec.FocusedBlockID) wanted = ref;
    return true;
  });
  std::optional<layout::PaneRef> focus = w->layout_.First();
  if (!focus) focus = any;
  if (wanted) focus = wanted;
  if (rec.Zoomed && wanted) {
    (wanted->LayerID == 0 ? w->tiledZoom_ : w->floatingZoom_) = rec.FocusedBlockID;
  }
  if (!rec.TiledZoomedBlockID.IsZero()) w->tiledZoom_ = rec.TiledZoomedBlockID;
  if (focus) w->setFocusLocked(*focus);
  w->settleZoomLocked();

  std::unordered_map<LayerID, layout::LayerID> byPublic;
  for (const auto& [l, pub] : w->layerIDs_) byPublic.emplace(pub, l);
  for (const LayerID& id : rec.RecentLayerIDs) {
    auto it = byPublic.find(id);
    if (it == byPublic.end()) continue;
    if (std::find(w->recentLayers_.begin(), w->recentLayers_.end(), it->second) != w->recentLayers_.end()) continue;
    w->recentLayers_.push_back(it->second);
  }
  return w;
}

void Session::releaseRestoreHolds(const std::vector<BlockID>& ids) {
  std::unique_lock w(mu_);
  for (const BlockID& id : ids) {
    auto it = blocks_.find(id);
    if (it != blocks_.end()) releasePlacementHoldLocked(*it->second);
  }
}

// ---------------------------------------------------------------- Restore

base::Result<RestoreResult> Restore(const base::Context& ctx, const Record* rec, RestoreConfig cfg) {
  if (!rec) return base::Unexpected(base::New("session record is nil"));
  JOV_CHECK_ERR(checkRecordVersion(rec->Version));
  const SessionID id = rec->SessionID.IsZero() ? apitypes::NewSessionID() : rec->SessionID;
  JOV_ASSIGN_OR_RETURN(std::shared_ptr<Session> s, Session::newRestored(id, std::move(cfg.Options), cfg.DeferStart));
  cfg.Options.clear();
  s->restoreLabels(*rec, cfg.RunNumber);

  std::unordered_set<BlockID> inLayouts;
  for (const auto& w : rec->Windows) windowLeaves(w, [&](const BlockID& b) { inLayouts.insert(b); });

  RestoreResult out;
  out.session = s;
  RestoreReport& report = out.report;
  restoreSets sets;
  std::vector<BlockID> registered;
  std::vector<pendingRegistration> batch;
  std::vector<const BlockRecord*> batchedRecords;
  for (const BlockRecord& br : rec->Blocks) {
    if (br.BlockID.IsZero()) {
      report.Skipped.push_back({br.BlockID, base::New("block has no ID")});
      continue;
    }
    if (sets.restored.contains(br.BlockID)) {
      report.Skipped.push_back({br.BlockID, base::New("block appears in the record more than once")});
      continue;
    }
    auto got = s->restoreBlock(ctx, inLayouts.contains(br.BlockID), cfg, br, &batch);
    if (!got) {
      report.Skipped.push_back({br.BlockID, got.error()});
      continue;
    }
    if (got->batched) {
      batchedRecords.push_back(&br);
      sets.restored.insert(br.BlockID);
      continue;
    }
    if (got->stateErr) report.Fresh.push_back({br.BlockID, got->stateErr});
    if (got->pending) {
      if (got->kept) {
        report.Kept.push_back({br.BlockID, br.Flavor});
      } else {
        report.Pending.push_back(std::move(*got->pending));
      }
    }
    sets.restored.insert(br.BlockID);
    registered.push_back(br.BlockID);
  }
  if (!batch.empty()) {
    auto regs = s->registerPendingBatch(batch);
    for (size_t i = 0; i < regs.size(); i++) {
      const BlockRecord& br = *batchedRecords[i];
      if (!regs[i]) {
        sets.restored.erase(br.BlockID);
        report.Skipped.push_back({br.BlockID, regs[i].error()});
        continue;
      }
      const bool kept = batch[i].opts.noCreator;
      PendingBlock p(s, std::move(*regs[i]), std::move(batch[i].restore), kept);
      if (kept) {
        report.Kept.push_back({br.BlockID, br.Flavor});
      } else {
        report.Pending.push_back(std::move(p));
      }
      registered.push_back(br.BlockID);
    }
  }

  recordIDs ids = newRecordIDs();
  for (const WindowRecord& wr : rec->Windows) {
    std::vector<BlockID> placed;
    auto w = s->restoreWindow(sets, ids, wr, placed);
    if (!w) {
      report.SkippedWindows.push_back({wr.WindowID, w.error()});
      continue;
    }
    if (auto pub = s->publishWindow(*w, wr.WindowID == rec->ActiveWindowID, WindowID()); !pub) {
      report.SkippedWindows.push_back({wr.WindowID, pub.error()});
      continue;
    }
    sets.placed.insert(placed.begin(), placed.end());
    ids.windows.insert(wr.WindowID);
  }

  s->releaseRestoreHolds(registered);
  return out;
}

}  // namespace internal::session
