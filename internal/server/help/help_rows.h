// The rows of the method help table, one file of rows per family of
// methods. Examples are JSON objects; notes are one line each, with method,
// member, event and error names in backticks.
#pragma once

#include <string_view>
#include <vector>

namespace internal::server {

struct helpRow {
  std::string_view name;
  std::string_view fallback;
  std::string_view request;
  std::string_view response;
  std::vector<std::string_view> notes;
};

// block.* and block_creator.list
const std::vector<helpRow>& blockHelpRows();
// client.* and data.connect
const std::vector<helpRow>& clientHelpRows();
// help.all, hosts.* and server.*
const std::vector<helpRow>& serverHelpRows();
// session.*
const std::vector<helpRow>& sessionHelpRows();
// target.*
const std::vector<helpRow>& targetHelpRows();

}  // namespace internal::server
