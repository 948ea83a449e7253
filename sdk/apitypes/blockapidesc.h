// BlockAPIDesc: the wire form of a method table's description, as one program
// hands it to another, with its strict and pruned conversions into the method
// framework's Descriptor (blockapidesc.cpp).
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"

namespace sdk::block::api {
struct Descriptor;
}  // namespace sdk::block::api

namespace sdk::apitypes {

// BlockActionDesc is the wire form of an action: a named way to call one
// method with fixed arguments.
struct BlockActionDesc {
  std::string Name;
  std::string Title;
  std::string Description;
  std::string Category;
  std::string Keywords;
  base::json::Raw Args;
  bool Repeats = false;

  bool operator==(const BlockActionDesc&) const = default;

  JOV_JSON_FIELDS(
      field(&BlockActionDesc::Name, "name",
            "The action's short name, such as reset. Its full name, used in key bindings, is the creator's name, "
            "a dot, and this name."),
      field(&BlockActionDesc::Title, "title", "The name to show a person, such as Reset Terminal."),
      field(&BlockActionDesc::Description, "description", omitempty,
            "A sentence about what the action does, to show under its title in a menu or command palette."),
      field(&BlockActionDesc::Category, "category", omitempty, "A group of related actions, such as Pane."),
      field(&BlockActionDesc::Keywords, "keywords", omitempty,
            "More words to search for the action by, separated by spaces."),
      field(&BlockActionDesc::Args, "args", omitempty,
            "The fixed arguments the method is called with when the action runs. Left out when there are none."),
      field(&BlockActionDesc::Repeats, "repeats", omitempty,
            "True if holding the key down should run the action again, as holding an arrow key does."))
};

// BlockMethodDesc describes one method; an empty schema means none.
struct BlockMethodDesc {
  std::string Description;
  base::json::Raw InputSchema;
  base::json::Raw OutputSchema;
  std::vector<BlockActionDesc> Actions;

  bool operator==(const BlockMethodDesc&) const = default;

  JOV_JSON_FIELDS(field(&BlockMethodDesc::Description, "description", omitempty, "What the method does."),
                  field(&BlockMethodDesc::InputSchema, "input_schema", omitempty,
                        "A JSON Schema for the method's arguments."),
                  field(&BlockMethodDesc::OutputSchema, "output_schema", omitempty,
                        "A JSON Schema for the method's result."),
                  field(&BlockMethodDesc::Actions, "actions", omitempty,
                        "The actions that call this method, in the order the creator declares them."))
};

// BlockAPIDesc describes a method table on the wire: its events' schemas and
// its methods, by name.
struct BlockAPIDesc {
  std::map<std::string, base::json::Raw> Events;
  std::map<std::string, BlockMethodDesc> Methods;

  bool operator==(const BlockAPIDesc&) const = default;

  JOV_JSON_FIELDS(field(&BlockAPIDesc::Events, "events", omitempty,
                        "The block events, by name. Each value is a JSON Schema for the event's fields."),
                  field(&BlockAPIDesc::Methods, "methods", omitempty, "The block methods, by short name."))

  // The strict conversion: the first schema that does not read, or an
  // action that breaks the action rules, fails the whole description.
  base::Result<::sdk::block::api::Descriptor> BlockAPI() const;
  // The tolerant conversion, for descriptions from other programs: whatever
  // does not convert is left out and reported, events and methods in name
  // order, then the problems of Descriptor::Prune. Never fails.
  std::pair<::sdk::block::api::Descriptor, std::vector<base::Error>> PrunedBlockAPI() const;
};

}  // namespace sdk::apitypes
