// The session method table: schema settings, the checks of the argument
// records, and the handlers that turn a decoded call into one session
// operation.
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "base/json/tables.h"
#include "internal/sessionapi/sessionapi.h"
#include "internal/sessionapi/windows.h"
#include "sdk/apitypes/normalizedrect_schema.h"
#include "sdk/apitypes/view.h"
#include "sdk/block/api/ahead.h"
#include "sdk/block/api/method.h"

namespace internal::sessionapi {

namespace jsonschema = ::internal::jsonschema;
using session::Session;

namespace {

// Two entries in types make a union, so a JSON string or an explicit null passes. Each call builds
// a new schema, which matters because described() writes into the one it is handed.
jsonschema::SchemaPtr nullableString() {
  auto s = jsonschema::NewSchema();
  s->types = {"string", "null"};
  return s;
}

// Both arguments are taken by value and moved from, so a caller that passes a named vector gives
// up its strings unless it passes a copy.
jsonschema::SchemaPtr enumSchema(std::vector<std::string> values, std::string description) {
  auto s = jsonschema::TypeSchema("string");
  std::vector<base::json::Value> e;
  // Each string becomes a JSON value because enum_ holds values of the general JSON type. The
  // order of the list is kept.
  for (auto& v : values) e.emplace_back(std::move(v));
  s->enum_ = std::move(e);
  s->description = std::move(description);
  return s;
}

// Builds a separate object per call. It serves two C++ types in makeSchemaOptions() and the
// direction property in viewLayoutNodeSchema(), where described() replaces the text without
// touching the other two.
jsonschema::SchemaPtr splitDirectionSchema() {
  return enumSchema({"horizontal", "vertical"},
                    "How a split divides its space: 'horizontal' places two parts side by side, and 'vertical' "
                    "places one above the other.");
}

// Equal lower and upper bounds fix the length at four: [0, 0, 0.5, 1] fits, while three or five
// numbers don't. The 0 to 1 range of the fractions is stated only in the description, not as a
// limit in the schema.
jsonschema::SchemaPtr rectArraySchema(std::string description) {
  auto s = jsonschema::TypeSchema("array");
  s->items = jsonschema::TypeSchema("number");
  s->min_items = 4;
  s->max_items = 4;
  s->description = std::move(description);
  return s;
}

// Keeps the two halves of a property together: the map finds it by name and property_order
// remembers the order of the calls. Use it once per name, since a second call would overwrite the
// map entry but list the name twice.
void withProperty(jsonschema::Schema& s, const std::string& name, jsonschema::SchemaPtr p) {
  s.properties[name] = std::move(p);
  s.property_order.push_back(name);
}

// Changes the schema in place and hands the same pointer back, so it must be given a schema nobody
// else holds. The callers here pass one made in the same expression.
jsonschema::SchemaPtr described(jsonschema::SchemaPtr s, std::string description) {
  s->description = std::move(description);
  return s;
}

// Points at the node schema by its anchor instead of nesting it, which is what lets a layout node
// contain further nodes without the schema growing forever. Its own description says which child
// this is.
jsonschema::SchemaPtr nodeRef(std::string description) {
  auto r = jsonschema::NewSchema();
  // The part after '#' must equal the anchor set in viewLayoutNodeSchema(); change both together
  // or the reference has no target.
  r->ref = "#view-layout-node";
  r->description = std::move(description);
  return r;
}

// Maps C++ types to hand-made schemas for api::SchemaOf. A type belongs here when its JSON form
// differs from its C++ fields, such as an enumeration written as a word or an ID written as a
// string.
api::SchemaOptions makeSchemaOptions() {
  api::SchemaOptions o;
  o.Set<layout::SplitDirection>(splitDirectionSchema());
  // The words and the description are repeated for apitypes::FocusDirection further down, so a
  // change to one belongs in the other as well.
  o.Set<layout::Direction>(
      enumSchema({"left", "right", "up", "down"}, "A direction on screen: 'left', 'right', 'up', or 'down'."));
  o.Set<layout::Side>(enumSchema({"before", "after"},
                                 "One side of a split: 'before' is the left or top part, and 'after' is the right "
                                 "or bottom part."));
  // A schema with nothing set puts no constraint on the value, which fits raw JSON of whatever
  // shape.
  o.Set<base::json::Raw>(jsonschema::NewSchema());
  // The two layout inputs are described only as objects. Nothing in this schema names their
  // fields, so a wrong field inside one has to be caught by other code.
  o.Set<session::LayoutReq>(jsonschema::TypeSchema("object"));
  o.Set<apitypes::LayoutInput>(jsonschema::TypeSchema("object"));
  o.Set<apitypes::LayoutNode>(viewLayoutNodeSchema());
  // This is the form for rectangles in arguments. viewSchemaOptions() swaps it for the four-number
  // array in the result of session.view.
  o.Set<apitypes::NormalizedRect>(apitypes::NormalizedRectInputSchema());
  // The ID types from here to AnchorID accept null as well as a string, so the schema alone
  // doesn't prove that an ID was given. Validate() methods such as DetachBlockInput's make that
  // check with IsZero().
  o.Set<apitypes::BlockID>(nullableString());
  o.Set<apitypes::SessionID>(nullableString());
  o.Set<apitypes::WindowID>(nullableString());
  o.Set<apitypes::LayerID>(nullableString());
  o.Set<apitypes::SplitID>(nullableString());
  o.Set<apitypes::ClientID>(nullableString());
  o.Set<apitypes::AnchorID>(nullableString());
  // Types with codecs of their own, used by the records of this table.
  o.Set<apitypes::Label>(jsonschema::TypeSchema("string"));
  // The lambda is called on the spot, because the schema needs its format set before it is handed
  // to Set.
  o.Set<base::Time>([] {
    auto t = jsonschema::TypeSchema("string");
    t->format = "date-time";
    return t;
  }());
  // A plain string with no list of words: the schema lets an unknown kind or state through. The
  // same holds for LayerState and for the principal and client types below.
  o.Set<apitypes::LayerKind>(jsonschema::TypeSchema("string"));
  o.Set<apitypes::LayerState>(jsonschema::TypeSchema("string"));
  o.Set<apitypes::SplitDirection>(splitDirectionSchema());
  // The wire records' text forms of the layout enumerations.
  o.Set<apitypes::SplitSide>(enumSchema({"before", "after"},
                                        "One side of a split: 'before' is the left or top part, and 'after' is the "
                                        "right or bottom part."));
  o.Set<apitypes::FocusDirection>(
      enumSchema({"left", "right", "up", "down"}, "A direction on screen: 'left', 'right', 'up', or 'down'."));
  o.Set<apitypes::PrincipalKind>(jsonschema::TypeSchema("string"));
  o.Set<apitypes::ClientKind>(jsonschema::TypeSchema("string"));
  o.Set<apitypes::ClientPlatform>(jsonschema::TypeSchema("string"));
  o.Set<apitypes::PrincipalTransport>(jsonschema::TypeSchema("string"));
  return o;
}

}  // namespace

// Builds the schema of a recursive record. The node is written out once under an anchor, and the
// before and after children refer back to that anchor through nodeRef().
jsonschema::SchemaPtr viewLayoutNodeSchema() {
  auto s = jsonschema::NewSchema();
  // Written without '#', while nodeRef() refers to it with one.
  s->anchor = "view-layout-node";
  s->types = {"object", "null"};
  s->description = "One node of a layout. It holds either one block or a split into two more nodes.";
  // Only rect is required, so a leaf may leave out split and a divided node may leave out
  // block_id. That exactly one of them is set is told to readers in the descriptions; the schema
  // has no rule for it.
  s->required = {"rect"};
  withProperty(*s, "rect", rectArraySchema("Where this node sits, as [x, y, w, h] fractions of the window's width "
                                           "and height."));
  withProperty(*s, "block_id", described(nullableString(), "The block at this node. Set only when split isn't."));
  auto split = jsonschema::NewSchema();
  split->types = {"object", "null"};
  split->description = "How this node divides in two. Set only when block_id isn't.";
  // Once a split is present it must be whole: a split with a before and no after fails the schema.
  split->required = {"split_id", "direction", "ratio", "before", "after"};
  withProperty(*split, "split_id",
               described(nullableString(),
                         "The split's ID. It stays the same while the split exists, so you can match splits across "
                         "views."));
  withProperty(*split, "direction",
               described(splitDirectionSchema(),
                         "How the space is divided: 'horizontal' puts before on the left and after on the right, "
                         "and 'vertical' puts before above after. Draw a direction you don't know as 'horizontal'."));
  // The schema accepts a number of whatever size; the 0 to 1 range is only in the text. With
  // 'horizontal' and a ratio of 0.25, before takes the left quarter and after the other three.
  withProperty(*split, "ratio",
               described(jsonschema::TypeSchema("number"), "The fraction of the space that before gets, between 0 and 1."));
  withProperty(*split, "before", nodeRef("The node on the left or top."));
  withProperty(*split, "after", nodeRef("The node on the right or bottom."));
  // Attached last, when its own properties are complete, which also puts split after rect and
  // block_id in property_order.
  withProperty(*s, "split", split);
  return s;
}

// Built on the first call and then shared for the life of the process, so the reference can be
// kept. The language runs the initializer once even if several threads arrive together.
const api::SchemaOptions& schemaOptions() {
  static const api::SchemaOptions o = makeSchemaOptions();
  return o;
}

// The options for the result of session.view. They differ from schemaOptions() in one type, the
// rectangle, which a view gives as an array.
const api::SchemaOptions& viewSchemaOptions() {
  static const api::SchemaOptions o = [] {
    // A copy, so that the Set below doesn't reach the shared options that the other methods use.
    // Calling schemaOptions() here also makes sure they are built first.
    api::SchemaOptions v = schemaOptions();
    v.Set<apitypes::NormalizedRect>(
        rectArraySchema("A rectangle as [x, y, w, h]. x and y place its top-left corner and w and h give its size, "
                        "each as a fraction of the window's width or height."));
    return v;
  }();
  return o;
}

// ---------------------------------------------------------------- checks

base::Error NewBlockInput::Validate() const {
  // Borrows the checks of the session's own creation request, so the call and the session can't
  // disagree about what is valid. The fields are filled by position, and the order must follow
  // BlockCreateReq.
  session::BlockCreateReq req{Flavor, Options, Label};
  // Passes the result through asValidationError, so that a failure is reported as bad arguments
  // like those from validationErrorf.
  return session::asValidationError(req.Validate());
}

base::Error DetachBlockInput::Validate() const {
  // The schema lets block_id be null, so a zero ID can get this far and is refused here. A
  // default-made error, as returned below, means the arguments passed.
  if (BlockID.IsZero()) return session::validationErrorf("block_id is required");
  return {};
}

base::Error SetLabelInput::Validate() const { return labelErr(Label); }

base::Error SetWindowLabelInput::Validate() const {
  // The ID is looked at before the label, so a call with both wrong hears about window_id first.
  if (WindowID.IsZero()) return session::validationErrorf("window_id is required");
  return labelErr(Label);
}

base::Error SetBlockLabelInput::Validate() const {
  if (BlockID.IsZero()) return session::validationErrorf("block_id is required");
  return labelErr(Label);
}

// ---------------------------------------------------------------- records

apitypes::SessionBlockInfo BlockInfo(const Session& s, const session::Block& b) {
  // Fields not assigned below keep the record's defaults. That matters for WindowID, which is
  // written only for a placed block.
  apitypes::SessionBlockInfo out;
  out.BlockID = b.ID();
  out.Label = b.GetLabel();
  out.CreatorName = b.CreatorName();
  out.Flavor = b.Flavor();
  out.HostID = b.HostID();
  // Whether a block is placed is asked of the session, not of the block. An empty answer means no
  // window holds it, and the block is reported as detached.
  if (auto where = s.blockPlacement(b.ID())) {
    out.Placement = "placed";
    out.WindowID = where->window->ID();
  } else {
    out.Placement = "detached";
  }
  out.Owner = b.Owner();
  return out;
}

// Turns a compiled description into the wire record, writing each schema out as raw JSON. One
// schema that can't be written fails the whole description, with an error that names the creator
// and the member, as in "creator.method".
base::Result<apitypes::BlockAPIDesc> ListedBlockAPI(std::string_view creator, const api::Descriptor& d) {
  apitypes::BlockAPIDesc out;
  auto text = [](const jsonschema::ConstSchemaPtr& s) -> base::Result<base::json::Raw> {
    // A missing schema is allowed and gives an empty Raw. The session.help entry in build() is
    // such a method: its result schema is nullptr.
    if (!s) return base::json::Raw{};
    JOV_ASSIGN_OR_RETURN(std::string t, jsonschema::Write(*s));
    return base::json::Raw{std::move(t)};
  };
  for (const auto& [name, schema] : d.Events) {
    auto t = text(schema);
    if (!t) return base::Unexpected(base::Errorf("marshaling event schema for {}.{}: {}", creator, name, t.error()));
    out.Events[name] = std::move(*t);
  }
  for (const auto& [name, m] : d.Methods) {
    apitypes::BlockMethodDesc md;
    md.Description = m.Description;
    auto in = text(m.Input);
    if (!in) return base::Unexpected(base::Errorf("marshaling input schema for {}.{}: {}", creator, name, in.error()));
    auto outSchema = text(m.Output);
    if (!outSchema) {
      return base::Unexpected(base::Errorf("marshaling output schema for {}.{}: {}", creator, name, outSchema.error()));
    }
    // Moved in only after both texts succeeded, so an error never leaves a half-filled method in
    // the output.
    md.InputSchema = std::move(*in);
    md.OutputSchema = std::move(*outSchema);
    for (const auto& a : m.Actions) {
      // Filled by position, so the order must match the fields of BlockActionDesc.
      md.Actions.push_back(apitypes::BlockActionDesc{a.Name, a.Title, a.Description, a.Category, a.Keywords,
                                                     base::json::Raw{a.Args.text}, a.Repeats});
    }
    out.Methods[name] = std::move(md);
  }
  return out;
}

namespace {

// The texts are keyed by their table's address and hold it weakly, so that a
// table made later at a freed one's address is never taken for it.
struct listedText {
  std::weak_ptr<const api::API::Tables> tables;
  // Held strongly, so the text stays while the entry does, and a caller that already has the
  // pointer keeps its text after the entry is erased.
  std::shared_ptr<const std::string> text;
};
// Guards the map and its entries. Take it before each use of listedTexts(), which does no locking
// of its own.
std::mutex listedTextsMu;
std::map<const api::API::Tables*, listedText>& listedTexts() {
  // Allocated once and never deleted, so no destructor runs at exit and a thread still working
  // then finds the map intact.
  static auto* m = new std::map<const api::API::Tables*, listedText>;
  return *m;
}

}  // namespace

// Gives the JSON text of a table's description, and writes it only once while the table lives. The
// creator appears only in error messages, never in the text, which is why the table alone is
// enough of a key.
base::Result<std::shared_ptr<const std::string>> ListedBlockAPIText(std::string_view creator,
                                                                    const api::API& table) {
  const std::shared_ptr<const api::API::Tables>& tables = table.SharedTables();
  // Without shared tables there is no address to use as a key, so the text is made anew on each
  // call and not kept.
  if (tables) {
    std::lock_guard g(listedTextsMu);
    auto it = listedTexts().find(tables.get());
    // Finding the address isn't enough. If the old table is gone, lock() gives null, which differs
    // from the non-null tables, and the text is built again.
    if (it != listedTexts().end() && it->second.tables.lock() == tables) return it->second.text;
  }
  // Done without the lock, so a slow description doesn't hold up other lookups. Two threads may
  // both miss and build the same table's text; the later one replaces the entry, and both pointers
  // stay usable.
  JOV_ASSIGN_OR_RETURN(apitypes::BlockAPIDesc listed, ListedBlockAPI(creator, table.Describe()));
  JOV_ASSIGN_OR_RETURN(std::string text, base::json::Marshal(listed));
  auto shared = std::make_shared<const std::string>(std::move(text));
  if (tables) {
    std::lock_guard g(listedTextsMu);
    auto& m = listedTexts();
    // Clears out entries of freed tables whenever one is added, so the map doesn't grow as tables
    // come and go. It also removes a stale entry under this same address before the new one is
    // stored.
    std::erase_if(m, [](const auto& e) { return e.second.tables.expired(); });
    m[tables.get()] = listedText{tables, shared};
  }
  return shared;
}

// ---------------------------------------------------------------- handlers

namespace {

using Sess = Session*;

base::Result<apitypes::SessionView> view(Sess s, const base::Context&, ViewInput) { return s->View(); }

base::Result<apitypes::SessionListBlocksOutput> listBlocks(Sess s, const base::Context&, ListBlocksInput) {
  auto blocks = s->Blocks();
  std::vector<std::pair<std::string, std::shared_ptr<session::Block>>> sorted;
  // Each ID's text is made once and kept beside its block, instead of twice in every comparison of
  // the sort.
  for (auto& b : blocks) sorted.emplace_back(b->ID().String(), b);
  // Sorting gives the same order from call to call, whatever order Blocks() returns. The order is
  // that of the ID's text, so "b10" would come before "b2".
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  apitypes::SessionListBlocksOutput out;
  out.Blocks.reserve(sorted.size());
  for (const auto& [k, b] : sorted) out.Blocks.push_back(BlockInfo(*s, *b));
  return out;
}

// What session.describe_block answers; its text is apitypes::SessionDescribeBlockOutput's,
// made with the API description's text that ListedBlockAPIText keeps rather
// than by writing the description again.
struct describedBlock {
  apitypes::SessionBlockInfo Block;
  std::shared_ptr<const std::string> API;
};

base::Result<api::Any> describeBlock(Sess s, const base::Context& ctx, DescribeBlockInput in) {
  auto b = s->GetBlock(in.BlockID);
  // Checked before anything is read from the block, so an unknown ID ends in an error that names
  // it.
  if (!b) return base::Unexpected(base::Errorf("{}: {}", session::ErrBlockNotFound, in.BlockID.String()));
  describedBlock out;
  out.Block = BlockInfo(*s, *b);
  JOV_ASSIGN_OR_RETURN(api::API table, b->APITable(ctx));
  // The creator comes from the record just filled, so the name in an error matches the one in the
  // answer. The result is shared text that other calls may hold too, so it must not be changed.
  JOV_ASSIGN_OR_RETURN(out.API, ListedBlockAPIText(out.Block.CreatorName, table));
  JOV_ASSIGN_OR_RETURN(std::string block, base::json::Marshal(out.Block));
  // The members in the record's order, as the writer puts them.
  std::string text;
  // The fixed pieces take 17 bytes: 9 for {"block":, 7 for ,"api": and 1 for the closing brace.
  // Reserving 20 leaves the appends with no need to grow the string.
  text.reserve(block.size() + out.API->size() + 20);
  // Joins two finished JSON texts by hand. The names block and api are spelled out here, so
  // renaming a member of SessionDescribeBlockOutput means changing this line too.
  text.append(R"({"block":)").append(block).append(R"(,"api":)").append(*out.API).push_back('}');
  // Carries the value and its ready text together. The text is complete before out is moved from,
  // since building it reads out.API.
  return api::Any::WithJSON(std::move(out), std::move(text));
}

base::Result<apitypes::SessionNewBlockOutput> newBlock(Sess s, const base::Context& ctx, NewBlockInput in) {
  ::sdk::block::Options opts;
  // Arguments without options leave opts as default-made, instead of building options from an
  // empty text that isn't JSON.
  if (!in.Options.text.empty()) opts = ::sdk::block::Options(in.Options);
  JOV_ASSIGN_OR_RETURN(auto r, s->NewBlock(ctx, in.Flavor, {session::WithBlockLabel(in.Label.String()),
                                                            session::WithBlockOptions(opts)}));
  return apitypes::SessionNewBlockOutput{r.id, r.revision};
}

base::Result<apitypes::SessionMutationOutput> detachBlock(Sess s, const base::Context& ctx, DetachBlockInput in) {
  // The session answers a change with a revision number, and the mutation handlers pass it on, so
  // a caller can tell which state holds its change.
  JOV_ASSIGN_OR_RETURN(uint64_t rev, s->DetachBlock(in.BlockID, {closeFocusHistory(ctx)}));
  return apitypes::SessionMutationOutput{rev};
}

base::Result<apitypes::SessionListClientsOutput> listClients(Sess s, const base::Context&, ListClientsInput) {
  apitypes::SessionListClientsOutput out;
  for (const auto& c : s->Clients()) {
    apitypes::SessionClient sc;
    sc.ClientID = c.ID;
    sc.Principal = c.Principal;
    // An entry may have no client object, and then Info stays at its default instead of failing
    // the whole list.
    if (c.client) sc.Info = c.client->Info();
    sc.ConnectedAt = c.ConnectedAt;
    // A zero time stands for a connection that hasn't been lost. In that case both fields below
    // keep the record's defaults.
    if (!c.ConnectionLostAt.IsZero()) {
      sc.ConnectionState = "lost";
      sc.ConnectionLostAt = c.ConnectionLostAt;
    }
    out.Clients.push_back(std::move(sc));
  }
  return out;
}

// Copies the session's owner records into wire records, one for one and in the same order.
// Claiming and giving up blocks share it.
std::vector<apitypes::SessionBlockOwner> owners(const std::vector<session::SessionBlockOwner>& in) {
  std::vector<apitypes::SessionBlockOwner> out;
  out.reserve(in.size());
  for (const auto& o : in) out.push_back(apitypes::SessionBlockOwner{o.BlockID, o.Owner});
  return out;
}

base::Result<apitypes::SessionOwnBlockOutput> ownBlock(Sess s, const base::Context& ctx, OwnBlockInput in) {
  auto [caller, ok] = action::CallerFromContext(ctx);
  // When the context has no caller, an empty client ID is passed on instead of caller.ClientID,
  // and the session decides what that means. disownBlock() does the same.
  JOV_ASSIGN_OR_RETURN(auto r, s->OwnBlocks(ok ? caller.ClientID : apitypes::ClientID(), in.BlockIDs, in.Mode));
  return apitypes::SessionOwnBlockOutput{owners(r)};
}

base::Result<apitypes::SessionDisownBlockOutput> disownBlock(Sess s, const base::Context& ctx, DisownBlockInput in) {
  auto [caller, ok] = action::CallerFromContext(ctx);
  JOV_ASSIGN_OR_RETURN(auto r, s->DisownBlocks(ok ? caller.ClientID : apitypes::ClientID(), in.BlockIDs));
  return apitypes::SessionDisownBlockOutput{owners(r)};
}

base::Result<apitypes::SessionMutationOutput> setLabel(Sess s, const base::Context&, SetLabelInput in) {
  JOV_ASSIGN_OR_RETURN(uint64_t rev, s->SetLabel(in.Label.String()));
  return apitypes::SessionMutationOutput{rev};
}

base::Result<apitypes::SessionMutationOutput> setWindowLabel(Sess s, const base::Context&, SetWindowLabelInput in) {
  JOV_ASSIGN_OR_RETURN(uint64_t rev, s->SetWindowLabel(in.Label.String(), in.WindowID));
  return apitypes::SessionMutationOutput{rev};
}

base::Result<apitypes::SessionMutationOutput> setBlockLabel(Sess s, const base::Context&, SetBlockLabelInput in) {
  JOV_ASSIGN_OR_RETURN(uint64_t rev, s->SetBlockLabel(in.BlockID, in.Label.String()));
  return apitypes::SessionMutationOutput{rev};
}

// Makes one table entry and derives both schemas from the record types, so a handler's signature
// and its schemas come from the same pair. Arguments always use schemaOptions(); only the result's
// options can be changed, as session.view does.
template <class In, class Out, class F>
api::MethodSpec<Sess> entry(std::string name, std::string description, F fn,
                            const api::SchemaOptions& out = schemaOptions()) {
  return api::Method<Sess, In, Out>(std::move(name), std::move(description), api::SchemaOf<In>(schemaOptions()),
                                    api::SchemaOf<Out>(out), fn);
}

api::Compiled<Sess> build() {
  api::Spec<Sess> spec;
  // Two entries skip entry(): session.help has no result schema, and session.describe_block
  // returns api::Any, so its schema is taken from SessionDescribeBlockOutput by hand. A new method
  // needs a line here and its name in MethodNames().
  spec.Methods = {
      // The help document has no result schema: its result is never checked against one.
      api::Method<Sess, HelpInput, apitypes::HelpDoc>(
          "session.help", "Describe the methods this session accepts and the methods its blocks provide.",
          api::SchemaOf<HelpInput>(schemaOptions()), nullptr, &help),
      entry<apitypes::BlockCreatorListInput, apitypes::BlockCreatorListOutput>(
          "block_creator.list", "List the creators this session can make blocks with, and their flavors.",
          &listCreators),
      entry<ViewInput, apitypes::SessionView>(
          "session.view", "Get the session's windows, their layouts, and their blocks in one snapshot.", &view,
          viewSchemaOptions()),
      entry<ListBlocksInput, apitypes::SessionListBlocksOutput>(
          "session.list_blocks", "List every block in the session, including detached blocks.", &listBlocks),
      api::Method<Sess, DescribeBlockInput, api::Any>(
          "session.describe_block", "Get a block's details and the methods, events, and actions it provides.",
          api::SchemaOf<DescribeBlockInput>(schemaOptions()),
          api::SchemaOf<apitypes::SessionDescribeBlockOutput>(schemaOptions()), &describeBlock),
      entry<NewBlockInput, apitypes::SessionNewBlockOutput>(
          "session.new_block",
          "Create a block without placing it in a window. Place it later with session.move_block.", &newBlock),
      entry<DetachBlockInput, apitypes::SessionMutationOutput>(
          "session.detach_block", "Take a block out of its window without closing it. The block keeps running.",
          &detachBlock),
      entry<ListClientsInput, apitypes::SessionListClientsOutput>(
          "session.list_clients", "List the clients attached to the session.", &listClients),
      entry<OwnBlockInput, apitypes::SessionOwnBlockOutput>(
          "session.own_block", "Claim blocks for the calling client. The result lists each block's owner.",
          &ownBlock),
      entry<DisownBlockInput, apitypes::SessionDisownBlockOutput>(
          "session.disown_block",
          "Give up the calling client's claim on blocks. The result lists each block's owner.", &disownBlock),
      entry<SetLabelInput, apitypes::SessionMutationOutput>("session.set_label", "Set the session's label.",
                                                            &setLabel),
      entry<SetWindowLabelInput, apitypes::SessionMutationOutput>("session.set_window_label",
                                                                  "Set a window's label.", &setWindowLabel),
      entry<SetBlockLabelInput, apitypes::SessionMutationOutput>("session.set_block_label", "Set a block's label.",
                                                                 &setBlockLabel),
      entry<NewSplitInput, apitypes::SessionNewSplitOutput>(
          "session.new_split", "Create blocks in a new split beside an existing block or split.", &newSplit),
      entry<NewWindowInput, apitypes::SessionNewWindowOutput>(
          "session.new_window",
          "Create a window and the blocks in its layout. It becomes the active window by default.", &NewWindow),
      entry<NewLayerInput, apitypes::SessionNewLayerOutput>(
          "session.new_layer", "Create blocks in a new floating layer at the front of a window.", &newLayer),
      entry<FloatBlockInput, apitypes::SessionFloatBlockOutput>(
          "session.float_block", "Move a block out of its window's layout into a new floating layer.", &floatBlock),
      entry<ResizeLayerInput, apitypes::SessionMutationOutput>("session.resize_layer",
                                                               "Move or resize a floating layer.", &resizeLayer),
      entry<SetLayerStateInput, apitypes::SessionMutationOutput>(
          "session.set_layer_state",
          "Minimize a floating layer or return it to normal, optionally raising and focusing it.", &setLayerState),
      entry<RaiseLayerInput, apitypes::SessionMutationOutput>(
          "session.raise_layer", "Move a floating layer to the front, or just above another floating layer.",
          &raiseLayer),
      entry<LowerLayerInput, apitypes::SessionMutationOutput>(
          "session.lower_layer", "Move a floating layer to the back, or just below another floating layer.",
          &lowerLayer),
      entry<CloseLayerInput, apitypes::SessionMutationOutput>(
          "session.close_layer", "Close a floating layer and every block in it.", &closeLayer),
      entry<CloseWindowInput, apitypes::SessionMutationOutput>("session.close_window",
                                                               "Close a window and every block in it.", &closeWindow),
      entry<MoveWindowInput, apitypes::SessionMutationOutput>(
          "session.move_window", "Move a window to another place in the session's window order.", &moveWindow),
      entry<FocusBlockInput, apitypes::SessionMutationOutput>(
          "session.focus_block", "Focus a block, and make its window the active window if it isn't.", &focusBlock),
      entry<ZoomBlockInput, apitypes::SessionZoomBlockOutput>(
          "session.zoom_block", "Zoom a block to fill its window, or undo the zoom.", &zoomBlock),
      entry<FocusDirectionInput, apitypes::SessionMutationOutput>(
          "session.focus_direction", "Move focus to the nearest block to the left, right, above, or below.",
          &focusDirection),
      entry<FocusNextPaneInput, apitypes::SessionMutationOutput>(
          "session.focus_next_pane", "Move focus to the next block in the active window.", &focusNextPane),
      entry<FocusPreviousPaneInput, apitypes::SessionMutationOutput>(
          "session.focus_previous_pane", "Move focus to the previous block in the active window.", &focusPreviousPane),
      entry<FocusNextWindowInput, apitypes::SessionMutationOutput>(
          "session.focus_next_window", "Make the next window the active window.", &focusNextWindow),
      entry<FocusPreviousWindowInput, apitypes::SessionMutationOutput>(
          "session.focus_previous_window", "Make the previous window the active window.", &focusPreviousWindow),
      entry<FocusWindowInput, apitypes::SessionMutationOutput>(
          "session.focus_window", "Make a window the active window. Focus goes to the block it last had focused.",
          &focusWindow),
      entry<ResizePaneInput, apitypes::SessionMutationOutput>(
          "session.resize_pane", "Move the border between two blocks to change their sizes.", &resizePane),
      entry<MoveBlockInput, apitypes::SessionMoveBlockOutput>(
          "session.move_block", "Move a block, or place a detached one, in a new split beside another block.",
          &moveBlock),
      entry<SwapBlocksInput, apitypes::SessionMutationOutput>("session.swap_blocks", "Swap the places of two blocks.",
                                                              &swapBlocks),
  };
  return api::MustCompile(spec);
}

}  // namespace

// One table serves every session, because handlers receive their session as an argument and the
// table holds none. It is built at the first call, and the reference stays valid.
const api::Compiled<Session*>& Table() {
  static const api::Compiled<Session*> t = build();
  return t;
}

// Made from the shared table once and then kept, so repeated requests don't describe it again. The
// first call also builds the table if nothing has yet.
const api::Descriptor& SessionAPIDescriptor() {
  static const api::Descriptor d = Table().Describe();
  return d;
}

// Does work in advance that the first session.new_window or session.new_split would otherwise wait
// for, including building the shared table.
void PrepareNewBlockCalls() {
  // The target plays no part in the shared table; each session binds its
  // own target to it at its first call.
  api::API bound = Table().Bind(nullptr);
  // This binding has a null session, and the handlers use theirs without a check, so it must serve
  // for preparation only and never for a call. The names must match entries in build().
  api::ResolveAhead(bound, {"session.new_window", "session.new_split"});
  // Lists the argument and result records of both methods plus the view. A change to either
  // method's record types in build() should be repeated here, or the new type's tables are left to
  // be made later.
  base::json::PrepareTablesOf<NewWindowInput, NewSplitInput, apitypes::SessionNewWindowOutput,
                              apitypes::SessionNewSplitOutput, apitypes::SessionView>();
}

// Gives the names without building the table. The array is static, so the span and the names in it
// stay valid after the return.
std::span<const std::string_view> MethodNames() {
  // Kept beside build(): a test holds the two to the same names.
  static constexpr std::string_view kNames[] = {
      "session.help", "block_creator.list", "session.view", "session.list_blocks", "session.describe_block",
      "session.new_block", "session.detach_block", "session.list_clients", "session.own_block",
      "session.disown_block", "session.set_label", "session.set_window_label", "session.set_block_label",
      "session.new_split", "session.new_window", "session.new_layer", "session.float_block", "session.resize_layer",
      "session.set_layer_state", "session.raise_layer", "session.lower_layer", "session.close_layer",
      "session.close_window", "session.move_window", "session.focus_block", "session.zoom_block",
      "session.focus_direction", "session.focus_next_pane", "session.focus_previous_pane",
      "session.focus_next_window", "session.focus_previous_window", "session.focus_window", "session.resize_pane",
      "session.move_block", "session.swap_blocks",
  };
  return kNames;
}

}  // namespace internal::sessionapi
