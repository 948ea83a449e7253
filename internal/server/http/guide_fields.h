// Markdown lists written from JSON Schemas, for the API guide: one item per
// member with its type in words, whether it is required, its description
// and constraints, and nested objects as indented sub-lists.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/jsonschema/schema.h"

namespace internal::server::http {

// Where an object with a given set of fields was first written out.
struct llmsListedObject {
  std::string path;
  std::string section;
};

// The state shared by the lists of one method (its arguments and its
// result), one event or one control message, so that an object written out
// once is referred to afterwards instead of repeated.
class llmsFieldSet {
 public:
  // The list for the schema; for a schema without properties a sentence
  // (emptyText for a closed empty object); empty text for no schema.
  std::string render(const jsonschema::ConstSchemaPtr& schema, std::string_view emptyText, std::string_view section);

  std::map<std::string, std::string> anchors;  // $anchor -> the member name that declared it
  std::map<std::string, llmsListedObject> listed;
};

// The type of a schema in words, such as "string or null" or "array of 4
// numbers". anchors may be empty.
std::string llmsType(const jsonschema::Schema* s, const std::map<std::string, std::string>& anchors);

// The sentence for a schema without properties.
std::string llmsNoFields(const jsonschema::Schema& s, std::string_view emptyText);

// "1,048,576 bytes (1 MiB)".
std::string llmsBytes(int64_t n);
// "120 seconds", "1 second", or the compact form ("1m30.5s", "500ms").
std::string llmsDuration(std::chrono::nanoseconds d);

}  // namespace internal::server::http
