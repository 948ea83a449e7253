// The server.whoami reply that jov whoami --json lays over its own report.
//
// Checked, for a reply that decodes as the client's record does:
//   - the merge fails only for a reply that is no object, with "reading the
//     server.whoami reply: ";
//   - otherwise the output is one JSON object followed by a newline, and it
//     names every member of the reply and every member of the report.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "fuzz/oracle.h"
#include "internal/cli/whoami.h"
#include "internal/rawjson/rawjson.h"

namespace {

using fuzz::Show;

std::set<std::string> WhoamiNames(const internal::rawjson::Object& o) {
  std::set<std::string> out;
  for (const auto& m : o.members) out.insert(m.Name);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  const std::string_view text = fuzz::AsText(data, size);
  sdk::apitypes::ServerWhoamiOutput decoded;
  if (base::json::Unmarshal(text, decoded)) return 0;

  internal::cli::whoamiReport report;
  report.whoami = decoded;
  report.whoamiRaw.text = std::string(text);
  base::BufferWriter out;
  base::Error err = internal::cli::whoamiJSON(out, report);
  auto reply = internal::rawjson::DecodeObject(text);
  if (!reply) {
    FUZZ_CHECK(err, "a reply that is no object was merged: {}", Show(text));
    FUZZ_CHECK(err.message().starts_with("reading the server.whoami reply: "), "{}", Show(err.message()));
    return 0;
  }
  FUZZ_CHECK(!err, "merging {} failed: {}", Show(text), Show(err.message()));
  const std::string& doc = out.str();
  FUZZ_CHECK(doc.ends_with("\n"), "{}", Show(doc));
  base::json::Value parsed;
  FUZZ_CHECK(!base::json::Unmarshal(doc, parsed), "output is no JSON: {}", Show(doc));
  auto merged = internal::rawjson::DecodeObject(doc);
  FUZZ_CHECK(merged.has_value(), "output is no object: {}", Show(doc));
  const std::set<std::string> names = WhoamiNames(*merged);
  for (const auto& m : reply->members) FUZZ_CHECK(names.count(m.Name) == 1, "member {} lost", Show(m.Name));
  for (const char* own : {"principal", "endpoint", "pid", "instance_id", "started_at", "jov_version", "exit_empty",
                          "session_count"}) {
    FUZZ_CHECK(names.count(own) == 1, "member {} lost: {}", own, Show(doc));
  }
  return 0;
}
