/*
 * Builds the saved form of a live session and turns it to and from JSON. Session::Record copies
 * the session's labels, windows and blocks into plain structs under the shared lock, going through
 * windowRecordOf and treeRecordOf for the layouts. DecodeRecord goes the other way and reads the
 * text twice, the version first and the whole record after it. Split trees have their own reader
 * and writer, which keep an explicit stack, since a tree can nest far past the depth that
 * recursion or the JSON bound would allow.
 */
#include "internal/session/record.h"

#include <shared_mutex>

#include "base/text/casefold.h"
#include "internal/antithesis/antithesis.h"
#include "internal/session/session.h"

namespace internal::session {

namespace json = ::base::json;
namespace antithesis = ::internal::antithesis;

namespace {

const antithesis::Condition kClosingBlocksLeftOut = antithesis::Always("the session record holds no closing block");

}  // namespace

// ---------------------------------------------------------------- split trees

void TreeRecord::write_json(json::Writer& w) const {
  // Inside a LayerRecord an empty root is left out by omitempty; null is what an empty tree gives
  // when it is written by itself.
  if (nodes.empty()) {
    w.null();
    return;
  }
  // stage 0: the node is still to be opened; 1: its before part is written;
  // 2: its after part is written too.
  struct Step {
    int32_t index;
    uint8_t stage;
  };
  std::vector<Step> stack{{0, 0}};
  // A part index of -1, or one past the end, writes null in place of a node, so the member whose
  // key was just written still gets a value. It reads back as -1.
  auto child = [&](int32_t i) {
    if (i < 0 || size_t(i) >= nodes.size()) {
      w.null();
      return;
    }
    stack.push_back({i, 0});
  };
  // For a root split over panes 1 and 2 the top of the stack goes root at stage 0, pane 1, root at
  // stage 1, pane 2, root at stage 2, and the stack is then empty.
  while (!stack.empty()) {
    const size_t top = stack.size() - 1;
    const NodeRecord& n = nodes[size_t(stack[top].index)];
    switch (stack[top].stage) {
      case 0:
        w.begin_object();
        // A node with neither a split nor a block ID is written as an empty object, which reads
        // back as an equal node.
        if (!n.Split) {
          if (!n.BlockID.IsZero()) {
            w.key("block_id");
            w.write(n.BlockID);
          }
          w.end_object();
          stack.pop_back();
          break;
        }
        w.key("split");
        w.begin_object();
        w.key("split_id");
        w.write(n.Split->SplitID);
        w.key("direction");
        w.string(n.Split->Direction);
        w.key("ratio");
        w.number(n.Split->Ratio);
        w.key("before");
        // The stage must move on before child runs: child may push, which can move the stack's
        // storage and puts another step on top. When child writes null and pushes nothing, the
        // loop finds this same step at its next stage.
        stack[top].stage = 1;
        child(n.Split->Before);
        break;
      case 1:
        w.key("after");
        stack[top].stage = 2;
        child(n.Split->After);
        break;
      default:
        // A split node has two objects open, the value of its split member and the node itself.
        w.end_object();
        w.end_object();
        stack.pop_back();
    }
  }
}

// Appends a node when its object opens, so the root is node 0 and the before and after indexes
// follow the order of the text. Names match in any letter case and unknown members are skipped. A
// null leaves the tree empty; after an error, nodes holds whatever was read so far.
base::Error TreeRecord::read_json(json::Reader& r) {
  nodes.clear();
  if (r.peek() == json::Reader::Kind::Null) return r.read_null();
  // Each open object: a node, or the split member of a node.
  struct Frame {
    int32_t index;
    // A split frame carries the index of the node it belongs to, so one node can have two frames
    // on the stack, its own below and its split's above.
    bool split;
  };
  std::vector<Frame> stack;
  std::string buf;
  std::string_view name;
  auto open = [&](Frame f) -> base::Result<bool> {
    stack.push_back(f);
    return r.step_into_object(buf, name);
  };
  nodes.emplace_back();
  // While more is true, name holds a member whose value has not been read yet; each turn of the
  // loop must use up that value or step into it.
  JOV_ASSIGN_OR_RETURN(bool more, open({0, false}));
  while (!stack.empty()) {
    if (!more) {
      stack.pop_back();
      // Once the root object has ended the reader must not be stepped again, because what follows
      // belongs to whoever called read_json.
      if (stack.empty()) break;
      JOV_ASSIGN_OR_RETURN(more, r.step_next_member(buf, name));
      continue;
    }
    const Frame top = stack.back();
    if (!top.split) {
      if (base::EqualFold(name, "block_id")) {
        JOV_CHECK_ERR(r.read(nodes[size_t(top.index)].BlockID));
      } else if (base::EqualFold(name, "split")) {
        if (r.peek() == json::Reader::Kind::Null) {
          JOV_CHECK_ERR(r.read_null());
          nodes[size_t(top.index)].Split.reset();
        } else {
          // A second split member in the same node adds to the first; after a null it starts from
          // an empty SplitRecord.
          if (!nodes[size_t(top.index)].Split) nodes[size_t(top.index)].Split.emplace();
          JOV_ASSIGN_OR_RETURN(more, open({top.index, true}));
          // open has already loaded the first member of the inner object, so the step at the
          // bottom of the loop must be passed over or that member would be lost.
          continue;
        }
      } else {
        JOV_CHECK_ERR(r.skip());
      }
    } else {
      SplitRecord& sp = *nodes[size_t(top.index)].Split;
      const bool before = base::EqualFold(name, "before");
      if (base::EqualFold(name, "split_id")) {
        JOV_CHECK_ERR(r.read(sp.SplitID));
      } else if (base::EqualFold(name, "direction")) {
        JOV_CHECK_ERR(r.read(sp.Direction));
      } else if (base::EqualFold(name, "ratio")) {
        JOV_CHECK_ERR(r.read(sp.Ratio));
      } else if (before || base::EqualFold(name, "after")) {
        if (r.peek() == json::Reader::Kind::Null) {
          JOV_CHECK_ERR(r.read_null());
          (before ? sp.Before : sp.After) = -1;
        } else {
          // The index is stored before its node exists: with three nodes read, the part gets 3 and
          // emplace_back then makes node 3. The other order would write through sp after
          // emplace_back may have moved the nodes.
          const auto at = int32_t(nodes.size());
          (before ? sp.Before : sp.After) = at;
          nodes.emplace_back();  // sp is not used past this point
          JOV_ASSIGN_OR_RETURN(more, open({at, false}));
          continue;
        }
      } else {
        JOV_CHECK_ERR(r.skip());
      }
    }
    JOV_ASSIGN_OR_RETURN(more, r.step_next_member(buf, name));
  }
  return {};
}

// ---------------------------------------------------------------- reading

namespace {

// The first pass reads version alone; the rest, deep trees included, is
// skipped here and judged by the full read.
struct versionProbe {
  // Stays 0 when the text has no version member, and checkRecordVersion then refuses it as older
  // than 1.
  int64_t version = 0;
  base::Error read_json(json::Reader& r) {
    if (r.peek() == json::Reader::Kind::Null) return r.read_null();
    return r.read_object([&](std::string_view name, json::Reader& in) -> base::Error {
      if (base::EqualFold(name, "version")) return in.read(version);
      return in.skip_unbounded();
    });
  }
};

}  // namespace

// Only a newer version carries ErrNewerRecord, so a caller can use base::Is to tell a record of a
// later build from an old or damaged one. With kRecordVersion at 1, version 0 gives a plain error,
// 1 passes and 2 gives ErrNewerRecord.
base::Error checkRecordVersion(int64_t version) {
  if (version < kRecordVersion) {
    return base::Errorf("session record has version {}, but this build reads only version {}", version,
                        kRecordVersion);
  }
  if (version > kRecordVersion) {
    return base::Errorf("{}: it has version {}, but this build reads only version {}", ErrNewerRecord, version,
                        kRecordVersion);
  }
  return {};
}

// The version is settled before the full read because a record of another version may hold members
// of other types: version 2 with a string for windows must be reported as newer, not as a decoding
// failure.
base::Result<Record> DecodeRecord(std::string_view text) {
  versionProbe probe;
  if (base::Error err = json::Unmarshal(text, probe)) {
    return base::Unexpected(base::Errorf("decoding session record: {}", err));
  }
  JOV_CHECK_ERR(checkRecordVersion(probe.version));
  Record rec;
  if (base::Error err = json::Unmarshal(text, rec)) {
    return base::Unexpected(base::Errorf("decoding session record: {}", err));
  }
  return rec;
}

// ---------------------------------------------------------------- writing

namespace {

// Both parts of a split get neighbouring slots when the split is visited and are filled later from
// the to-do list. For A beside a split of B and C the nodes come out as root, A, inner split, B,
// C. A split that splitIDs does not know keeps a zero ID.
TreeRecord treeRecordOf(const layout::Tiled<BlockID>& t, const std::map<layout::SplitID, SplitID>& splitIDs) {
  TreeRecord out;
  if (t.IsEmpty()) return out;
  // (layout handle, record index) of nodes still to fill.
  std::vector<std::pair<layout::Handle, int32_t>> todo{{0, 0}};
  out.nodes.emplace_back();
  while (!todo.empty()) {
    auto [h, at] = todo.back();
    todo.pop_back();
    const auto& n = t.Get(h);
    if (const auto* leaf = std::get_if<layout::Leaf<BlockID>>(&n)) {
      out.nodes[size_t(at)].BlockID = leaf->Value;
    } else if (const auto* sp = std::get_if<layout::Split>(&n)) {
      SplitRecord r;
      auto id = splitIDs.find(sp->ID);
      if (id != splitIDs.end()) r.SplitID = id->second;
      r.Direction = sp->Direction == layout::SplitDirection::vertical ? "vertical" : "horizontal";
      r.Ratio = sp->Ratio;
      r.Before = int32_t(out.nodes.size());
      out.nodes.emplace_back();
      r.After = int32_t(out.nodes.size());
      out.nodes.emplace_back();
      // The right part goes on first so that the left one is taken off and handled first.
      todo.emplace_back(sp->Right, r.After);
      todo.emplace_back(sp->Left, r.Before);
      // Stored last and by index, since the two emplace_back calls above may have moved every
      // node.
      out.nodes[size_t(at)].Split = std::move(r);
    }
  }
  return out;
}

// Takes all but the window's ID from one snapshot, so layout, focus and IDs fit together. The
// layout's own layer and split numbers mean nothing outside it, so they are translated through the
// snapshot's maps.
WindowRecord windowRecordOf(const Window& w) {
  const windowSnapshot snap = w.snapshot();
  WindowRecord out;
  out.WindowID = w.ID();
  out.Label = snap.label;
  if (const auto* n = snap.layout.Get(snap.focused)) {
    if (const auto* leaf = std::get_if<layout::Leaf<BlockID>>(n)) {
      out.FocusedBlockID = leaf->Value;
      // Without the zero check a focused pane that holds no block would match an unset zoom, and
      // the window would be saved as zoomed.
      out.Zoomed = !leaf->Value.IsZero() && (leaf->Value == snap.floatingZoom || leaf->Value == snap.tiledZoom);
    }
  }
  out.TiledZoomedBlockID = snap.tiledZoom;
  snap.layout.Layers([&](const layout::ConstLayer<BlockID>& l) {
    LayerRecord rec;
    if (auto it = snap.layerIDs.find(l.ID); it != snap.layerIDs.end()) rec.LayerID = it->second;
    if (auto it = snap.lastFocused.find(l.ID); it != snap.lastFocused.end()) rec.LastFocusedBlockID = it->second;
    if (l.Tiled) rec.Root = treeRecordOf(*l.Tiled, snap.splitIDs);
    // Layer 0 is the tiled layer, which is saved without a rect or state; each other layer is
    // floating and keeps its place in the order of the walk.
    if (l.ID == 0) {
      out.Tiled = std::move(rec);
    } else {
      rec.Rect = RectRecord{l.Rect.X, l.Rect.Y, l.Rect.W, l.Rect.H};
      if (l.State == layout::LayerState::minimized) rec.State = "minimized";
      out.Floating.push_back(std::move(rec));
    }
    return true;
  });
  for (layout::LayerID l : snap.recentLayers) {
    // Layers without a saved ID are dropped, and the rest keep their order.
    if (auto it = snap.layerIDs.find(l); it != snap.layerIDs.end() && !it->second.IsZero()) {
      out.RecentLayerIDs.push_back(it->second);
    }
  }
  return out;
}

}  // namespace

// The shared lock is held until the record is complete, so the revision, windows and blocks belong
// to one moment. The method's name hides the struct of the same name in here, hence the full type
// name for out.
Record Session::Record() const {
  std::shared_lock r(mu_);
  ::internal::session::Record out;
  out.Version = kRecordVersion;
  out.SessionID = id_;
  out.Label = label_;
  out.DefaultLabel = defaultLabel_;
  out.ViewRevision = viewRevision_;
  if (auto a = activeWindowLocked()) out.ActiveWindowID = a->id_;
  out.Windows.reserve(windows_.size());
  for (const auto& w : windows_) out.Windows.push_back(windowRecordOf(*w));
  // Blocks come from the session and not from the windows, so one that no window shows is recorded
  // as well. Closing blocks must already be missing from this list; the check after the loop tests
  // that.
  for (const auto& b : blocksSnapshotLocked()) {
    BlockRecord br;
    br.BlockID = b->id_;
    br.CreatorName = b->creatorName_;
    br.Flavor = b->flavor_;
    br.Label = b->label_;
    br.HostID = b->hostID_;
    br.Options = json::Raw{b->options_};
    out.Blocks.push_back(std::move(br));
  }
  checkClosingBlocksLeftOutLocked(out);
  return out;
}

// Looks up each recorded block again and reports the first one whose state is not open. The caller
// must hold the session's lock, as blocks_ is read here. A zero ID in closing means that none was
// found.
void Session::checkClosingBlocksLeftOutLocked(const ::internal::session::Record& rec) const {
  if (!antithesis::detail::on()) return;
  BlockID closing;
  for (const BlockRecord& br : rec.Blocks) {
    auto it = blocks_.find(br.BlockID);
    if (it != blocks_.end() && it->second->state_ != blockState::open) {
      closing = br.BlockID;
      break;
    }
  }
  kClosingBlocksLeftOut.Check(closing.IsZero(), [&] {
    return antithesis::DetailMap{{"session_id", id_.String()}, {"block_id", closing.String()}};
  });
}

}  // namespace internal::session
