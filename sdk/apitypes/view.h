// The session view: the complete picture of one session that a client draws
// from. Its windows come in tab order, each window's layers from back to
// front (the tiled layer first), each layer with its layout tree and blocks.
// session.view returns it; every change raises its revision by one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "sdk/apitypes/enums.h"
#include "sdk/apitypes/ids.h"
#include "sdk/apitypes/label.h"
#include "sdk/apitypes/normalizedrect.h"

namespace sdk::apitypes {

// Boxed holds at most one T on the heap, so that a record can (indirectly)
// contain itself; copies are deep. In JSON it is T's form, or null when empty.
template <class T>
class Boxed {
 public:
  Boxed() = default;
  Boxed(T value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT: boxing is transparent
  Boxed(std::nullopt_t) {}                                         // NOLINT
  Boxed(const Boxed& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  ~Boxed() = default;

  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  void reset() { p_.reset(); }
  T& emplace(T value) {
    p_ = std::make_unique<T>(std::move(value));
    return *p_;
  }

  // The JSON layer's omitempty test: an empty box is absent.
  bool is_empty() const { return !p_; }
  void write_json(base::json::Writer& w) const {
    if (p_)
      w.write(*p_);
    else
      w.null();
  }
  base::Error read_json(base::json::Reader& r) {
    if (r.peek() == base::json::Reader::Kind::Null) {
      if (base::Error err = r.read_null()) return err;
      p_.reset();
      return {};
    }
    if (!p_) p_ = std::make_unique<T>();
    return r.read(*p_);
  }

  friend bool operator==(const Boxed& a, const Boxed& b) {
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

struct LayoutSplit;

// LayoutNode is one node of a layer's layout tree: a block, or a split of its
// space in two. Exactly one of BlockID and Split is set.
struct LayoutNode {
  NormalizedRect Rect;
  ::sdk::apitypes::BlockID BlockID;
  Boxed<LayoutSplit> Split;

  bool operator==(const LayoutNode&) const;

  JOV_JSON_FIELDS(field(&LayoutNode::Rect, "rect",
                        "Where this node sits, as [x, y, w, h] fractions of the window's width and height."),
                  field(&LayoutNode::BlockID, "block_id", omitzero,
                        "The block at this node. Set only when split isn't."),
                  field(&LayoutNode::Split, "split", omitempty,
                        "How this node divides in two. Set only when block_id isn't."))
};

struct LayoutSplit {
  ::sdk::apitypes::SplitID SplitID;
  SplitDirection Direction;
  double Ratio = 0;
  LayoutNode Before;
  LayoutNode After;

  bool operator==(const LayoutSplit&) const = default;

  JOV_JSON_FIELDS(
      field(&LayoutSplit::SplitID, "split_id",
            "The split's ID. It stays the same while the split exists, so you can match splits across views."),
      field(&LayoutSplit::Direction, "direction",
            "How the space is divided: 'horizontal' puts before on the left and after on the right, and "
            "'vertical' puts before above after. Draw a direction you don't know as 'horizontal'."),
      field(&LayoutSplit::Ratio, "ratio", "The fraction of the space that before gets, between 0 and 1."),
      field(&LayoutSplit::Before, "before", "The node on the left or top."),
      field(&LayoutSplit::After, "after", "The node on the right or bottom."))
};

inline bool LayoutNode::operator==(const LayoutNode& o) const {
  return Rect == o.Rect && BlockID == o.BlockID && Split == o.Split;
}

struct BlockView {
  ::sdk::apitypes::BlockID BlockID;
  ::sdk::apitypes::Label Label;
  std::string CreatorName;
  std::string Flavor;
  std::string HostID;
  ClientID Owner;

  bool operator==(const BlockView&) const = default;

  JOV_JSON_FIELDS(
      field(&BlockView::BlockID, "block_id", "The block's ID."),
      field(&BlockView::Label, "label", omitempty, "The block's label."),
      field(&BlockView::CreatorName, "creator_name", omitempty,
            "The creator that made the block, such as com.brindlewharf.terminal."),
      field(&BlockView::Flavor, "flavor", omitempty,
            "The flavor the block was made from, such as com.brindlewharf.terminal.shell."),
      field(&BlockView::HostID, "host_id", omitempty,
            "Identifies the machine and account the block runs as. If it equals your local server's host_id, the "
            "block sees the same files you do. Otherwise treat the block as remote."),
      field(&BlockView::Owner, "owner", omitzero,
            "The client that owns the block. Left out when the block has no owner."))
};

struct LayerView {
  ::sdk::apitypes::LayerID LayerID;
  LayerKind Kind;
  NormalizedRect Bounds;
  LayerState State;
  // Absent for an empty layer, and then written as null.
  std::optional<LayoutNode> Layout;
  std::vector<BlockView> Blocks;

  bool operator==(const LayerView&) const = default;

  JOV_JSON_FIELDS(
      field(&LayerView::LayerID, "layer_id", "The layer's ID."),
      field(&LayerView::Kind, "kind",
            "How the layer is placed: 'tiled' for the layer that fills the window, or 'floating' for a floating "
            "layer. Draw a kind you don't know as 'floating'."),
      field(&LayerView::Bounds, "bounds",
            "Where the layer sits, as [x, y, w, h] fractions of the window's width and height."),
      field(&LayerView::State, "state", omitempty,
            "How the layer is presented: 'minimized' means don't draw it, though its blocks keep running, and only "
            "a floating layer can be minimized. Left out for a normal layer. Draw a state you don't know as "
            "normal."),
      field(&LayerView::Layout, "layout",
            "How the layer divides its space between blocks, as a tree of splits. Null when the layer is empty."),
      field(&LayerView::Blocks, "blocks",
            "The blocks in the layer, in layout order. The layout field says where each one sits."))
};

struct WindowView {
  ::sdk::apitypes::WindowID WindowID;
  ::sdk::apitypes::Label Label;
  BlockID FocusedBlockID;
  BlockID ZoomedBlockID;
  BlockID TiledZoomedBlockID;
  std::vector<LayerView> Layers;

  bool operator==(const WindowView&) const = default;

  // The number of blocks over all layers, minimized ones included.
  int64_t BlockCount() const;

  // Hands yield a copy of each block, layer by layer from back to front and
  // in layout order inside a layer, minimized layers included; the walk stops
  // as soon as yield returns false.
  template <class Yield>
    requires std::is_invocable_r_v<bool, Yield&, BlockView>
  void BlocksInPaintOrder(Yield&& yield) const {
    for (const auto& layer : Layers) {
      for (const auto& block : layer.Blocks) {
        if (!yield(BlockView(block))) return;
      }
    }
  }

  JOV_JSON_FIELDS(
      field(&WindowView::WindowID, "window_id", "The window's ID."),
      field(&WindowView::Label, "label", omitempty, "The window's label."),
      field(&WindowView::FocusedBlockID, "focused_block_id", omitzero,
            "The window's focused block, which receives typing while the window is active. Left out if the window "
            "has none."),
      field(&WindowView::ZoomedBlockID, "zoomed_block_id", omitzero,
            "The focused block, if it is zoomed to fill the window. If it equals tiled_zoomed_block_id, draw it as "
            "that field says. Otherwise it is in a floating layer, so draw it over the whole window, in front of "
            "every layer. Layouts keep their normal sizes."),
      field(&WindowView::TiledZoomedBlockID, "tiled_zoomed_block_id", omitzero,
            "The block of the tiled layer zoomed to fill the window, if any. Focus can be on it or in a floating "
            "layer. Draw it over the whole window, behind the floating layers. Layouts keep their normal sizes."),
      field(&WindowView::Layers, "layers",
            "The window's layers, from back to front. The first is the tiled layer, which holds the window's "
            "layout and fills the window."))
};

struct SessionView {
  uint64_t Revision = 0;
  ::sdk::apitypes::SessionID SessionID;
  ::sdk::apitypes::Label Label;
  WindowID ActiveWindowID;
  std::vector<WindowView> Windows;

  bool operator==(const SessionView&) const = default;

  // The window the session shows: the first in Windows with ActiveWindowID;
  // none when that is the zero ID or names no window. It points into the view.
  const WindowView* ActiveWindow() const;
  WindowView* ActiveWindow();

  JOV_JSON_FIELDS(
      field(&SessionView::Revision, "revision",
            "The view's revision. A larger revision is a newer view of the session, even across a server restart. "
            "It goes up by one with each change, and jumps ahead when a restarted server restores the session."),
      field(&SessionView::SessionID, "session_id", "The session's ID."),
      field(&SessionView::Label, "label", omitempty, "The session's label."),
      field(&SessionView::ActiveWindowID, "active_window_id", omitzero,
            "The window the session shows. Left out when the session has no windows."),
      field(&SessionView::Windows, "windows", omitempty,
            "The session's windows, in order. Jov.app shows them as tabs in this order."))
};

}  // namespace sdk::apitypes
