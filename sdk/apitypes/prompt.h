// Prompts: the questions a client puts to the person using it, on behalf of
// the server, and the items a person picks from.
#pragma once

#include <string>
#include <vector>

#include "base/json/json.h"
#include "sdk/apitypes/enums.h"

namespace sdk::apitypes {

// An aggregate that can be filled by position, as in PromptItem{"a", "A"} for an ID and a title.
// Reordering the members would change what such initializers set, without a compile error, since
// the first five are all strings.
struct PromptItem {
  std::string ID;
  std::string Title;
  std::string Subtitle;
  std::string Icon;
  std::string Detail;
  // False stays off the wire, so an item with just an ID and a title is written as
  // {"id":"a","title":"A"}.
  bool Selected = false;

  bool operator==(const PromptItem&) const = default;

  JOV_JSON_FIELDS(
      field(&PromptItem::ID, "id", "Identifies the item in the answer. Unique within the prompt."),
      field(&PromptItem::Title, "title", "The item's main text."),
      field(&PromptItem::Subtitle, "subtitle", omitempty, "A second, quieter line of text."),
      field(&PromptItem::Icon, "icon", omitempty,
            "A picture for the item, by name: document, folder, branch, terminal, code, server, database, "
            "package, globe, link, person, tag, clock, star, gear or plus. Show a generic picture for a name you "
            "don't know."),
      field(&PromptItem::Detail, "detail", omitempty,
            "Short text for the far end of the row, such as a file's status."),
      field(&PromptItem::Selected, "selected", omitempty,
            "True when the item starts out chosen. Only with multiple."))
};

// Prompt is a question a client puts to the person using it.
struct Prompt {
  // Decides which members below apply: Multiple, AllowOther and Items belong to pick. The struct
  // accepts any combination, so the code that fills it has to keep them consistent.
  PromptKind Kind;
  std::string Title;
  std::string Placeholder;
  std::string Value;
  std::string Confirm;
  // Rules out AllowOther, because typed text can stand in for one item but not for a set of them.
  bool Multiple = false;
  bool AllowOther = false;
  // Holds display order. An empty list is left out, so an input prompt titled T is just
  // {"kind":"input","title":"T"}.
  std::vector<PromptItem> Items;

  // Compares items in order, so the same choices arranged differently make two prompts unequal.
  bool operator==(const Prompt&) const = default;

  JOV_JSON_FIELDS(
      field(&Prompt::Kind, "kind",
            "What the prompt asks for: input for a line of text, or pick for a choice from items. Answer "
            "not_supported for a kind you don't know."),
      field(&Prompt::Title, "title",
            "A short name for the question, such as Branch name. Show it where the person can see what is being "
            "asked."),
      field(&Prompt::Placeholder, "placeholder", omitempty, "The hint to show in the text field while it is empty."),
      field(&Prompt::Value, "value", omitempty, "The text the field starts with, for the person to edit."),
      field(&Prompt::Confirm, "confirm", omitempty,
            "The label of the control that submits the answer, such as Stage. Left out when the client should "
            "choose one."),
      field(&Prompt::Multiple, "multiple", omitempty,
            "True when the person may choose any number of items, including none. Only for pick."),
      field(&Prompt::AllowOther, "allow_other", omitempty,
            "True when the person may answer with typed text instead of an item. Only for pick without multiple."),
      field(&Prompt::Items, "items", omitempty, "The choices, in the order to show them. Only for pick."))
};

}  // namespace sdk::apitypes
