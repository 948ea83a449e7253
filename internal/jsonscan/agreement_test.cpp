// The server peeks at members such as session_id with the scanners before the
// full decode runs; if the two disagreed about which member names are the
// same, a request could name one session to the peek and another to the
// decoder. These cases pin them to one answer.
#include <gtest/gtest.h>

#include <string>

#include "base/json/json.h"
#include "internal/jsonscan/jsonscan.h"

namespace internal::jsonscan {
namespace {

struct Target {
  std::string session_id;
  JOV_JSON_FIELDS(field(&Target::session_id, "session_id"))
};

TEST(ScannerAndReaderAgree, MemberNamesUnderCaseFolding) {
  const char* names[] = {
      "session_id",
      "SESSION_ID",
      "Session_Id",
      "sess\xc4\xb0on_id",   // capital I with dot above
      "sess\xc4\xb1on_id",   // dotless i
      "\xc5\xbf" "ession_id",  // long s
      "session\\u005fid",      // escaped underscore
      "sessionid",
      "session-id",
  };
  for (const char* name : names) {
    std::string text = std::string("{\"") + name + "\":\"x\"}";
    Target t;
    ASSERT_FALSE(base::json::Unmarshal(text, t)) << text;
    auto scanned = TopLevelString(text, "session_id");
    EXPECT_EQ(scanned.has_value(), !t.session_id.empty()) << text;
  }
}

}  // namespace
}  // namespace internal::jsonscan
