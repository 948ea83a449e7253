/*
 * Marshals the file access and privacy status results and compares the exact JSON text, so member
 * order, spacing and left-out members are all part of the check. The marshalling happens while the
 * table is built; one loop then judges the stored results.
 */
#include "sdk/apitypes/privacy.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json/json.h"
#include "sdk/apitypes/enums.h"

namespace sdk::apitypes {
namespace {

// Lists without omitempty must come out as [], while empty text is dropped: the /b entry has no
// message and the unset status has no responsible_path.
TEST(PrivacyResults, ListsAreAlwaysWrittenEvenWhenEmpty) {
  struct Case {
    std::string name;
    base::Result<std::string> got;
    std::string want;
  } cases[] = {
      {"file access", base::json::Marshal(ServerAppleGrantFileAccessOutput{}), R"({"files":[]})"},
      {"privacy status unset", base::json::Marshal(ServerApplePrivacyStatusOutput{}), R"({"services":[]})"},
      {"file access result",
       base::json::Marshal(ServerAppleGrantFileAccessOutput{{FileAccessResult{"/a", FileAccessDenied, "EPERM"},
                                                             FileAccessResult{"/b", FileAccessReadable, ""}}}),
       R"({"files":[{"path":"/a","access":"denied","message":"EPERM"},{"path":"/b","access":"readable"}]})"},
      {"privacy services",
       base::json::Marshal(ServerApplePrivacyStatusOutput{
           std::vector<PrivacyServiceStatus>{PrivacyServiceStatus{PrivacyService("files"), PrivacyStatusNotDetermined}},
           "/Applications/Jov.app"}),
       R"({"services":[{"service":"files","status":"not_determined"}],"responsible_path":"/Applications/Jov.app"})"},
  };
  for (auto& c : cases) {
    // Must stop here on failure, because the next line dereferences the result.
    ASSERT_TRUE(c.got) << c.name << ": " << c.got.error().message();
    EXPECT_EQ(*c.got, c.want) << c.name;
  }
}

}  // namespace
}  // namespace sdk::apitypes
