// The session method table: the JSON methods that act inside one session,
// compiled once at start and bound to each session, and the handler that
// tells a focus recorder where each client's focus ends up.
//
//   auto opts = session::WithAPIHandler(sessionapi::FocusRecordingHandler(registry));
//   ...
//   api::API bound = sessionapi::Table().Bind(s.get());
//   auto view = bound.CallJSON(ctx, "session.view", "{}");
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "base/sync/context.h"
#include "internal/jsonschema/schema.h"
#include "internal/session/session.h"
#include "sdk/apitypes/help.h"
#include "sdk/apitypes/session_methods.h"
#include "sdk/apitypes/session_windows.h"
#include "sdk/block/action/action.h"
#include "sdk/block/api/schema.h"
#include "sdk/block/api/spec.h"

namespace internal::sessionapi {

namespace session = ::internal::session;
namespace apitypes = ::sdk::apitypes;
namespace api = ::sdk::block::api;
namespace action = ::sdk::block::action;

// ---------------------------------------------------------------- argument records

struct ViewInput {
  JOV_JSON_FIELDS()
};
struct ListBlocksInput {
  JOV_JSON_FIELDS()
};
struct ListClientsInput {
  JOV_JSON_FIELDS()
};

struct DescribeBlockInput {
  apitypes::BlockID BlockID;
  JOV_JSON_FIELDS(field(&DescribeBlockInput::BlockID, "block_id", "The block to describe. It may be a detached block."))
};

struct NewBlockInput {
  std::string Flavor;
  base::json::Raw Options;
  apitypes::Label Label;
  base::Error Validate() const;
  JOV_JSON_FIELDS(
      field(&NewBlockInput::Flavor, "flavor",
            "The flavor of block to create, such as com.brindlewharf.terminal.shell. block_creator.list lists them."),
      field(&NewBlockInput::Options, "options", omitempty,
            "Settings for the block's creator, in the shape of the flavor's options_schema from block_creator.list."),
      field(&NewBlockInput::Label, "label", omitempty,
            "The block's label, up to 128 characters. Defaults to the flavor's short name, such as shell."))
};

struct DetachBlockInput {
  apitypes::BlockID BlockID;
  base::Error Validate() const;
  JOV_JSON_FIELDS(field(&DetachBlockInput::BlockID, "block_id",
                        "The block to detach. It keeps running but leaves its window."))
};

struct OwnBlockInput {
  std::vector<apitypes::BlockID> BlockIDs;
  std::string Mode;
  JOV_JSON_FIELDS(
      field(&OwnBlockInput::BlockIDs, "block_ids", omitempty,
            "The blocks to claim. Leave it out or empty to claim every block in the session."),
      field(&OwnBlockInput::Mode, "mode", omitempty,
            "How to claim them. 'take' makes the calling client the owner right away. 'request' makes it the owner "
            "only of blocks that have none, and it may get the rest when their owner gives them up or leaves. "
            "Defaults to take."))
};

struct DisownBlockInput {
  std::vector<apitypes::BlockID> BlockIDs;
  JOV_JSON_FIELDS(field(&DisownBlockInput::BlockIDs, "block_ids", omitempty,
                        "The blocks to give up. Leave it out or empty to give up every block in the session."))
};

struct SetLabelInput {
  apitypes::Label Label;
  base::Error Validate() const;
  JOV_JSON_FIELDS(field(&SetLabelInput::Label, "label", omitempty,
                        "The new label, up to 128 characters. An empty or missing label restores the label the "
                        "server chose when it created the session."))
};

struct SetWindowLabelInput {
  apitypes::WindowID WindowID;
  apitypes::Label Label;
  base::Error Validate() const;
  JOV_JSON_FIELDS(field(&SetWindowLabelInput::WindowID, "window_id", "The window to relabel."),
                  field(&SetWindowLabelInput::Label, "label", omitempty,
                        "The new label, up to 128 characters. An empty or missing label restores a default made "
                        "from the window's ID."))
};

struct SetBlockLabelInput {
  apitypes::BlockID BlockID;
  apitypes::Label Label;
  base::Error Validate() const;
  JOV_JSON_FIELDS(field(&SetBlockLabelInput::BlockID, "block_id", omitzero, "The block to relabel. Required."),
                  field(&SetBlockLabelInput::Label, "label", omitempty,
                        "The new label, up to 128 characters. An empty or missing label restores a default made "
                        "from the block's ID."))
};

struct HelpInput {
  JOV_JSON_FIELDS()
};

// ---------------------------------------------------------------- window, layout and focus records

// Members typed std::optional tell a left-out member apart from any value
// sent; the others read a left-out member as their zero value.
struct NewSplitInput {
  apitypes::AnchorID AnchorID;
  apitypes::WindowID WindowID;
  layout::SplitDirection Direction;
  layout::Side Side;
  double Ratio = 0;
  std::optional<session::LayoutReq> Layout;
  bool Focus = false;
  base::Error Validate() const;
  JOV_JSON_FIELDS(field(&NewSplitInput::AnchorID, "anchor_id", omitzero, "The block or split whose space to split. A block ID splits that one block. A split ID puts the new blocks beside that split and everything under it. Leave it out to split the focused block of window_id, or of the active window. Don't send it with window_id."),
                  field(&NewSplitInput::WindowID, "window_id", omitzero, "The window whose focused block to split. Send it only when anchor_id is left out."),
                  field(&NewSplitInput::Direction, "direction", "How to divide the anchor's space: 'horizontal' for side by side or 'vertical' for one above the other."),
                  field(&NewSplitInput::Side, "side", "Where the new blocks go: 'before' for the left or top part, or 'after' for the right or bottom part."),
                  field(&NewSplitInput::Ratio, "ratio", omitempty, "The fraction of the space that the before part gets, greater than 0 and less than 1. Defaults to 0.5."),
                  field(&NewSplitInput::Layout, "layout", "The blocks to create beside the anchor and how to arrange them. Each node holds either block, with a flavor and optional options and label, or split, with direction, before, after, and an optional ratio."),
                  field(&NewSplitInput::Focus, "focus", omitempty, "Whether to make the anchor's window active and focus the first new block. Defaults to false."))
};

struct NewWindowInput {
  apitypes::Label WindowLabel;
  std::optional<session::LayoutReq> Layout;
  std::optional<bool> Focus;
  base::Error Validate() const;
  JOV_JSON_FIELDS(field(&NewWindowInput::WindowLabel, "window_label", omitempty, "The window's label, up to 128 characters. Leave it out for a label made from the window's ID, such as Window 89abcdef."),
                  field(&NewWindowInput::Layout, "layout", omitempty, "The blocks to create in the window and how to arrange them. Required. Each node holds either block, with a flavor and optional options and label, or split, with direction, before, after, and an optional ratio."),
                  field(&NewWindowInput::Focus, "focus", omitempty, "Whether to make the new window the active window. Defaults to true. A session with no active window always makes the new one active."))
};

struct NewLayerInput {
  apitypes::WindowID WindowID;
  apitypes::NormalizedRect Bounds;
  std::optional<session::LayoutReq> Layout;
  bool Focus = false;
  base::Error Validate() const;
  JOV_JSON_FIELDS(field(&NewLayerInput::WindowID, "window_id", omitzero, "The window to add the floating layer to. Leave it out to use the active window."),
                  field(&NewLayerInput::Bounds, "bounds", "Where the new floating layer sits, as [x, y, w, h] fractions of the window's width and height. It must fit inside the window."),
                  field(&NewLayerInput::Layout, "layout", "The blocks to create in the floating layer and how to arrange them. Each node holds either block, with a flavor and optional options and label, or split, with direction, before, after, and an optional ratio."),
                  field(&NewLayerInput::Focus, "focus", omitempty, "Whether to make the window active and focus the first new block. Defaults to false."))
};

struct FloatBlockInput {
  apitypes::BlockID BlockID;
  apitypes::NormalizedRect Bounds;
  base::Error Validate() const;
  JOV_JSON_FIELDS(field(&FloatBlockInput::BlockID, "block_id", "The block to float. It must be in its window's layout, not already in a floating layer."),
                  field(&FloatBlockInput::Bounds, "bounds", "Where the new floating layer sits, as [x, y, w, h] fractions of the window's width and height. It must fit inside the window."))
};

struct ResizeLayerInput {
  apitypes::LayerID LayerID;
  apitypes::NormalizedRect Bounds;
  base::Error Validate() const;
  JOV_JSON_FIELDS(field(&ResizeLayerInput::LayerID, "layer_id", "The floating layer to move or resize."),
                  field(&ResizeLayerInput::Bounds, "bounds", "The layer's new position and size, as [x, y, w, h] fractions of the window's width and height. It must fit inside the window."))
};

struct SetLayerStateInput {
  apitypes::LayerID LayerID;
  apitypes::LayerState State;
  bool Focus = false;
  base::Error Validate() const;
  JOV_JSON_FIELDS(field(&SetLayerStateInput::LayerID, "layer_id", "The layer to change."),
                  field(&SetLayerStateInput::State, "state", "The state to set: 'normal' or 'minimized'."),
                  field(&SetLayerStateInput::Focus, "focus", omitempty, "Whether to also raise the layer, focus the block last focused in it, and make its window active, all in one change. Needs state to be 'normal' and the layer to have a block. Defaults to false."))
};

struct RaiseLayerInput {
  apitypes::LayerID LayerID;
  std::optional<apitypes::LayerID> RelativeLayerID;
  base::Error Validate() const;
  JOV_JSON_FIELDS(field(&RaiseLayerInput::LayerID, "layer_id", "The floating layer to move forward."),
                  field(&RaiseLayerInput::RelativeLayerID, "relative_layer_id", omitempty, "Another floating layer in the same window to place it just above. Leave it out to move it in front of every other floating layer."))
};

struct LowerLayerInput {
  apitypes::LayerID LayerID;
  std::optional<apitypes::LayerID> RelativeLayerID;
  base::Error Validate() const;
  JOV_JSON_FIELDS(field(&LowerLayerInput::LayerID, "layer_id", "The floating layer to move back."),
                  field(&LowerLayerInput::RelativeLayerID, "relative_layer_id", omitempty, "Another floating layer in the same window to place it just below. Leave it out to move it behind every other floating layer."))
};

struct CloseLayerInput {
  apitypes::LayerID LayerID;
  base::Error Validate() const;
  JOV_JSON_FIELDS(field(&CloseLayerInput::LayerID, "layer_id", "The floating layer to close. Every block in it closes too."))
};

struct CloseWindowInput {
  apitypes::WindowID WindowID;
  bool Undoable = false;
  base::Error Validate() const;
  JOV_JSON_FIELDS(field(&CloseWindowInput::WindowID, "window_id", omitzero, "The window to close. Leave it out to close the active window. Every block in it closes too."),
                  field(&CloseWindowInput::Undoable, "undoable", omitempty, "If true, hold the window's blocks for about a minute so that the calling client can bring the window back with client.undo_close. Send it when a person closed the window. It only has an effect for a client attached to the session."))
};

struct MoveWindowInput {
  apitypes::WindowID WindowID;
  std::optional<apitypes::WindowID> BeforeWindowID;
  base::Error Validate() const;
  JOV_JSON_FIELDS(field(&MoveWindowInput::WindowID, "window_id", "The window to move."),
                  field(&MoveWindowInput::BeforeWindowID, "before_window_id", omitempty, "The window to place it just before. Leave it out to move the window to the end."))
};

struct FocusBlockInput {
  apitypes::BlockID BlockID;
  base::Error Validate() const;
  JOV_JSON_FIELDS(field(&FocusBlockInput::BlockID, "block_id", "The block to focus. It must be in a window, which becomes the active window."))
};

struct ZoomBlockInput {
  apitypes::BlockID BlockID;
  apitypes::WindowID WindowID;
  std::optional<bool> Zoom;
  JOV_JSON_FIELDS(field(&ZoomBlockInput::BlockID, "block_id", omitzero, "The block to zoom. It takes focus, and its window becomes active. Leave it out to use the focused block of window_id, or of the active window."),
                  field(&ZoomBlockInput::WindowID, "window_id", omitzero, "A window whose focused block to zoom. The active window doesn't change. Send it only when block_id is left out."),
                  field(&ZoomBlockInput::Zoom, "zoom", omitempty, "Set true to zoom or false to restore the layout. Leave it out to switch between the two."))
};

struct FocusDirectionInput {
  layout::Direction Direction;
  bool Wrap = false;
  base::Error Validate() const;
  JOV_JSON_FIELDS(field(&FocusDirectionInput::Direction, "direction", "Which way to move focus from the focused block in the active window."),
                  field(&FocusDirectionInput::Wrap, "wrap", omitempty, "Whether to continue from the opposite edge when no block lies that way. Defaults to false. Older servers ignore it and always wrap."))
};

struct FocusNextPaneInput {
  bool Wrap = false;
  JOV_JSON_FIELDS(field(&FocusNextPaneInput::Wrap, "wrap", omitempty, "Whether to go from the last block back to the first. Defaults to false."))
};

struct FocusPreviousPaneInput {
  bool Wrap = false;
  JOV_JSON_FIELDS(field(&FocusPreviousPaneInput::Wrap, "wrap", omitempty, "Whether to go from the first block back to the last. Defaults to false."))
};

struct FocusNextWindowInput {
  bool Wrap = false;
  JOV_JSON_FIELDS(field(&FocusNextWindowInput::Wrap, "wrap", omitempty, "Whether to go from the last window back to the first. Defaults to false."))
};

struct FocusPreviousWindowInput {
  bool Wrap = false;
  JOV_JSON_FIELDS(field(&FocusPreviousWindowInput::Wrap, "wrap", omitempty, "Whether to go from the first window back to the last. Defaults to false."))
};

struct FocusWindowInput {
  apitypes::WindowID WindowID;
  base::Error Validate() const;
  JOV_JSON_FIELDS(field(&FocusWindowInput::WindowID, "window_id", "The window to make active. Focus goes to the block that was focused in it."))
};

struct ResizePaneInput {
  layout::SplitDirection Direction;
  apitypes::BlockID BeforeBlockID;
  apitypes::BlockID AfterBlockID;
  double Ratio = 0;
  base::Error Validate() const;
  JOV_JSON_FIELDS(field(&ResizePaneInput::Direction, "direction", "The kind of split between the two blocks: 'horizontal' for a border between left and right, or 'vertical' for one between top and bottom."),
                  field(&ResizePaneInput::BeforeBlockID, "before_block_id", "A block on the left of the border, or above it when direction is vertical."),
                  field(&ResizePaneInput::AfterBlockID, "after_block_id", "A block on the right of the border, or below it when direction is vertical."),
                  field(&ResizePaneInput::Ratio, "ratio", "The fraction of the split's space that the before part gets, greater than 0 and less than 1."))
};

struct MoveBlockInput {
  apitypes::BlockID BlockID;
  apitypes::BlockID AnchorBlockID;
  std::optional<layout::SplitDirection> Direction;
  std::optional<layout::Side> Side;
  double Ratio = 0;
  base::Error Validate() const;
  JOV_JSON_FIELDS(field(&MoveBlockInput::BlockID, "block_id", "The block to move. It may be detached or placed in any window."),
                  field(&MoveBlockInput::AnchorBlockID, "anchor_block_id", "The block to place it beside. It must be placed in a window."),
                  field(&MoveBlockInput::Direction, "direction", omitempty, "How to divide the anchor's space: 'horizontal' for side by side or 'vertical' for one above the other. Defaults to horizontal."),
                  field(&MoveBlockInput::Side, "side", omitempty, "Where the moved block goes: 'before' for the left or top part, or 'after' for the right or bottom part. Defaults to after."),
                  field(&MoveBlockInput::Ratio, "ratio", omitempty, "The fraction of the space that the before part gets, greater than 0 and less than 1. Defaults to 0.5."))
};

struct SwapBlocksInput {
  apitypes::BlockID BlockID;
  apitypes::BlockID OtherBlockID;
  base::Error Validate() const;
  JOV_JSON_FIELDS(field(&SwapBlocksInput::BlockID, "block_id", "One of the two blocks to swap."),
                  field(&SwapBlocksInput::OtherBlockID, "other_block_id", "The other block. The order of the two doesn't matter."))
};


// The handler of session.new_window, for the registry's initial windows: it
// runs the record's check again and returns its error unchanged.
base::Result<apitypes::SessionNewWindowOutput> NewWindow(session::Session* s, const base::Context& ctx,
                                                         NewWindowInput in);

// ---------------------------------------------------------------- the table

// The compiled table, built on first use and read-only afterwards.
const api::Compiled<session::Session*>& Table();
// Its described form, shared read-only by the registry, scripts and help.
const api::Descriptor& SessionAPIDescriptor();
// Makes now what a session's first call that opens a terminal (a new window
// or a split) would otherwise make in the middle of that call: the table
// every session's binding shares, the two methods' resolved schemas, and
// the tables of their records and of the view. All of it lives as long as
// the process; made during the call, it would share pages with what the
// new terminal keeps, and hold them after the terminal is sealed.
void PrepareNewBlockCalls();
// The names of the table's methods, known without making the table (which
// builds and resolves every schema): the registry files them at start.
std::span<const std::string_view> MethodNames();
// The schema settings: argument and result schemas, and session.view's.
const api::SchemaOptions& schemaOptions();
const api::SchemaOptions& viewSchemaOptions();
// The hand-written schema of one node of a view's layout.
::internal::jsonschema::SchemaPtr viewLayoutNodeSchema();

apitypes::SessionBlockInfo BlockInfo(const session::Session& s, const session::Block& b);
base::Result<apitypes::BlockAPIDesc> ListedBlockAPI(std::string_view creator, const api::Descriptor& d);
// The JSON text of ListedBlockAPI for table's description, written once for
// each method table while it lives: every block of a creator shares one, and
// a client asks for it before nearly every command it runs on a block.
base::Result<std::shared_ptr<const std::string>> ListedBlockAPIText(std::string_view creator,
                                                                    const api::API& table);

// ---------------------------------------------------------------- help and creator listing

// The session's help document, built anew on each call from the method
// table and the session's creators. Never fails.
apitypes::HelpDoc DescribeHelp(const session::Session& s);
// One creator's listing; on failure nothing of it.
base::Result<apitypes::ListedBlockCreator> ListedCreator(std::string_view name, std::string_view title,
                                                         std::string_view description, std::string_view hostID,
                                                         const ::sdk::block::Flavors& flavors,
                                                         const api::Descriptor& d);
// The 35 rows of the help method list, in table order.
std::vector<apitypes::HelpMethod> sessionHelpMethods();

// ---------------------------------------------------------------- focus recording

// Keeps each caller's focus places per session, newest first.
class FocusRecorder {
 public:
  virtual ~FocusRecorder() = default;
  virtual std::vector<session::FocusPlace> RecentFocus(const action::Caller& caller, const apitypes::SessionID& s) = 0;
  virtual void RecordFocus(const action::Caller& caller, const apitypes::SessionID& s,
                           const session::FocusPlace& place) = 0;
};

// The API handler factory for WithAPIHandler; a null recorder records nothing.
std::function<session::APIHandler(session::Session&)> FocusRecordingHandler(std::shared_ptr<FocusRecorder> recorder);

// The caller's recent places, read only when a close asks for them.
session::CloseOption closeFocusHistory(const base::Context& ctx);
// Makes the close undoable for the calling client when asked.
session::CloseOption closeUndo(const base::Context& ctx, bool undoable);

}  // namespace internal::sessionapi
