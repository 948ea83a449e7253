// The skill's embedded templates, each parsed once, at first use.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text/template.h"

namespace internal::jovskill {

// The template of a path below the templates folder ("skill_file.md",
// "skill_output.md", "hooks/session-start.md"). A template that does not
// parse is a fault of this build: it is logged once, and every call for it
// fails with the parse error.
base::Result<const base::Template*> embeddedTemplate(std::string_view path);

// Every embedded path, in the build's order.
std::vector<std::string_view> embeddedPaths();

}  // namespace internal::jovskill
