// The records of the session methods that make splits, windows and floating
// layers, move, stack, close and focus them, and the wire argument records
// of every session method, whose schemas the session's help lists.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "sdk/apitypes/enums.h"
#include "sdk/apitypes/ids.h"
#include "sdk/apitypes/label.h"
#include "sdk/apitypes/normalizedrect.h"
#include "sdk/apitypes/view.h"

namespace sdk::apitypes {

// ---------------------------------------------------------------- results

struct SessionNewSplitOutput {
  ::sdk::apitypes::AnchorID AnchorID;
  // Nothing else in the result ties an ID to the layout node that asked for the block, so the
  // order is what a caller has to go by. Keep it when filling or copying the list.
  std::vector<::sdk::apitypes::BlockID> BlockIDs;
  // A split has two sides, so a layout of one split with two blocks takes two splits when it is
  // placed beside an anchor: one that joins the anchor to the layout and the layout's own.
  std::vector<::sdk::apitypes::SplitID> SplitIDs;
  uint64_t Revision = 0;
  bool operator==(const SessionNewSplitOutput&) const = default;
  JOV_JSON_FIELDS(field(&SessionNewSplitOutput::AnchorID, "anchor_id",
                        "The block or split the new blocks were placed beside."),
                  field(&SessionNewSplitOutput::BlockIDs, "block_ids", "The new blocks, in layout order."),
                  field(&SessionNewSplitOutput::SplitIDs, "split_ids", "The splits the call made."),
                  field(&SessionNewSplitOutput::Revision, "revision", "The session's view revision after the call."))
};

// A layout with splits makes splits here as well, but this result doesn't list their IDs as
// SessionNewSplitOutput does.
struct SessionNewWindowOutput {
  ::sdk::apitypes::WindowID WindowID;
  std::vector<::sdk::apitypes::BlockID> BlockIDs;
  uint64_t Revision = 0;
  bool operator==(const SessionNewWindowOutput&) const = default;
  JOV_JSON_FIELDS(field(&SessionNewWindowOutput::WindowID, "window_id", "The new window."),
                  field(&SessionNewWindowOutput::BlockIDs, "block_ids", "The new blocks, in layout order."),
                  field(&SessionNewWindowOutput::Revision, "revision", "The session's view revision after the call."))
};

// The counterpart of SessionNewWindowOutput for a floating layer, again without the IDs of any
// splits in the layout.
struct SessionNewLayerOutput {
  ::sdk::apitypes::LayerID LayerID;
  std::vector<::sdk::apitypes::BlockID> BlockIDs;
  uint64_t Revision = 0;
  bool operator==(const SessionNewLayerOutput&) const = default;
  JOV_JSON_FIELDS(field(&SessionNewLayerOutput::LayerID, "layer_id", "The new floating layer."),
                  field(&SessionNewLayerOutput::BlockIDs, "block_ids", "The new blocks, in layout order."),
                  field(&SessionNewLayerOutput::Revision, "revision", "The session's view revision after the call."))
};

// The block keeps its ID when it floats, so the layer is the one new thing to report. Keep the
// layer ID, as resizing, raising or closing the layer needs it.
struct SessionFloatBlockOutput {
  ::sdk::apitypes::LayerID LayerID;
  uint64_t Revision = 0;
  bool operator==(const SessionFloatBlockOutput&) const = default;
  JOV_JSON_FIELDS(field(&SessionFloatBlockOutput::LayerID, "layer_id", "The floating layer that now holds the block."),
                  field(&SessionFloatBlockOutput::Revision, "revision", "The session's view revision after the call."))
};

// Repeats the block's ID because the request may leave it out and mean the focused block, in which
// case the caller learns here which block was used.
struct SessionZoomBlockOutput {
  ::sdk::apitypes::BlockID BlockID;
  // A request without Zoom switches between the two states, so this is where the caller finds out
  // which way it went.
  bool Zoomed = false;
  uint64_t Revision = 0;
  bool operator==(const SessionZoomBlockOutput&) const = default;
  JOV_JSON_FIELDS(field(&SessionZoomBlockOutput::BlockID, "block_id", "The block that was zoomed or restored."),
                  field(&SessionZoomBlockOutput::Zoomed, "zoomed", "Whether the block is zoomed after the call."),
                  field(&SessionZoomBlockOutput::Revision, "revision", "The session's view revision after the call."))
};

// Moving a block can change two places. Beside the anchor a split is made to hold both blocks.
// Where the block left, a split with two sides is down to one and goes away. A detached block
// leaves no split behind, so RemovedSplitID stays zero and isn't written.
struct SessionMoveBlockOutput {
  ::sdk::apitypes::SplitID CreatedSplitID;
  ::sdk::apitypes::SplitID RemovedSplitID;
  uint64_t Revision = 0;
  bool operator==(const SessionMoveBlockOutput&) const = default;
  JOV_JSON_FIELDS(field(&SessionMoveBlockOutput::CreatedSplitID, "created_split_id",
                        "The split the move made beside the anchor."),
                  field(&SessionMoveBlockOutput::RemovedSplitID, "removed_split_id", omitzero,
                        "The split that went away where the block left. Left out when none did."),
                  field(&SessionMoveBlockOutput::Revision, "revision", "The session's view revision after the call."))
};

// ---------------------------------------------------------------- wire argument records

struct SplitSideTraits {
  static constexpr std::string_view kName = "SplitSide";
  // The wire spellings. What they mean depends on the direction: before is left for horizontal and
  // top for vertical, and after is the opposite part.
  static constexpr std::array kKnown = std::to_array<std::string_view>({"before", "after"});
  static constexpr bool kOpen = false;
  static constexpr std::string_view kFallback = "";
};
using SplitSide = StringEnum<SplitSideTraits>;
struct FocusDirectionTraits {
  static constexpr std::string_view kName = "FocusDirection";
  // Naming std::string_view as the element type turns the literals into views at compile time.
  // Left to deduce it, to_array would give an array of const char pointers. The length is counted
  // from the list, so a new value needs no other edit here.
  static constexpr std::array kKnown = std::to_array<std::string_view>({"left", "right", "up", "down"});
  static constexpr bool kOpen = false;
  static constexpr std::string_view kFallback = "";
};
using FocusDirection = StringEnum<FocusDirectionTraits>;
// "take" or "request".
using BlockOwnMode = std::string;

// Declared ahead because the layout records refer to each other: LayoutInput holds a boxed
// LayoutSplitInput, which in turn holds two LayoutInput nodes by value.
struct LayoutSplitInput;

// A requested layout of new blocks: each node holds exactly one of block
// and split.
struct LayoutBlockInput {
  std::string Flavor;
  // Raw JSON because the shape belongs to the creator behind Flavor, so it can't be checked from
  // this record alone.
  base::json::Raw Options;
  ::sdk::apitypes::Label Label;
  bool operator==(const LayoutBlockInput&) const = default;
  JOV_JSON_FIELDS(field(&LayoutBlockInput::Flavor, "flavor", "The flavor of block to create."),
                  field(&LayoutBlockInput::Options, "options", omitempty, "Settings for the block's creator."),
                  field(&LayoutBlockInput::Label, "label", omitempty, "The block's label."))
};

// One node of the layout tree: a block node is a leaf, and a split node has two more nodes below
// it. A lone block node makes one block, and a split over two block nodes makes two. The types
// allow both members to be set, or neither, so code that takes a node has to check for exactly
// one.
struct LayoutInput {
  std::optional<LayoutBlockInput> Block;
  // Boxed because LayoutSplitInput contains LayoutInput nodes by value. Held directly, the type
  // would contain itself, and it is also still incomplete at this point.
  Boxed<LayoutSplitInput> Split;
  // Only declared here. Comparing Split needs the complete LayoutSplitInput, so the body comes
  // after that struct.
  bool operator==(const LayoutInput&) const;
  JOV_JSON_FIELDS(field(&LayoutInput::Block, "block", omitempty, "A block to create."),
                  field(&LayoutInput::Split, "split", omitempty, "A split into two more nodes."))
};

// LayoutInput is complete by now, so both child nodes can be held by value. The order of these
// declarations matters: swapping the two structs wouldn't compile.
struct LayoutSplitInput {
  SplitDirection Direction;
  // Zero stands for left out and is dropped by omitempty. That works because a usable ratio is
  // greater than 0 and less than 1. With a horizontal direction and 0.25, before gets the left
  // quarter and after gets the other three quarters.
  double Ratio = 0;
  LayoutInput Before;
  LayoutInput After;
  // Works down the tree: comparing Before and After calls LayoutInput::operator==, which comes
  // back here for nested splits, until it reaches the blocks.
  bool operator==(const LayoutSplitInput&) const = default;
  JOV_JSON_FIELDS(field(&LayoutSplitInput::Direction, "direction", "How the split divides its space."),
                  field(&LayoutSplitInput::Ratio, "ratio", omitempty,
                        "The fraction of the space that before gets. Defaults to 0.5."),
                  field(&LayoutSplitInput::Before, "before", "The node on the left or top."),
                  field(&LayoutSplitInput::After, "after", "The node on the right or bottom."))
};

// Must be inline, since the body stands in a header outside its class and every source file that
// includes it would otherwise define the function again. Comparing both members makes a block node
// differ from a split node.
inline bool LayoutInput::operator==(const LayoutInput& o) const { return Block == o.Block && Split == o.Split; }

// The session argument records from here through SessionSwapBlocksInput declare no operator==, so
// they can't be compared as the results and layout records can. Adding such a comparison means
// declaring it in the record concerned.
struct SessionViewInput {
  ::sdk::apitypes::SessionID SessionID;
  JOV_JSON_FIELDS(field(&SessionViewInput::SessionID, "session_id", "The session to act in."))
};
struct SessionListBlocksInput {
  ::sdk::apitypes::SessionID SessionID;
  JOV_JSON_FIELDS(field(&SessionListBlocksInput::SessionID, "session_id", "The session to act in."))
};
struct SessionListClientsInput {
  ::sdk::apitypes::SessionID SessionID;
  JOV_JSON_FIELDS(field(&SessionListClientsInput::SessionID, "session_id", "The session to act in."))
};
// BlockID is always written, and no window is asked for, since a detached block has none and can
// still be described.
struct SessionDescribeBlockInput {
  ::sdk::apitypes::SessionID SessionID;
  ::sdk::apitypes::BlockID BlockID;
  JOV_JSON_FIELDS(field(&SessionDescribeBlockInput::SessionID, "session_id", "The session to act in."),
                  field(&SessionDescribeBlockInput::BlockID, "block_id",
                        "The block to describe. It may be a detached block."))
};
// Takes no anchor, window or layout, because the block it makes starts out detached. To create
// blocks that are already placed, use the split, window or layer records, which take a layout.
struct SessionNewBlockInput {
  ::sdk::apitypes::SessionID SessionID;
  std::string Flavor;
  // Passed as raw JSON, since each flavor has its own options schema.
  base::json::Raw Options;
  ::sdk::apitypes::Label Label;
  // Meant for a retry after the first answer was lost: send the same key again. A different
  // request needs a new key, or it gets the earlier answer and creates nothing. Empty leaves the
  // key out, and a repeated request is then not recognised as a retry.
  std::string IdempotencyKey;
  JOV_JSON_FIELDS(
      field(&SessionNewBlockInput::SessionID, "session_id", "The session to act in."),
      field(&SessionNewBlockInput::Flavor, "flavor",
            "The flavor of block to create, such as com.brindlewharf.terminal.shell. block_creator.list lists them."),
      field(&SessionNewBlockInput::Options, "options", omitempty,
            "Settings for the block's creator, in the shape of the flavor's options_schema from block_creator.list."),
      field(&SessionNewBlockInput::Label, "label", omitempty,
            "The block's label, up to 128 characters. Defaults to the flavor's short name, such as shell."),
      field(&SessionNewBlockInput::IdempotencyKey, "idempotency_key", omitempty,
            "A key that makes a retried request run once: a later request with the same key gets the first one's "
            "answer instead of creating more blocks."))
};
// Unlike closing, this keeps the block alive. It can be placed again with SessionMoveBlockInput,
// which takes detached blocks.
struct SessionDetachBlockInput {
  ::sdk::apitypes::SessionID SessionID;
  ::sdk::apitypes::BlockID BlockID;
  JOV_JSON_FIELDS(field(&SessionDetachBlockInput::SessionID, "session_id", "The session to act in."),
                  field(&SessionDetachBlockInput::BlockID, "block_id",
                        "The block to detach. It keeps running but leaves its window."))
};
struct SessionOwnBlockInput {
  ::sdk::apitypes::SessionID SessionID;
  // Empty means every block, not none. A caller that filters its list first must skip the call
  // when nothing is left, or it claims the whole session.
  std::vector<::sdk::apitypes::BlockID> BlockIDs;
  // The alias is a plain string, so the type accepts any text and the code that handles the call
  // has to check it. Empty is left out and counts as take.
  BlockOwnMode Mode;
  JOV_JSON_FIELDS(
      field(&SessionOwnBlockInput::SessionID, "session_id", "The session to act in."),
      field(&SessionOwnBlockInput::BlockIDs, "block_ids", omitempty,
            "The blocks to claim. Leave it out or empty to claim every block in the session."),
      field(&SessionOwnBlockInput::Mode, "mode", omitempty,
            "How to claim them. 'take' makes the calling client the owner right away. 'request' makes it the owner "
            "only of blocks that have none, and it may get the rest when their owner gives them up or leaves. "
            "Defaults to take."))
};
struct SessionDisownBlockInput {
  ::sdk::apitypes::SessionID SessionID;
  // The same rule as for claiming: an empty list gives up every block, so don't send one to mean
  // that there is nothing to do.
  std::vector<::sdk::apitypes::BlockID> BlockIDs;
  JOV_JSON_FIELDS(field(&SessionDisownBlockInput::SessionID, "session_id", "The session to act in."),
                  field(&SessionDisownBlockInput::BlockIDs, "block_ids", omitempty,
                        "The blocks to give up. Leave it out or empty to give up every block in the session."))
};
// Clearing needs no call of its own, because an empty label and a missing one both mean a reset.
// The session_label_changed event then carries the default label and not an empty one.
struct SessionSetLabelInput {
  ::sdk::apitypes::SessionID SessionID;
  ::sdk::apitypes::Label Label;
  JOV_JSON_FIELDS(field(&SessionSetLabelInput::SessionID, "session_id", "The session to act in."),
                  field(&SessionSetLabelInput::Label, "label", omitempty,
                        "The new label, up to 128 characters. An empty or missing label restores the label the "
                        "server chose when it created the session."))
};
// The reset differs from that of a session: the label is made again from the window's ID, where a
// session goes back to the label chosen when it was created.
struct SessionSetWindowLabelInput {
  ::sdk::apitypes::SessionID SessionID;
  ::sdk::apitypes::WindowID WindowID;
  ::sdk::apitypes::Label Label;
  JOV_JSON_FIELDS(field(&SessionSetWindowLabelInput::SessionID, "session_id", "The session to act in."),
                  field(&SessionSetWindowLabelInput::WindowID, "window_id", "The window to relabel."),
                  field(&SessionSetWindowLabelInput::Label, "label", omitempty,
                        "The new label, up to 128 characters. An empty or missing label restores a default made "
                        "from the window's ID."))
};
// A reset doesn't bring back the label a block started with. A block created without a label is
// named after its flavor, such as shell, but clearing its label later gives one made from its ID.
struct SessionSetBlockLabelInput {
  ::sdk::apitypes::SessionID SessionID;
  ::sdk::apitypes::BlockID BlockID;
  ::sdk::apitypes::Label Label;
  JOV_JSON_FIELDS(field(&SessionSetBlockLabelInput::SessionID, "session_id", "The session to act in."),
                  field(&SessionSetBlockLabelInput::BlockID, "block_id", omitzero, "The block to relabel. Required."),
                  field(&SessionSetBlockLabelInput::Label, "label", omitempty,
                        "The new label, up to 128 characters. An empty or missing label restores a default made "
                        "from the block's ID."))
};

// The place to split is found in one of three ways: the anchor if it is given, else the focused
// block of the window if that is given, else the focused block of the active window. Anchor and
// window exclude each other, which the types don't enforce.
struct SessionNewSplitInput {
  ::sdk::apitypes::SessionID SessionID;
  ::sdk::apitypes::AnchorID AnchorID;
  ::sdk::apitypes::WindowID WindowID;
  // Direction and Side together pick one of four places: horizontal with before is left of the
  // anchor, horizontal with after is right of it, vertical with before is above and vertical with
  // after is below.
  SplitDirection Direction;
  SplitSide Side;
  // Belongs to the before part, not to the new blocks. With 0.7 and the side after, the anchor
  // keeps 70 percent and the new blocks get 30. With the side before, the new blocks get the 70.
  // Zero is left out and gives 0.5.
  double Ratio = 0;
  // The C++ member can be empty although the field list has no omit option for it, so check that
  // it is set before using its value.
  std::optional<LayoutInput> Layout;
  // A plain bool is enough here because leaving it out and sending false mean the same thing.
  // SessionNewWindowInput has a different default and needs an optional.
  bool Focus = false;
  std::string IdempotencyKey;
  JOV_JSON_FIELDS(field(&SessionNewSplitInput::SessionID, "session_id", "The session to act in."),
                  field(&SessionNewSplitInput::AnchorID, "anchor_id", omitzero, "The block or split whose space to split. A block ID splits that one block. A split ID puts the new blocks beside that split and everything under it. Leave it out to split the focused block of window_id, or of the active window. Don't send it with window_id."),
                  field(&SessionNewSplitInput::WindowID, "window_id", omitzero, "The window whose focused block to split. Send it only when anchor_id is left out."),
                  field(&SessionNewSplitInput::Direction, "direction", "How to divide the anchor's space: 'horizontal' for side by side or 'vertical' for one above the other."),
                  field(&SessionNewSplitInput::Side, "side", "Where the new blocks go: 'before' for the left or top part, or 'after' for the right or bottom part."),
                  field(&SessionNewSplitInput::Ratio, "ratio", omitempty, "The fraction of the space that the before part gets, greater than 0 and less than 1. Defaults to 0.5."),
                  field(&SessionNewSplitInput::Layout, "layout", "The blocks to create beside the anchor and how to arrange them. Each node holds either block, with a flavor and optional options and label, or split, with direction, before, after, and an optional ratio."),
                  field(&SessionNewSplitInput::Focus, "focus", omitempty, "Whether to make the anchor's window active and focus the first new block. Defaults to false."),
                  field(&SessionNewSplitInput::IdempotencyKey, "idempotency_key", omitempty, "A key that makes a retried request run once: a later request with the same key gets the first one's answer instead of creating more blocks."))
};

struct SessionNewWindowInput {
  ::sdk::apitypes::SessionID SessionID;
  ::sdk::apitypes::Label WindowLabel;
  std::optional<LayoutInput> Layout;
  // Optional because the default is true. With a plain bool and omitempty, false would be left out
  // and read as true, so a caller couldn't ask for a window in the background. Empty means the
  // default, and an explicit false is sent.
  std::optional<bool> Focus;
  std::string IdempotencyKey;
  JOV_JSON_FIELDS(field(&SessionNewWindowInput::SessionID, "session_id", "The session to act in."),
                  field(&SessionNewWindowInput::WindowLabel, "window_label", omitempty, "The window's label, up to 128 characters. Leave it out for a label made from the window's ID, such as Window 89abcdef."),
                  field(&SessionNewWindowInput::Layout, "layout", omitempty, "The blocks to create in the window and how to arrange them. Required. Each node holds either block, with a flavor and optional options and label, or split, with direction, before, after, and an optional ratio."),
                  field(&SessionNewWindowInput::Focus, "focus", omitempty, "Whether to make the new window the active window. Defaults to true. A session with no active window always makes the new one active."),
                  field(&SessionNewWindowInput::IdempotencyKey, "idempotency_key", omitempty, "A key that makes a retried request run once: a later request with the same key gets the first one's answer instead of creating more blocks."))
};

// Like a new window, but placed inside an existing one: it needs a rectangle, and it falls back to
// the active window when no window is named.
struct SessionNewLayerInput {
  ::sdk::apitypes::SessionID SessionID;
  ::sdk::apitypes::WindowID WindowID;
  // Fractions, so the layer keeps its proportions when the window changes size. [0.25, 0.25, 0.5,
  // 0.5] is a centred layer half as wide and half as high as the window. [0.7, 0, 0.5, 1] doesn't
  // fit, since 0.7 + 0.5 is more than 1.
  NormalizedRect Bounds;
  std::optional<LayoutInput> Layout;
  // Defaults to false, the reverse of a new window, so a layer opens without taking focus unless
  // the caller asks for it.
  bool Focus = false;
  std::string IdempotencyKey;
  JOV_JSON_FIELDS(field(&SessionNewLayerInput::SessionID, "session_id", "The session to act in."),
                  field(&SessionNewLayerInput::WindowID, "window_id", omitzero, "The window to add the floating layer to. Leave it out to use the active window."),
                  field(&SessionNewLayerInput::Bounds, "bounds", "Where the new floating layer sits, as [x, y, w, h] fractions of the window's width and height. It must fit inside the window."),
                  field(&SessionNewLayerInput::Layout, "layout", "The blocks to create in the floating layer and how to arrange them. Each node holds either block, with a flavor and optional options and label, or split, with direction, before, after, and an optional ratio."),
                  field(&SessionNewLayerInput::Focus, "focus", omitempty, "Whether to make the window active and focus the first new block. Defaults to false."),
                  field(&SessionNewLayerInput::IdempotencyKey, "idempotency_key", omitempty, "A key that makes a retried request run once: a later request with the same key gets the first one's answer instead of creating more blocks."))
};

// Moves an existing block out of the window's layout into a layer of its own. For a block that
// already floats, change its layer with SessionResizeLayerInput instead.
struct SessionFloatBlockInput {
  ::sdk::apitypes::SessionID SessionID;
  ::sdk::apitypes::BlockID BlockID;
  NormalizedRect Bounds;
  JOV_JSON_FIELDS(field(&SessionFloatBlockInput::SessionID, "session_id", "The session to act in."),
                  field(&SessionFloatBlockInput::BlockID, "block_id", "The block to float. It must be in its window's layout, not already in a floating layer."),
                  field(&SessionFloatBlockInput::Bounds, "bounds", "Where the new floating layer sits, as [x, y, w, h] fractions of the window's width and height. It must fit inside the window."))
};

struct SessionResizeLayerInput {
  ::sdk::apitypes::SessionID SessionID;
  ::sdk::apitypes::LayerID LayerID;
  // Replaces the whole rectangle, so a plain move has to send the old size again. Shifting [0.1,
  // 0.1, 0.4, 0.4] to the right by 0.2 sends [0.3, 0.1, 0.4, 0.4].
  NormalizedRect Bounds;
  JOV_JSON_FIELDS(field(&SessionResizeLayerInput::SessionID, "session_id", "The session to act in."),
                  field(&SessionResizeLayerInput::LayerID, "layer_id", "The floating layer to move or resize."),
                  field(&SessionResizeLayerInput::Bounds, "bounds", "The layer's new position and size, as [x, y, w, h] fractions of the window's width and height. It must fit inside the window."))
};

struct SessionSetLayerStateInput {
  ::sdk::apitypes::SessionID SessionID;
  ::sdk::apitypes::LayerID LayerID;
  LayerState State;
  // Doing all of it in one change spares clients the steps in between that separate calls would
  // show. It depends on State: true together with 'minimized' breaks the condition, as does a
  // layer without blocks.
  bool Focus = false;
  JOV_JSON_FIELDS(field(&SessionSetLayerStateInput::SessionID, "session_id", "The session to act in."),
                  field(&SessionSetLayerStateInput::LayerID, "layer_id", "The layer to change."),
                  field(&SessionSetLayerStateInput::State, "state", "The state to set: 'normal' or 'minimized'."),
                  field(&SessionSetLayerStateInput::Focus, "focus", omitempty, "Whether to also raise the layer, focus the block last focused in it, and make its window active, all in one change. Needs state to be 'normal' and the layer to have a block. Defaults to false."))
};

struct SessionRaiseLayerInput {
  ::sdk::apitypes::SessionID SessionID;
  ::sdk::apitypes::LayerID LayerID;
  // With layers L1, L2, L3 from back to front, raising L1 relative to L2 gives L2, L1, L3. Without
  // a relative layer the result is L2, L3, L1.
  std::optional<::sdk::apitypes::LayerID> RelativeLayerID;
  JOV_JSON_FIELDS(field(&SessionRaiseLayerInput::SessionID, "session_id", "The session to act in."),
                  field(&SessionRaiseLayerInput::LayerID, "layer_id", "The floating layer to move forward."),
                  field(&SessionRaiseLayerInput::RelativeLayerID, "relative_layer_id", omitempty, "Another floating layer in the same window to place it just above. Leave it out to move it in front of every other floating layer."))
};

struct SessionLowerLayerInput {
  ::sdk::apitypes::SessionID SessionID;
  ::sdk::apitypes::LayerID LayerID;
  // The mirror of raising. With L1, L2, L3 from back to front, lowering L3 relative to L2 gives
  // L1, L3, L2. Without a relative layer the result is L3, L1, L2.
  std::optional<::sdk::apitypes::LayerID> RelativeLayerID;
  JOV_JSON_FIELDS(field(&SessionLowerLayerInput::SessionID, "session_id", "The session to act in."),
                  field(&SessionLowerLayerInput::LayerID, "layer_id", "The floating layer to move back."),
                  field(&SessionLowerLayerInput::RelativeLayerID, "relative_layer_id", omitempty, "Another floating layer in the same window to place it just below. Leave it out to move it behind every other floating layer."))
};

// The blocks go with the layer. To keep one, detach it or move it beside a block elsewhere before
// sending this.
struct SessionCloseLayerInput {
  ::sdk::apitypes::SessionID SessionID;
  ::sdk::apitypes::LayerID LayerID;
  JOV_JSON_FIELDS(field(&SessionCloseLayerInput::SessionID, "session_id", "The session to act in."),
                  field(&SessionCloseLayerInput::LayerID, "layer_id", "The floating layer to close. Every block in it closes too."))
};

// A missing window ID is not an error but means the active window. A caller that lost track of its
// ID and sends zero would close whatever window is active, so check the ID first when a particular
// window is meant.
struct SessionCloseWindowInput {
  ::sdk::apitypes::SessionID SessionID;
  ::sdk::apitypes::WindowID WindowID;
  // The default is false, so a caller has to ask for the chance to undo. For a client that isn't
  // attached to the session the flag changes nothing.
  bool Undoable = false;
  JOV_JSON_FIELDS(field(&SessionCloseWindowInput::SessionID, "session_id", "The session to act in."),
                  field(&SessionCloseWindowInput::WindowID, "window_id", omitzero, "The window to close. Leave it out to close the active window. Every block in it closes too."),
                  field(&SessionCloseWindowInput::Undoable, "undoable", omitempty, "If true, hold the window's blocks for about a minute so that the calling client can bring the window back with client.undo_close. Send it when a person closed the window. It only has an effect for a client attached to the session."))
};

struct SessionMoveWindowInput {
  ::sdk::apitypes::SessionID SessionID;
  ::sdk::apitypes::WindowID WindowID;
  // With windows w1, w2, w3, moving w3 before w1 gives w3, w1, w2. Moving w1 with this left empty
  // gives w2, w3, w1.
  std::optional<::sdk::apitypes::WindowID> BeforeWindowID;
  JOV_JSON_FIELDS(field(&SessionMoveWindowInput::SessionID, "session_id", "The session to act in."),
                  field(&SessionMoveWindowInput::WindowID, "window_id", "The window to move."),
                  field(&SessionMoveWindowInput::BeforeWindowID, "before_window_id", omitempty, "The window to place it just before. Leave it out to move the window to the end."))
};

// Focus follows the block into its window, so no window is named. A detached block has to be
// placed first.
struct SessionFocusBlockInput {
  ::sdk::apitypes::SessionID SessionID;
  ::sdk::apitypes::BlockID BlockID;
  JOV_JSON_FIELDS(field(&SessionFocusBlockInput::SessionID, "session_id", "The session to act in."),
                  field(&SessionFocusBlockInput::BlockID, "block_id", "The block to focus. It must be in a window, which becomes the active window."))
};

// The two ways to pick the block have different side effects: naming the block moves focus and
// makes its window active, while naming a window leaves the active window alone. Send at most one
// of them. With neither, the focused block of the active window is used.
struct SessionZoomBlockInput {
  ::sdk::apitypes::SessionID SessionID;
  ::sdk::apitypes::BlockID BlockID;
  ::sdk::apitypes::WindowID WindowID;
  // Three states: true, false, or empty to switch. Switching isn't repeatable, as a second call
  // undoes the first, so send an explicit value where a call may be retried.
  std::optional<bool> Zoom;
  JOV_JSON_FIELDS(field(&SessionZoomBlockInput::SessionID, "session_id", "The session to act in."),
                  field(&SessionZoomBlockInput::BlockID, "block_id", omitzero, "The block to zoom. It takes focus, and its window becomes active. Leave it out to use the focused block of window_id, or of the active window."),
                  field(&SessionZoomBlockInput::WindowID, "window_id", omitzero, "A window whose focused block to zoom. The active window doesn't change. Send it only when block_id is left out."),
                  field(&SessionZoomBlockInput::Zoom, "zoom", omitempty, "Set true to zoom or false to restore the layout. Leave it out to switch between the two."))
};

// Names no block, because the move starts from whatever is focused in the active window when the
// call is handled.
struct SessionFocusDirectionInput {
  ::sdk::apitypes::SessionID SessionID;
  FocusDirection Direction;
  // Matters only at the edge: with blocks side by side and the rightmost one focused, moving right
  // with wrap goes to the leftmost.
  bool Wrap = false;
  JOV_JSON_FIELDS(field(&SessionFocusDirectionInput::SessionID, "session_id", "The session to act in."),
                  field(&SessionFocusDirectionInput::Direction, "direction", "Which way to move focus from the focused block in the active window."),
                  field(&SessionFocusDirectionInput::Wrap, "wrap", omitempty, "Whether to continue from the opposite edge when no block lies that way. Defaults to false. Older servers ignore it and always wrap."))
};

// Steps through the blocks in their order, not by where they lie on screen, which is what
// SessionFocusDirectionInput does.
struct SessionFocusNextPaneInput {
  ::sdk::apitypes::SessionID SessionID;
  bool Wrap = false;
  JOV_JSON_FIELDS(field(&SessionFocusNextPaneInput::SessionID, "session_id", "The session to act in."),
                  field(&SessionFocusNextPaneInput::Wrap, "wrap", omitempty, "Whether to go from the last block back to the first. Defaults to false."))
};

struct SessionFocusPreviousPaneInput {
  ::sdk::apitypes::SessionID SessionID;
  // With three blocks and the first one focused, true goes to the third. False is left out and
  // gives the default, so the step doesn't go around.
  bool Wrap = false;
  JOV_JSON_FIELDS(field(&SessionFocusPreviousPaneInput::SessionID, "session_id", "The session to act in."),
                  field(&SessionFocusPreviousPaneInput::Wrap, "wrap", omitempty, "Whether to go from the first block back to the last. Defaults to false."))
};

// The same stepping as for blocks, but from window to window, starting at the active one.
struct SessionFocusNextWindowInput {
  ::sdk::apitypes::SessionID SessionID;
  bool Wrap = false;
  JOV_JSON_FIELDS(field(&SessionFocusNextWindowInput::SessionID, "session_id", "The session to act in."),
                  field(&SessionFocusNextWindowInput::Wrap, "wrap", omitempty, "Whether to go from the last window back to the first. Defaults to false."))
};

struct SessionFocusPreviousWindowInput {
  ::sdk::apitypes::SessionID SessionID;
  // With windows w1, w2, w3 and w1 active, true makes w3 active.
  bool Wrap = false;
  JOV_JSON_FIELDS(field(&SessionFocusPreviousWindowInput::SessionID, "session_id", "The session to act in."),
                  field(&SessionFocusPreviousWindowInput::Wrap, "wrap", omitempty, "Whether to go from the first window back to the last. Defaults to false."))
};

// Takes no block, because the window remembers which one was focused. To choose a particular
// block, use SessionFocusBlockInput, which makes its window active as well.
struct SessionFocusWindowInput {
  ::sdk::apitypes::SessionID SessionID;
  ::sdk::apitypes::WindowID WindowID;
  JOV_JSON_FIELDS(field(&SessionFocusWindowInput::SessionID, "session_id", "The session to act in."),
                  field(&SessionFocusWindowInput::WindowID, "window_id", "The window to make active. Focus goes to the block that was focused in it."))
};

// The border to move is found from a block on each side of it and the direction, so the caller
// needs no split ID. With block 1 on the left and 2 above 3 on the right, horizontal with 1 and
// either 2 or 3 means the middle border, and vertical with 2 and 3 means the one between those
// two.
struct SessionResizePaneInput {
  ::sdk::apitypes::SessionID SessionID;
  SplitDirection Direction;
  ::sdk::apitypes::BlockID BeforeBlockID;
  ::sdk::apitypes::BlockID AfterBlockID;
  // There is no default here: the field has no omitempty, and the initial 0 lies outside the
  // allowed range, so a caller has to set it.
  double Ratio = 0;
  JOV_JSON_FIELDS(field(&SessionResizePaneInput::SessionID, "session_id", "The session to act in."),
                  field(&SessionResizePaneInput::Direction, "direction", "The kind of split between the two blocks: 'horizontal' for a border between left and right, or 'vertical' for one between top and bottom."),
                  field(&SessionResizePaneInput::BeforeBlockID, "before_block_id", "A block on the left of the border, or above it when direction is vertical."),
                  field(&SessionResizePaneInput::AfterBlockID, "after_block_id", "A block on the right of the border, or below it when direction is vertical."),
                  field(&SessionResizePaneInput::Ratio, "ratio", "The fraction of the split's space that the before part gets, greater than 0 and less than 1."))
};

// Places the block beside the anchor, which fixes the window it ends up in, so no window is named.
// The anchor must be placed already, while the block itself may be detached.
struct SessionMoveBlockInput {
  ::sdk::apitypes::SessionID SessionID;
  ::sdk::apitypes::BlockID BlockID;
  ::sdk::apitypes::BlockID AnchorBlockID;
  // Optional, so that leaving it out can be told from sending a value. With Direction, Side and
  // Ratio all left out, the block lands to the right of the anchor and each gets half of the
  // space.
  std::optional<SplitDirection> Direction;
  std::optional<SplitSide> Side;
  // Counts for the before part, which by default is the anchor and not the moved block: 0.3 with
  // no side gives the anchor 30 percent and the moved block 70.
  double Ratio = 0;
  JOV_JSON_FIELDS(field(&SessionMoveBlockInput::SessionID, "session_id", "The session to act in."),
                  field(&SessionMoveBlockInput::BlockID, "block_id", "The block to move. It may be detached or placed in any window."),
                  field(&SessionMoveBlockInput::AnchorBlockID, "anchor_block_id", "The block to place it beside. It must be placed in a window."),
                  field(&SessionMoveBlockInput::Direction, "direction", omitempty, "How to divide the anchor's space: 'horizontal' for side by side or 'vertical' for one above the other. Defaults to horizontal."),
                  field(&SessionMoveBlockInput::Side, "side", omitempty, "Where the moved block goes: 'before' for the left or top part, or 'after' for the right or bottom part. Defaults to after."),
                  field(&SessionMoveBlockInput::Ratio, "ratio", omitempty, "The fraction of the space that the before part gets, greater than 0 and less than 1. Defaults to 0.5."))
};

struct SessionSwapBlocksInput {
  ::sdk::apitypes::SessionID SessionID;
  ::sdk::apitypes::BlockID BlockID;
  ::sdk::apitypes::BlockID OtherBlockID;
  JOV_JSON_FIELDS(field(&SessionSwapBlocksInput::SessionID, "session_id", "The session to act in."),
                  field(&SessionSwapBlocksInput::BlockID, "block_id", "One of the two blocks to swap."),
                  field(&SessionSwapBlocksInput::OtherBlockID, "other_block_id", "The other block. The order of the two doesn't matter."))
};

// The arguments of block.method.
struct BlockMethodInput {
  ::sdk::apitypes::SessionID SessionID;
  ::sdk::apitypes::BlockID BlockID;
  // The names to use are those in the block's API description, as SessionDescribeBlockOutput
  // returns it.
  std::string Method;
  // Raw JSON because each block method defines its own arguments. Code that parses it has to turn
  // an empty value into an empty object first, since empty text isn't valid JSON.
  base::json::Raw Args;  // empty when left out
  bool operator==(const BlockMethodInput&) const = default;
  JOV_JSON_FIELDS(field(&BlockMethodInput::SessionID, "session_id", "The session that holds the block."),
                  field(&BlockMethodInput::BlockID, "block_id", "The block to call the method on."),
                  field(&BlockMethodInput::Method, "method", "The block method's short name, such as write or format."),
                  field(&BlockMethodInput::Args, "args", omitempty,
                        "The block method's own arguments. Leaving it out is the same as an empty object."))
};

}  // namespace sdk::apitypes
