// Text templates in the manner of Go's text/template, cut down to what Jov's
// embedded texts use: plain text, {{.Field}}, {{if .Field}} with {{else}},
// {{else if .Field}} and {{end}}, {{/* comments */}}, and the trim markers
// "{{- " and " -}}", which remove the white space (spaces, tabs, newlines)
// on their side of the tag.
//
//   auto t = base::Template::Parse("hello.md", "{{- /* greeting */ -}}\nHi {{.Name}}!\n");
//   std::string out;
//   base::Error err = t->Execute(out, {{"Name", std::string("Ada")}});
//
// Data is a map of strings and booleans. A field the map lacks is an
// execution error (Go's "missingkey=error"); a string is true in {{if}} when
// it is not empty. Errors begin "template: NAME:LINE:COL: ".
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "base/io/io.h"

namespace base {

using TemplateValue = std::variant<std::string, bool>;
using TemplateData = std::map<std::string, TemplateValue, std::less<>>;

class Template {
 public:
  // Parses text; errors name the template, the line and the column of the
  // tag at fault.
  static Result<Template> Parse(std::string name, std::string_view text);

  const std::string& Name() const { return name_; }
  // Appends the rendering to out. On an error, out keeps what was rendered
  // before the failing tag.
  Error Execute(std::string& out, const TemplateData& data) const;
  // Renders, then writes the text; what rendered before an error is written
  // too.
  Error Execute(Writer& w, const TemplateData& data) const;

  struct Node;

 private:
  std::string name_;
  std::shared_ptr<const Node> root_;
};

}  // namespace base
