// The output of list and inspection commands: a column table for people,
// bare IDs for scripts, or the server's own JSON reply, indented.
//
//   listOptions opts;
//   listFlags(cmd, opts, "sessions");     // --json, -q/--quiet, --short
//   renderListTable(out, {"label", "id"}, sessions,
//                   [&](const ListedSession& s) { return std::vector<std::string>{s.Label, formatListID(opts, s.SessionID)}; });
#pragma once

#include <concepts>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io/io.h"
#include "base/json/json.h"
#include "internal/cli/command/command.h"
#include "sdk/apitypes/ids.h"

namespace internal::cli {

struct listOptions {
  bool json = false;
  bool quiet = false;
  bool short_ = true;  // --short
};

// Any typed ID: Short() is the last six hex digits, String() the full ID.
template <class T>
concept resourceID = requires(const T& id) {
  { id.Short() } -> std::convertible_to<std::string>;
  { id.String() } -> std::convertible_to<std::string>;
};

// --json ("output WHAT as JSON"), -q/--quiet and --short, with --json and
// --quiet refused together before the command runs.
void listFlags(command::Command& cmd, listOptions& options, std::string_view what);

template <resourceID ID>
std::string formatListID(const listOptions& options, const ID& id) {
  return options.short_ ? id.Short() : id.String();
}
// "…" and the six digits: how messages and candidate lists name a thing.
template <resourceID ID>
std::string formatShortID(const ID& id) {
  return "\u2026" + id.Short();
}
// "-" for a block nobody owns.
std::string formatShortBlockOwner(const sdk::apitypes::ClientID& owner);

// The aligned table of header and rows; server text in cells is escaped.
base::Error writeListTable(base::Writer& w, std::span<const std::string> headers,
                           const std::vector<std::vector<std::string>>& rows);

// One line of headers (upper-cased), one per row, columns two blanks apart
// at least; trailing blanks dropped. An empty list prints the header alone.
template <class Row>
base::Error renderListTable(base::Writer& w, std::span<const std::string> headers, std::span<const Row> rows,
                            const std::function<std::vector<std::string>(const Row&)>& cells) {
  std::vector<std::vector<std::string>> table;
  table.reserve(rows.size());
  for (const Row& row : rows) table.push_back(cells(row));
  return writeListTable(w, headers, table);
}

// The full ID of every row, one per line.
template <class Row, class IDFn>
base::Error renderListQuiet(base::Writer& w, std::span<const Row> rows, IDFn id) {
  for (const Row& row : rows) {
    JOV_CHECK_ERR(base::WriteString(w, id(row).String() + "\n"));
  }
  return {};
}

// Any raw reply, indented two blanks per level; blank text prints {}.
base::Error renderRawJSON(base::Writer& w, std::string_view raw);
// A list reply with member present as [] when the server left it out or null.
base::Error renderListJSON(base::Writer& w, std::string_view raw, std::string_view member);

// raw with member name first, holding value's JSON; other members of that
// name are dropped, the rest keep their order. Written compact.
base::Result<std::string> withLeadingMemberRaw(std::string_view raw, std::string_view name,
                                               const base::json::Raw& value);
template <class T>
base::Result<std::string> withLeadingMember(std::string_view raw, std::string_view name, const T& value) {
  JOV_ASSIGN_OR_RETURN(std::string encoded, base::json::Marshal(value));
  return withLeadingMemberRaw(raw, name, base::json::Raw{std::move(encoded)});
}

}  // namespace internal::cli
