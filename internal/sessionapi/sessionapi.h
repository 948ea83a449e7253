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
#include <vector>

#include "base/json/json.h"
#include "base/sync/context.h"
#include "internal/jsonschema/schema.h"
#include "internal/session/session.h"
#include "sdk/apitypes/session_methods.h"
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

// ---------------------------------------------------------------- the table

// The compiled table, built on first use and read-only afterwards.
const api::Compiled<session::Session*>& Table();
// Its described form, shared read-only by the registry, scripts and help.
const api::Descriptor& SessionAPIDescriptor();
// The schema settings: argument and result schemas, and session.view's.
const api::SchemaOptions& schemaOptions();
const api::SchemaOptions& viewSchemaOptions();
// The hand-written schema of one node of a view's layout.
::internal::jsonschema::SchemaPtr viewLayoutNodeSchema();

apitypes::SessionBlockInfo BlockInfo(const session::Session& s, const session::Block& b);
base::Result<apitypes::BlockAPIDesc> ListedBlockAPI(std::string_view creator, const api::Descriptor& d);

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
