/*
 * Prints lists and replies as aligned tables or as indented JSON. A table is laid out whole in
 * memory, since column widths depend on all its rows, and then written line by line until a write
 * fails. JSON is repaired and indented before the first write, so a reply that does not parse
 * prints nothing.
 */
#include "internal/cli/output.h"

#include "internal/cli/align.h"
#include "internal/rawjson/indent.h"
#include "internal/rawjson/rawjson.h"
#include "base/text/strings.h"

namespace internal::cli {

void listFlags(command::Command& cmd, listOptions& options, std::string_view what) {
  command::OptionSet& set = cmd.Options();
  set.Bool(&options.json, "json", 0, false, "output " + std::string(what) + " as JSON");
  set.Bool(&options.quiet, "quiet", 'q', false, "print IDs only, one per line");
  set.Bool(&options.short_, "short", 0, true, "show short IDs (--short=false shows full IDs)");
  cmd.MarkExclusive({"json", "quiet"});
}

std::string formatShortBlockOwner(const sdk::apitypes::ClientID& owner) {
  return owner.IsZero() ? "-" : formatShortID(owner);
}

base::Error writeListTable(base::Writer& w, std::span<const std::string> headers,
                           const std::vector<std::vector<std::string>>& rows) {
  Aligner aligner;
  std::string line;
  for (size_t i = 0; i < headers.size(); ++i) {
    if (i) line += '\t';
    // Only ASCII letters are raised; the bytes of a multi-byte character pass through unchanged.
    for (char c : headers[i]) line += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  aligner.Write(line + "\n");
  for (const auto& row : rows) {
    line.clear();
    for (size_t i = 0; i < row.size(); ++i) {
      if (i) line += '\t';
      // A raw tab would start a new column in the aligner, so CellText has to escape those inside
      // a cell first.
      line += CellText(row[i]);
    }
    aligner.Write(line + "\n");
  }
  const std::string text = aligner.Flush();
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    // Without a newline nl is npos, and substr then takes all that is left.
    std::string_view l = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    while (!l.empty() && (l.back() == ' ' || l.back() == '\r')) l.remove_suffix(1);
    JOV_CHECK_ERR(base::WriteString(w, std::string(l) + "\n"));
  }
  return {};
}

base::Error renderRawJSON(base::Writer& w, std::string_view raw) {
  std::string_view text = raw;
  if (base::TrimSpace(text).empty()) text = "{}";
  auto indented = rawjson::Indent(text);
  if (!indented) return base::Errorf("formatting the server's JSON reply: {}", indented.error());
  return base::WriteString(w, *indented + "\n");
}

base::Error renderListJSON(base::Writer& w, std::string_view raw, std::string_view member) {
  // A missing member is added at the end, so {"next":2} gains "sessions": [] after next, while a
  // null one is replaced in its place.
  auto fixed = rawjson::EnsureArray(raw, member);
  if (!fixed) return base::Errorf("formatting the server's JSON reply: {}", fixed.error());
  return renderRawJSON(w, *fixed);
}

base::Result<std::string> withLeadingMemberRaw(std::string_view raw, std::string_view name,
                                               const base::json::Raw& value) {
  // Only an object can take a member, so a reply such as [] fails here.
  auto obj = rawjson::DecodeObject(raw);
  if (!obj) return base::Unexpected(base::Errorf("reading the server's JSON reply: {}", obj.error()));
  rawjson::Object out;
  out.members.push_back({std::string(name), value});
  for (auto& m : obj->members) {
    if (m.Name != name) out.members.push_back(std::move(m));
  }
  return out.MarshalJSON();
}

}  // namespace internal::cli
