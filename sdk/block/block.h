// The contract between a session and the blocks that live in it.
//
// A Creator is a named factory: it describes itself and its flavors,
// publishes the API of its blocks, and makes new blocks (Create) or remakes
// saved ones (Restore). A Block receives events and may answer each with an
// action, writes its state on request, and is closed once. A block may also
// be an Emitter (it sends actions of its own), an APIProvider (it has
// methods) or a DataProvider (it serves data streams); the session finds
// these with dynamic_cast.
//
//   class Terminal final : public block::Emitter, public block::APIProvider, public block::DataProvider { ... };
//   if (auto* e = dynamic_cast<block::Emitter*>(b.get())) e->SetEmitter(queue);
//
// The context of Create and Restore carries the block's Identity and, when
// a client asked for the block, its Caller (action::WithCaller).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/sync/chan.h"
#include "base/sync/context.h"
#include "internal/jsonschema/schema.h"
#include "sdk/apitypes/ids.h"
#include "sdk/block/action/action.h"
#include "sdk/block/api/api.h"
#include "sdk/block/api/spec.h"
#include "sdk/block/data/data.h"
#include "sdk/block/event/event.h"
#include "sdk/block/options.h"
#include "sdk/fsx/fsx.h"

namespace sdk::block {

// What a creator says about itself. HostID is empty unless the creator was
// wrapped with CreatorWithHostID.
struct CreatorInfo {
  std::string Title;
  std::string Description;
  std::string HostID;
  bool operator==(const CreatorInfo&) const = default;
};

// One way a creator can make a block; Spec is the schema of its options.
struct Flavor {
  std::string Title;
  std::string Description;
  ::internal::jsonschema::ConstSchemaPtr Spec;
};

using Flavors = std::map<std::string, Flavor>;

// The session and block a block runs as.
struct Identity {
  apitypes::SessionID SessionID;
  apitypes::BlockID BlockID;
  bool operator==(const Identity&) const = default;
};

// A creator that can never restore a block of the flavor from its saved
// state fails Restore with this (tested with base::Is); the session then
// makes no fresh try.
inline constexpr base::Sentinel ErrCannotRestore{"the block cannot be restored"};

class Block {
 public:
  virtual ~Block() = default;
  // Ends the block and releases everything it holds; called once.
  virtual base::Error Close() = 0;
  // Delivers one event; the answer, if any, is carried out in order with the
  // session's other actions. Actions for later go through the emitter.
  virtual std::optional<action::Action> Event(const ::sdk::block::event::Event& ev) = 0;
  // Writes the block's saved state through fs. A block with nothing to keep
  // writes nothing and returns only the context's cancellation, if any.
  virtual base::Error Snapshot(const base::Context& ctx, fsx::CreateFS& fs) = 0;
};

// Emitter is a block that sends actions of its own. The session calls
// SetEmitter after registering the block and before the first event, with
// the send end of an unbuffered queue; when the block's window moves to
// another session it is called again with that session's queue, and a send
// still waiting on the old one must move to the new one (actionqueue::Queue
// does so).
class Emitter : public virtual Block {
 public:
  virtual void SetEmitter(base::Chan<action::Action> ch) = 0;
};

// APIProvider is a block with methods; the session asks for the table once,
// when the block starts.
class APIProvider : public virtual Block {
 public:
  virtual ::sdk::block::api::API API() = 0;
};

// DataProvider is a block that serves data streams, several at once. Data
// returns when the stream named by ref is done; its failure picks the close
// code (data::CloseCodeOf).
class DataProvider : public virtual Block {
 public:
  virtual base::Error Data(const base::Context& ctx, const data::Ref& ref, data::Stream& stream) = 0;
};

class Creator {
 public:
  virtual ~Creator() = default;
  // Makes a new block of the flavor; an unknown flavor is a failure.
  virtual base::Result<std::shared_ptr<Block>> Create(const base::Context& ctx, std::string_view flavor,
                                                      const Options& options) = 0;
  virtual CreatorInfo Describe() = 0;
  // The methods and events of the creator's blocks.
  virtual ::sdk::block::api::Descriptor DescribeAPI() = 0;
  virtual ::sdk::block::Flavors Flavors() = 0;
  // Makes a block again from what Snapshot of a block of the flavor wrote
  // (saved, read-only), or from the options alone when saved is null. The
  // block keeps its old ID.
  virtual base::Result<std::shared_ptr<Block>> Restore(const base::Context& ctx, std::string_view flavor,
                                                       const Options& options, fsx::ReadFS* saved) = 0;
};

// NormalizeCreatorMetadata trims the titles, descriptions and host ID and
// checks that every title and description is there: "creator title is
// required", "creator description is required", "flavor %q title is
// required", "flavor %q description is required". Flavor names and specs
// are kept as they are.
base::Result<std::pair<CreatorInfo, Flavors>> NormalizeCreatorMetadata(const CreatorInfo& info,
                                                                       const Flavors& flavors);

// CreatorWithHostID gives the creator itself for an empty host ID, else a
// creator that forwards everything to it and reports hostID in Describe.
std::shared_ptr<Creator> CreatorWithHostID(std::shared_ptr<Creator> creator, std::string hostID);

// ValidFlavorName reports whether name matches ^[A-Za-z_][A-Za-z0-9_-]*$.
bool ValidFlavorName(std::string_view name);

// SplitFlavorName splits a full flavor name ("com.brindlewharf.terminal.shell")
// at its last dot into the creator's name and the flavor's; nothing when
// there is no dot or the flavor's part is not a valid flavor name.
std::optional<std::pair<std::string_view, std::string_view>> SplitFlavorName(std::string_view full);

// A fresh block ID.
inline apitypes::BlockID NewBlockID() { return apitypes::NewBlockID(); }

base::Context WithIdentity(const base::Context& ctx, Identity id);
// The carried identity; set only when both of its IDs are non-zero (else the
// zero Identity).
std::pair<Identity, bool> IdentityFromContext(const base::Context& ctx);

}  // namespace sdk::block
