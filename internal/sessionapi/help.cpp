// What a session tells clients and coding agents about itself: the help
// document of session.help and the listing of its block creators. Both are
// built on each call from the live table and creators; nothing is cached.
#include <algorithm>

#include "base/text/format.h"
#include "internal/sessionapi/sessionapi.h"
#include "internal/sessionapi/windows.h"

namespace internal::sessionapi {

namespace jsonschema = ::internal::jsonschema;
namespace blk = ::sdk::block;

namespace {

// Builds the help document and the listing of block creators from the session's method table and
// its creators. Each session method row joins a name, the description found under that name and
// schemas generated from its input and output types; block methods are described from the
// creators' own descriptors. The two results treat bad data differently: help leaves out a schema
// that does not write and carries on, while the listing fails as a whole on one invalid name,
// metadata set or options schema. The session is only read.
std::string trimmed(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// A null schema gives an empty Raw without an error, so callers can tell a schema that is absent
// from one that failed to write.
base::Result<base::json::Raw> marshalOptionalSchema(const jsonschema::ConstSchemaPtr& s) {
  if (!s) return base::json::Raw{};
  JOV_ASSIGN_OR_RETURN(std::string t, jsonschema::Write(*s));
  return base::json::Raw{std::move(t)};
}

// A generated schema as JSON text; the generator only makes schemas that write.
base::json::Raw schemaText(const jsonschema::SchemaPtr& s) {
  auto t = marshalOptionalSchema(s);
  // If a write fails all the same, the row gets an empty schema and the catalog is still built.
  return t ? *t : base::json::Raw{};
}

// Builds one catalog row from a method's input and output types. The out options affect the output
// schema alone, and a void Out leaves that schema unset.
template <class In, class Out>
apitypes::HelpMethod row(std::string name, std::string description, const api::SchemaOptions& out = schemaOptions()) {
  apitypes::HelpMethod m;
  // Copied here because the same string is moved into Invoke.Method below; moving it first would
  // leave Name without its text.
  m.Name = name;
  m.Description = std::move(description);
  m.Invoke.Method = std::move(name);
  m.InputSchema = schemaText(api::SchemaOf<In>(schemaOptions()));
  if constexpr (!std::is_void_v<Out>) m.OutputSchema = schemaText(api::SchemaOf<Out>(out));
  return m;
}

// A method missing from the table gives an empty description and no error, so the names in
// sessionHelpMethods have to match the table's keys exactly.
std::string describeOf(std::string_view method) {
  const auto& methods = SessionAPIDescriptor().Methods;
  auto it = methods.find(std::string(method));
  return it == methods.end() ? std::string() : it->second.Description;
}

template <class In, class Out>
apitypes::HelpMethod tableRow(std::string name, const api::SchemaOptions& out = schemaOptions()) {
  // Looked up before the next line moves name away.
  std::string d = describeOf(name);
  return row<In, Out>(std::move(name), std::move(d), out);
}

// Holds a creator's name, descriptor and full flavor names, so the help is written without going
// back to the creator.
struct helpCreatorSnapshot {
  std::string name;
  api::Descriptor api;
  std::vector<std::string> flavors;
};

std::vector<helpCreatorSnapshot> helpCreatorSnapshots(const session::Session& s) {
  std::vector<helpCreatorSnapshot> out;
  for (const auto& c : s.Creators()) {
    helpCreatorSnapshot snap{c->Name(), session::cloneCreatorAPIDescriptor(c->DescribeAPI()), {}};
    // Flavors are listed by their full name: flavor dark of creator notes becomes notes.dark.
    for (const auto& [short_, f] : c->Flavors()) snap.flavors.push_back(c->Name() + "." + short_);
    // Sorted so that the help reads the same whatever order the creator returns its flavors in.
    std::sort(snap.flavors.begin(), snap.flavors.end());
    out.push_back(std::move(snap));
  }
  return out;
}

// Describes each method of one creator as a client would call it. An entry is made for every
// method, even one without a description or with schemas that do not write.
std::vector<apitypes::HelpBlockMethod> describeHelpBlockMethods(const std::string& creator,
                                                                const std::map<std::string, api::MethodDescriptor>& ms) {
  std::vector<apitypes::HelpBlockMethod> out;
  // The table is ordered by name, which is ascending byte order.
  for (const auto& [name, m] : ms) {
    apitypes::HelpBlockMethod h;
    h.Name = name;
    h.Description = trimmed(m.Description);
    // Tested after trimming, so a description made up of blanks also gets the stock sentence.
    if (h.Description.empty()) {
      h.Description = "Call the " + name + " method on a block made by " + creator + ". No description is available.";
    }
    // The method to invoke carries the creator's name in front: open on creator notes is called as
    // notes.open. The note added below repeats this form, so the two have to stay the same.
    h.Invoke.Method = creator + "." + name;
    // Schemas that do not write are left out rather than failing the help.
    if (auto t = marshalOptionalSchema(m.Input)) h.ArgsSchema = *t;
    if (auto t = marshalOptionalSchema(m.Output)) h.OutputSchema = *t;
    for (const auto& a : m.Actions) {
      // The fields are filled by position, so this list has to follow the field order of
      // BlockActionDesc.
      h.Actions.push_back(apitypes::BlockActionDesc{a.Name, a.Title, a.Description, a.Category, a.Keywords,
                                                    base::json::Raw{a.Args.text}, a.Repeats});
    }
    h.ValidationNotes.push_back("Call it as `" + h.Invoke.Method +
                                "` with `session_id`, `block_id`, and this method's own arguments under `args`.");
    out.push_back(std::move(h));
  }
  return out;
}

std::vector<apitypes::HelpBlockType> describeHelpBlockTypes(const session::Session& s) {
  std::vector<apitypes::HelpBlockType> out;
  for (auto& snap : helpCreatorSnapshots(s)) {
    // A creator without methods offers nothing to call and gets no entry here, though listCreators
    // still includes it.
    if (snap.api.Methods.empty()) continue;
    out.push_back(apitypes::HelpBlockType{snap.name, snap.flavors, describeHelpBlockMethods(snap.name, snap.api.Methods)});
  }
  return out;
}

// Fails on the first flavor with an invalid name or a schema that does not write, and then returns
// none of the others.
base::Result<std::vector<apitypes::ListedBlockFlavor>> listedBlockCreatorFlavors(std::string_view creator,
                                                                                 const blk::Flavors& flavors) {
  // All names are checked in a pass of their own, so a bad name is reported before any schema is
  // written.
  for (const auto& [name, f] : flavors) {
    if (!blk::ValidFlavorName(name)) {
      return base::Unexpected(base::Errorf("creator {} returned invalid flavor name {}", base::Quote(creator),
                                           base::Quote(name)));
    }
  }
  std::vector<apitypes::ListedBlockFlavor> out;
  for (const auto& [name, f] : flavors) {
    // A flavor without a Spec is listed with a newly made schema, so its entry still carries
    // schema text. This differs from marshalOptionalSchema, where a missing schema stays empty.
    auto spec = f.Spec ? f.Spec : jsonschema::ConstSchemaPtr(jsonschema::NewSchema());
    auto text = jsonschema::Write(*spec);
    if (!text) {
      return base::Unexpected(base::Errorf("marshaling options schema for {}.{}: {}", creator, name, text.error()));
    }
    out.push_back(apitypes::ListedBlockFlavor{name, std::string(creator) + "." + name, f.Title, f.Description,
                                              base::json::Raw{std::move(*text)}});
  }
  return out;
}

}  // namespace

// Rows appear in the help in the order written here. A new session method needs a row of its own,
// with the input and output types its schemas are made from. The last row, block.method, brings
// its own description instead of looking one up, and its void output type leaves the output schema
// out.
std::vector<apitypes::HelpMethod> sessionHelpMethods() {
  std::vector<apitypes::HelpMethod> rows{
      tableRow<apitypes::BlockCreatorListInput, apitypes::BlockCreatorListOutput>("block_creator.list"),
      tableRow<apitypes::SessionViewInput, apitypes::SessionView>("session.view", viewSchemaOptions()),
      tableRow<apitypes::SessionListBlocksInput, apitypes::SessionListBlocksOutput>("session.list_blocks"),
      tableRow<apitypes::SessionDescribeBlockInput, apitypes::SessionDescribeBlockOutput>("session.describe_block"),
      tableRow<apitypes::SessionNewBlockInput, apitypes::SessionNewBlockOutput>("session.new_block"),
      tableRow<apitypes::SessionDetachBlockInput, apitypes::SessionMutationOutput>("session.detach_block"),
      tableRow<apitypes::SessionListClientsInput, apitypes::SessionListClientsOutput>("session.list_clients"),
      tableRow<apitypes::SessionOwnBlockInput, apitypes::SessionOwnBlockOutput>("session.own_block"),
      tableRow<apitypes::SessionDisownBlockInput, apitypes::SessionDisownBlockOutput>("session.disown_block"),
      tableRow<apitypes::SessionSetLabelInput, apitypes::SessionMutationOutput>("session.set_label"),
      tableRow<apitypes::SessionSetWindowLabelInput, apitypes::SessionMutationOutput>("session.set_window_label"),
      tableRow<apitypes::SessionSetBlockLabelInput, apitypes::SessionMutationOutput>("session.set_block_label"),
      tableRow<apitypes::SessionNewWindowInput, apitypes::SessionNewWindowOutput>("session.new_window"),
      tableRow<apitypes::SessionNewLayerInput, apitypes::SessionNewLayerOutput>("session.new_layer"),
      tableRow<apitypes::SessionFloatBlockInput, apitypes::SessionFloatBlockOutput>("session.float_block"),
      tableRow<apitypes::SessionResizeLayerInput, apitypes::SessionMutationOutput>("session.resize_layer"),
      tableRow<apitypes::SessionSetLayerStateInput, apitypes::SessionMutationOutput>("session.set_layer_state"),
      tableRow<apitypes::SessionRaiseLayerInput, apitypes::SessionMutationOutput>("session.raise_layer"),
      tableRow<apitypes::SessionLowerLayerInput, apitypes::SessionMutationOutput>("session.lower_layer"),
      tableRow<apitypes::SessionCloseLayerInput, apitypes::SessionMutationOutput>("session.close_layer"),
      tableRow<apitypes::SessionCloseWindowInput, apitypes::SessionMutationOutput>("session.close_window"),
      tableRow<apitypes::SessionMoveWindowInput, apitypes::SessionMutationOutput>("session.move_window"),
      tableRow<apitypes::SessionNewSplitInput, apitypes::SessionNewSplitOutput>("session.new_split"),
      tableRow<apitypes::SessionFocusBlockInput, apitypes::SessionMutationOutput>("session.focus_block"),
      tableRow<apitypes::SessionZoomBlockInput, apitypes::SessionZoomBlockOutput>("session.zoom_block"),
      tableRow<apitypes::SessionMoveBlockInput, apitypes::SessionMoveBlockOutput>("session.move_block"),
      tableRow<apitypes::SessionSwapBlocksInput, apitypes::SessionMutationOutput>("session.swap_blocks"),
      tableRow<apitypes::SessionFocusDirectionInput, apitypes::SessionMutationOutput>("session.focus_direction"),
      tableRow<apitypes::SessionFocusNextPaneInput, apitypes::SessionMutationOutput>("session.focus_next_pane"),
      tableRow<apitypes::SessionFocusPreviousPaneInput, apitypes::SessionMutationOutput>(
          "session.focus_previous_pane"),
      tableRow<apitypes::SessionFocusNextWindowInput, apitypes::SessionMutationOutput>("session.focus_next_window"),
      tableRow<apitypes::SessionFocusPreviousWindowInput, apitypes::SessionMutationOutput>(
          "session.focus_previous_window"),
      tableRow<apitypes::SessionFocusWindowInput, apitypes::SessionMutationOutput>("session.focus_window"),
      tableRow<apitypes::SessionResizePaneInput, apitypes::SessionMutationOutput>("session.resize_pane"),
      row<apitypes::BlockMethodInput, void>("block.method",
                                            "Call a method that a block provides and return its result."),
  };
  // Index 1 is session.view, the second row above. The note is attached by position, so a row
  // added or moved ahead of it means this index must change too.
  rows[1].ValidationNotes.push_back(
      "`revision` starts at zero for a new session and goes up by one each time the view changes. Compare "
      "revisions only within one session, and keep the view with the highest revision.");
  return rows;
}

// Returns a plain document and no error: the steps below leave out a schema that does not write
// and fill in or leave empty a missing description, so one poor entry does not cost the client the
// whole help.
apitypes::HelpDoc DescribeHelp(const session::Session& s) {
  apitypes::HelpDoc doc;
  doc.HTTP.HelpPath = "/api/help";
  doc.HTTP.ControlPath = "/api/control";
  doc.Catalog.Methods = sessionHelpMethods();
  doc.Catalog.BlockTypes = describeHelpBlockTypes(s);
  return doc;
}

// Builds one creator's listing from plain values, so the caller needs no creator object. It fails
// if the metadata, a flavor or the API description is rejected.
base::Result<apitypes::ListedBlockCreator> ListedCreator(std::string_view name, std::string_view title,
                                                         std::string_view description, std::string_view hostID,
                                                         const blk::Flavors& flavors, const api::Descriptor& d) {
  // Flavors are normalized together with the metadata: the first half of the result holds title,
  // description and host ID, the second the flavors.
  auto norm = blk::NormalizeCreatorMetadata(
      blk::CreatorInfo{std::string(title), std::string(description), std::string(hostID)}, flavors);
  if (!norm) {
    return base::Unexpected(base::Errorf("invalid metadata for creator {}: {}", base::Quote(name), norm.error()));
  }
  apitypes::ListedBlockCreator out;
  out.Name = std::string(name);
  out.Title = norm->first.Title;
  out.Description = norm->first.Description;
  out.HostID = norm->first.HostID;
  // Uses the normalized flavors, not the argument, so that they match the title and description
  // set above.
  JOV_ASSIGN_OR_RETURN(out.Flavors, listedBlockCreatorFlavors(name, norm->second));
  JOV_ASSIGN_OR_RETURN(out.API, ListedBlockAPI(name, d));
  return out;
}

// The context and the input have no effect on the result, which depends on the session alone.
base::Result<apitypes::HelpDoc> help(session::Session* s, const base::Context&, HelpInput) { return DescribeHelp(*s); }

// The first creator that cannot be listed ends the call with its error, and the entries already
// built are dropped.
base::Result<apitypes::BlockCreatorListOutput> listCreators(session::Session* s, const base::Context&,
                                                            apitypes::BlockCreatorListInput) {
  apitypes::BlockCreatorListOutput out;
  for (const auto& c : s->Creators()) {
    // Kept in a local because ListedCreator takes views of these strings, which must stay alive
    // until it returns.
    blk::CreatorInfo info = c->Describe();
    JOV_ASSIGN_OR_RETURN(auto listed, ListedCreator(c->Name(), info.Title, info.Description, info.HostID, c->Flavors(),
                                                    session::cloneCreatorAPIDescriptor(c->DescribeAPI())));
    out.Creators.push_back(std::move(listed));
  }
  return out;
}

}  // namespace internal::sessionapi
