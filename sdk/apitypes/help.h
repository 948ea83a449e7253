// What a session tells clients and coding agents about itself: the help
// document of session.help and the creator listing of block_creator.list.
// Schemas are carried as JSON text.
#pragma once

#include <string>
#include <vector>

#include "base/json/json.h"
#include "sdk/apitypes/blockapidesc.h"

namespace sdk::apitypes {

// One flavor inside a ListedBlockCreator. Name and Flavor carry the same identity at two lengths:
// under a creator named a.b, the short name shell goes with the flavor a.b.shell. Nothing here
// derives one from the other, so the code that fills the record must keep the two in step.
struct ListedBlockFlavor {
  std::string Name;
  std::string Flavor;
  std::string Title;
  std::string Description;
  // Held as JSON text, not as a parsed value. An empty schema drops the key, so a missing
  // options_schema says only that no schema was given, not that the flavor takes no options.
  base::json::Raw OptionsSchema;
  bool operator==(const ListedBlockFlavor&) const = default;
  JOV_JSON_FIELDS(field(&ListedBlockFlavor::Name, "name", "The flavor's short name, such as shell."),
                  field(&ListedBlockFlavor::Flavor, "flavor",
                        "The full flavor name to create blocks with: the creator's name, a dot, and the short name."),
                  field(&ListedBlockFlavor::Title, "title", "The name to show a person."),
                  field(&ListedBlockFlavor::Description, "description", "A sentence about the flavor."),
                  field(&ListedBlockFlavor::OptionsSchema, "options_schema", omitempty,
                        "A JSON Schema for the options a block of this flavor is created with."))
};

// One entry of the creator list. The API description sits here and not in the flavors, so one set
// of methods and events stands for every flavor of the creator.
struct ListedBlockCreator {
  std::string Name;
  std::string Title;
  std::string Description;
  std::string HostID;
  // The sort order is a promise to readers that the struct does not enforce; whoever fills the
  // vector must sort it. Order also counts in operator==, so the same flavors in another order
  // make the records unequal.
  std::vector<ListedBlockFlavor> Flavors;
  BlockAPIDesc API;
  std::vector<std::string> Features;
  bool operator==(const ListedBlockCreator&) const = default;
  JOV_JSON_FIELDS(field(&ListedBlockCreator::Name, "name", "The creator's name, such as com.brindlewharf.terminal."),
                  field(&ListedBlockCreator::Title, "title", "The name to show a person."),
                  field(&ListedBlockCreator::Description, "description", "A sentence about the creator."),
                  field(&ListedBlockCreator::HostID, "host_id", omitempty,
                        "Identifies the machine and account its blocks run as."),
                  field(&ListedBlockCreator::Flavors, "flavors", "The flavors it makes, sorted by short name."),
                  field(&ListedBlockCreator::API, "api", "The methods and events of the blocks it makes."),
                  field(&ListedBlockCreator::Features, "features", omitzero, "Optional abilities of the creator."))
};

struct BlockCreatorListInput {
  JOV_JSON_FIELDS()
};

// Wrapping the list in an object leaves room for more keys beside creators without changing the
// shape of the result.
struct BlockCreatorListOutput {
  std::vector<ListedBlockCreator> Creators;
  bool operator==(const BlockCreatorListOutput&) const = default;
  JOV_JSON_FIELDS(field(&BlockCreatorListOutput::Creators, "creators", "The creators, sorted by name."))
};

// Shared by HelpMethod and HelpBlockMethod so that both state the call in the same shape. Callers
// send this Method, not the Name beside it: for a block method, Name is only the short name.
struct HelpInvoke {
  std::string Method;
  bool operator==(const HelpInvoke&) const = default;
  JOV_JSON_FIELDS(field(&HelpInvoke::Method, "method", "The method name to send."))
};

struct HelpMethod {
  std::string Name;
  std::string Description;
  HelpInvoke Invoke;
  // False is the default and omitempty drops it, so the key appears only on local methods; a
  // reader must take a missing key as false.
  bool Local = false;
  // This and the next three fields are JSON text, and each is dropped on its own when empty. A
  // method may therefore have an input schema and no example, or the reverse.
  base::json::Raw InputSchema;
  base::json::Raw OutputSchema;
  base::json::Raw RequestExample;
  base::json::Raw ResponseExample;
  // Prose for rules the schemas do not express, so arguments that satisfy InputSchema can still
  // break one of these.
  std::vector<std::string> ValidationNotes;
  bool operator==(const HelpMethod&) const = default;
  JOV_JSON_FIELDS(field(&HelpMethod::Name, "name", "The method's name."),
                  field(&HelpMethod::Description, "description", "What the method does."),
                  field(&HelpMethod::Invoke, "invoke", "How to call it."),
                  field(&HelpMethod::Local, "local", omitempty,
                        "True for a method the client library answers itself."),
                  field(&HelpMethod::InputSchema, "input_schema", omitempty, "A JSON Schema for its arguments."),
                  field(&HelpMethod::OutputSchema, "output_schema", omitempty, "A JSON Schema for its result."),
                  field(&HelpMethod::RequestExample, "request_example", omitempty, "An example request."),
                  field(&HelpMethod::ResponseExample, "response_example", omitempty, "An example response."),
                  field(&HelpMethod::ValidationNotes, "validation_notes", omitempty,
                        "Rules the arguments or the result follow beyond their schemas."))
};

// Describes a method that blocks provide, as opposed to one of the catalog's own methods in
// HelpMethod. It has no examples and no local flag, but lists the actions that lead to the method.
struct HelpBlockMethod {
  std::string Name;
  std::string Description;
  HelpInvoke Invoke;
  // Covers only the value under args, not the whole request as sent; checking a complete request
  // against it would compare the wrong level.
  base::json::Raw ArgsSchema;
  base::json::Raw OutputSchema;
  std::vector<BlockActionDesc> Actions;
  std::vector<std::string> ValidationNotes;
  bool operator==(const HelpBlockMethod&) const = default;
  JOV_JSON_FIELDS(field(&HelpBlockMethod::Name, "name", "The method's short name."),
                  field(&HelpBlockMethod::Description, "description", "What the method does."),
                  field(&HelpBlockMethod::Invoke, "invoke", "How to call it."),
                  field(&HelpBlockMethod::ArgsSchema, "args_schema", omitempty,
                        "A JSON Schema for the method's own arguments, sent under args."),
                  field(&HelpBlockMethod::OutputSchema, "output_schema", omitempty, "A JSON Schema for its result."),
                  field(&HelpBlockMethod::Actions, "actions", omitempty, "The actions that call this method."),
                  field(&HelpBlockMethod::ValidationNotes, "validation_notes", omitempty, "How to call it."))
};

// Groups block methods by creator: the flavors share the one Methods list. Flavors holds full
// names, so an entry matches ListedBlockFlavor::Flavor and not its short Name.
struct HelpBlockType {
  std::string Creator;
  std::vector<std::string> Flavors;
  std::vector<HelpBlockMethod> Methods;
  bool operator==(const HelpBlockType&) const = default;
  JOV_JSON_FIELDS(field(&HelpBlockType::Creator, "creator", "The creator that makes these blocks."),
                  field(&HelpBlockType::Flavors, "flavors", omitempty, "Its full flavor names, sorted."),
                  field(&HelpBlockType::Methods, "methods", omitempty, "The methods its blocks provide."))
};

// The methods key is written even for an empty list, while block_types disappears when there are
// none, so a reader must accept its absence.
struct HelpCatalog {
  std::vector<HelpMethod> Methods;
  std::vector<HelpBlockType> BlockTypes;
  bool operator==(const HelpCatalog&) const = default;
  JOV_JSON_FIELDS(field(&HelpCatalog::Methods, "methods", "The methods a client can call."),
                  field(&HelpCatalog::BlockTypes, "block_types", omitempty,
                        "The kinds of block that provide methods of their own."))
};

struct HelpHTTP {
  std::string HelpPath;
  std::string ControlPath;
  // The one optional path. Clients must cope with a missing data_path; the other four keys are
  // written even when their strings are empty.
  std::string DataPath;
  std::string LLMSTxtPath;
  std::string LLMSHTMLPath;
  bool operator==(const HelpHTTP&) const = default;
  JOV_JSON_FIELDS(field(&HelpHTTP::HelpPath, "help_path", "Where this document is served."),
                  field(&HelpHTTP::ControlPath, "control_path", "The control connection's WebSocket path."),
                  field(&HelpHTTP::DataPath, "data_path", omitempty, "The data connection's WebSocket path."),
                  field(&HelpHTTP::LLMSTxtPath, "llms_txt_path", "Where a text guide for coding agents is served."),
                  field(&HelpHTTP::LLMSHTMLPath, "llms_html_path", "Where the same guide is served as HTML."))
};

// The catalog is embedded, so its keys stand beside http and there is no catalog key: {"http":
// {...}, "methods": [...], "block_types": [...]}. A key added to HelpCatalog therefore lands at
// the top level of the document and must not be named http.
struct HelpDoc {
  HelpHTTP HTTP;
  HelpCatalog Catalog;
  bool operator==(const HelpDoc&) const = default;
  JOV_JSON_FIELDS(field(&HelpDoc::HTTP, "http", "The server's HTTP paths."), embed(&HelpDoc::Catalog))
};

}  // namespace sdk::apitypes
