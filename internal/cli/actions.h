// Actions and raw API results as the command line shows them, and the calls
// that perform a client's action with their own wait.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io/io.h"

namespace sdk::apitypes {
struct Action;
}  // namespace sdk::apitypes

namespace internal::cli {

// One line naming the arguments of an action's JSON Schema: required names
// sorted, then the optional ones sorted, each with "?" after it
// ("branch, layout?"); "object" for a schema without properties, empty for
// no schema.
std::string describeActionArgs(std::string_view schema);

// The NAME, TITLE, ARGS table in the order given; nothing at all for none.
base::Error renderActions(base::Writer& w, std::span<const sdk::apitypes::Action> actions);

// A method's raw result on one line, or indented two blanks per level, and a
// newline, in one write; a blank result prints nothing.
base::Error renderAPIJSON(base::Writer& w, std::string_view raw, bool indent);

// Refuses a blank method name and one holding a control character.
base::Error validateAPIMethodName(std::string_view name);

}  // namespace internal::cli
