// The block road's round trips against the fake server: a server that
// attaches and tells a block's kind in its resolution spares the attach and
// the description; one of the previous revision gets the old sequence and
// the very same output.
#include <gtest/gtest.h>

#include "base/text/format.h"
#include "internal/cli/clitest/clitest.h"

namespace internal::cli {
namespace {

constexpr std::string_view kRoadS = "session:00000000-0000-4000-8000-000000000001";
constexpr std::string_view kRoadW = "window:00000000-0000-4000-8000-0000000000a1";
constexpr std::string_view kRoadB = "block:00000000-0000-4000-8000-0000001234ab";

std::string roadResolved(std::string_view block_kind, bool attached) {
  std::string kind = block_kind.empty() ? "" : fmt::format(R"(,"block":{})", block_kind);
  std::string att = attached ? fmt::format(R"(,"attached":["{}"])", kRoadS) : "";
  return fmt::format(
      R"({{"results":[{{"query":"","status":"resolved","target":{{"kind":"block","session_id":"{}","window_id":"{}","block_id":"{}","label":""}}{}}}]{}}})",
      kRoadS, kRoadW, kRoadB, kind, att);
}
constexpr std::string_view kRoadTerminal = R"({"creator_name":"com.brindlewharf.terminal","flavor":"terminal"})";
constexpr std::string_view kRoadFiles = R"({"creator_name":"com.brindlewharf.fs","flavor":"com.brindlewharf.fs.fs"})";

std::string roadDescribe(std::string_view creator, std::string_view flavor) {
  return fmt::format(
      R"({{"block":{{"block_id":"{}","label":"","creator_name":"{}","flavor":"{}","placement":"placed","window_id":"{}"}},"api":{{}}}})",
      kRoadB, creator, flavor, kRoadW);
}

const std::string kRoadResolveNew = R"({"kinds":["block"],"queries":[""],"scope":{"session":"S"},"attach":true})";
// send's and capture's resolutions carry the call they make next.
const std::string kRoadResolveSend =
    R"({"kinds":["block"],"queries":[""],"scope":{"session":"S"},"attach":true,)"
    R"("then":{"method":"write","args":{"data":"hi"},"creator_name":"com.brindlewharf.terminal"}})";
const std::string kRoadResolveCapture =
    R"({"kinds":["block"],"queries":[""],"scope":{"session":"S"},"attach":true,)"
    R"("then":{"method":"format","args":{"format":"text","max_bytes":983040},"creator_name":"com.brindlewharf.terminal"}})";
const std::string kRoadAttach = fmt::format(R"({{"session_id":"{}"}})", kRoadS);
const std::string kRoadDescribeArgs = fmt::format(R"({{"session_id":"{}","block_id":"{}"}})", kRoadS, kRoadB);
const std::string kRoadWrite =
    fmt::format(R"({{"session_id":"{}","block_id":"{}","method":"write","args":{{"data":"hi"}}}})", kRoadS, kRoadB);
const std::string kRoadFormat = fmt::format(
    R"({{"session_id":"{}","block_id":"{}","method":"format","args":{{"format":"text","max_bytes":983040}}}})", kRoadS,
    kRoadB);
const std::string kRoadNotTerminal = "Error: block 1234ab is com.brindlewharf.fs.fs, not a terminal\n";

TEST(BlockRoad, AServerThatAttachesAndTellsTheKindSparesTwoCalls) {
  clitest::Fake fake;
  clitest::ExpectAll(
      &fake,
      {
          {.name = "send: the resolution, then the write",
           .args = {"send", "-s", "S", "hi"},
           .replies = {{"target.resolve", roadResolved(kRoadTerminal, true)}, {"block.method", R"({"bytes_written":2})"}},
           .requests = std::vector<clitest::Call>{{"target.resolve", kRoadResolveSend}, {"block.method", kRoadWrite}}},
          {.name = "capture: the resolution, then the format",
           .args = {"capture", "-s", "S"},
           .replies = {{"target.resolve", roadResolved(kRoadTerminal, true)}, {"block.method", R"({"content":"x\n"})"}},
           .requests = std::vector<clitest::Call>{{"target.resolve", kRoadResolveCapture}, {"block.method", kRoadFormat}},
           .out = "x\n"},
          {.name = "a block of another kind is refused as a description would have it",
           .args = {"send", "-s", "S", "hi"},
           .replies = {{"target.resolve", roadResolved(kRoadFiles, true)}},
           .requests = std::vector<clitest::Call>{{"target.resolve", kRoadResolveSend}},
           .err = kRoadNotTerminal,
           .status = 1},
          {.name = "a session the resolution did not attach is attached by session.attach",
           .args = {"send", "-s", "S", "hi"},
           .replies = {{"target.resolve", roadResolved(kRoadTerminal, false)},
                       {"session.attach", "{}"},
                       {"block.method", "{}"}},
           .requests = std::vector<clitest::Call>{{"target.resolve", kRoadResolveSend},
                                                  {"session.attach", kRoadAttach},
                                                  {"block.method", kRoadWrite}}},
          {.name = "and its failure is the command's",
           .args = {"send", "-s", "S", "hi"},
           .replies = {{"target.resolve", roadResolved(kRoadTerminal, false)},
                       {"session.attach", R"(!{"code":"not_found","message":"session gone","status":404})"}},
           .requests = std::vector<clitest::Call>{{"target.resolve", kRoadResolveSend}, {"session.attach", kRoadAttach}},
           .err = "Error: session gone\n",
           .status = 3},
          {.name = "a resolution without the kind: the description tells it",
           .args = {"send", "-s", "S", "hi"},
           .replies = {{"target.resolve", roadResolved("", true)},
                       {"session.describe_block", roadDescribe("com.brindlewharf.fs", "com.brindlewharf.fs.fs")}},
           .requests = std::vector<clitest::Call>{{"target.resolve", kRoadResolveSend},
                                                  {"session.describe_block", kRoadDescribeArgs}},
           .err = kRoadNotTerminal,
           .status = 1},
      });
}

// A server that calls the next method in the resolution answers it there:
// the command sends nothing more, and prints and fails as if it had.
TEST(BlockRoad, AServerThatActsInTheResolutionSparesTheCall) {
  auto acted = [](std::string_view then) {
    std::string r = roadResolved(kRoadTerminal, true);
    r.pop_back();
    return r + R"(,"then":)" + std::string(then) + "}";
  };
  clitest::Fake fake;
  clitest::ExpectAll(
      &fake,
      {
          {.name = "send",
           .args = {"send", "-s", "S", "hi"},
           .replies = {{"target.resolve", acted(R"({"result":{"bytes_written":2}})")}},
           .requests = std::vector<clitest::Call>{{"target.resolve", kRoadResolveSend}}},
          {.name = "send whose write failed",
           .args = {"send", "-s", "S", "hi"},
           .replies = {{"target.resolve",
                        acted(R"({"error":{"code":"conflict","message":"terminal has exited","status":409}})")}},
           .requests = std::vector<clitest::Call>{{"target.resolve", kRoadResolveSend}},
           .err = "Error: terminal has exited\n",
           .status = 1},
          {.name = "capture",
           .args = {"capture", "-s", "S"},
           .replies = {{"target.resolve", acted(R"({"result":{"content":"x\n"}})")}},
           .requests = std::vector<clitest::Call>{{"target.resolve", kRoadResolveCapture}},
           .out = "x\n"},
          {.name = "capture of a block gone meanwhile",
           .args = {"capture", "-s", "S"},
           .replies = {{"target.resolve",
                        acted(R"({"error":{"code":"not_found","message":"block not found","status":404}})")}},
           .requests = std::vector<clitest::Call>{{"target.resolve", kRoadResolveCapture}},
           .err = "Error: block not found\n",
           .status = 1},
      });
}

// The same failures, answered by block.method itself: the same words and
// status.
TEST(BlockRoad, FailuresOfTheCallReadTheSameWithoutTheResolutionsAnswer) {
  clitest::Fake fake;
  clitest::ExpectAll(
      &fake,
      {
          {.name = "send whose write failed",
           .args = {"send", "-s", "S", "hi"},
           .replies = {{"target.resolve", roadResolved(kRoadTerminal, true)},
                       {"block.method", R"(!{"code":"conflict","message":"terminal has exited","status":409})"}},
           .requests = std::vector<clitest::Call>{{"target.resolve", kRoadResolveSend}, {"block.method", kRoadWrite}},
           .err = "Error: terminal has exited\n",
           .status = 1},
          {.name = "capture of a block gone meanwhile",
           .args = {"capture", "-s", "S"},
           .replies = {{"target.resolve", roadResolved(kRoadTerminal, true)},
                       {"block.method", R"(!{"code":"not_found","message":"block not found","status":404})"}},
           .requests = std::vector<clitest::Call>{{"target.resolve", kRoadResolveCapture}, {"block.method", kRoadFormat}},
           .err = "Error: block not found\n",
           .status = 1},
      });
}

// A server of revision 33 knows neither attach nor the block's kind. It
// ignores the member it does not know, so the resolution written before the
// welcome is answered as the old one would be and goes only once; then
// attach, describe and act, and the output is what it always was.
TEST(BlockRoad, AServerOfThePreviousRevisionGetsTheOldSequence) {
  clitest::Fake fake({.revision = 33});
  const std::map<std::string, clitest::Reply> old = {
      {"target.resolve", roadResolved("", false)},
      {"session.attach", "{}"},
      {"session.describe_block", roadDescribe("com.brindlewharf.terminal", "terminal")},
      {"block.method", R"({"content":"x"})"}};
  auto oldSequence = [&](const std::string& resolve, std::string method_args) {
    return std::vector<clitest::Call>{{"target.resolve", resolve},
                                      {"session.attach", kRoadAttach},
                                      {"session.describe_block", kRoadDescribeArgs},
                                      {"block.method", std::move(method_args)}};
  };
  auto files = old;
  files["session.describe_block"] = roadDescribe("com.brindlewharf.fs", "com.brindlewharf.fs.fs");
  clitest::ExpectAll(&fake, {
                                {.name = "send",
                                 .args = {"send", "-s", "S", "hi"},
                                 .replies = old,
                                 .requests = oldSequence(kRoadResolveSend, kRoadWrite)},
                                {.name = "capture adds the newline",
                                 .args = {"capture", "-s", "S"},
                                 .replies = old,
                                 .requests = oldSequence(kRoadResolveCapture, kRoadFormat),
                                 .out = "x\n"},
                                {.name = "a block of another kind",
                                 .args = {"send", "-s", "S", "hi"},
                                 .replies = files,
                                 .requests = std::vector<clitest::Call>{{"target.resolve", kRoadResolveSend},
                                                                        {"session.attach", kRoadAttach},
                                                                        {"session.describe_block", kRoadDescribeArgs}},
                                 .err = kRoadNotTerminal,
                                 .status = 1},
                            });
}

// focus and zoom attach to the target's session and read nothing of the
// attachment: a resolution that attached spares it.
TEST(BlockRoad, FocusAndZoomTakeTheAttachmentOfTheResolution) {
  clitest::Fake fake;
  const std::string focusArgs = fmt::format(R"({{"session_id":"{}","block_id":"{}"}})", kRoadS, kRoadB);
  clitest::ExpectAll(
      &fake,
      {
          {.name = "focus",
           .args = {"focus", "-s", "S", "-w", "1", "x"},
           .replies = {{"target.resolve", roadResolved(kRoadTerminal, true)}, {"session.focus_block", "{}"}},
           .requests = std::vector<clitest::Call>{
               {"target.resolve", R"({"kinds":["block"],"queries":["x"],"scope":{"session":"S","window":"1"},"attach":true})"},
               {"session.focus_block", focusArgs}}},
          {.name = "zoom",
           .args = {"zoom", "-s", "S"},
           .replies = {{"target.resolve", roadResolved(kRoadTerminal, true)}, {"session.zoom_block", R"({"zoomed":true})"}},
           .requests = std::vector<clitest::Call>{{"target.resolve", kRoadResolveNew},
                                                  {"session.zoom_block", focusArgs}}},
          {.name = "zoom, not attached by the resolution",
           .args = {"zoom", "-s", "S"},
           .replies = {{"target.resolve", roadResolved(kRoadTerminal, false)},
                       {"session.attach", R"({"view":{}})"},
                       {"session.zoom_block", R"({"zoomed":true})"}},
           .requests = std::vector<clitest::Call>{{"target.resolve", kRoadResolveNew},
                                                  {"session.attach", kRoadAttach},
                                                  {"session.zoom_block", focusArgs}}},
      });
}

// kill and rename take the attachment too; a session the resolution could
// not attach is attached as before, and one gone meanwhile is skipped.
TEST(BlockRoad, KillAndRenameTakeTheAttachmentOfTheResolution) {
  constexpr std::string_view s2 = "session:00000000-0000-4000-8000-000000000002";
  const std::string two = fmt::format(
      R"({{"results":[{{"query":"a","status":"resolved","target":{{"kind":"session","session_id":"{}","label":"a"}}}},)"
      R"({{"query":"b","status":"resolved","target":{{"kind":"session","session_id":"{}","label":"b"}}}}],"attached":["{}"]}})",
      kRoadS, s2, kRoadS);
  const std::string one = fmt::format(
      R"({{"results":[{{"query":"a","status":"resolved","target":{{"kind":"session","session_id":"{}","label":"a"}}}}],"attached":["{}"]}})",
      kRoadS, kRoadS);
  const std::string only2 = fmt::format(R"({{"session_id":"{}"}})", s2);
  clitest::Fake fake;
  clitest::ExpectAll(
      &fake,
      {
          {.name = "kill: the first attached by the resolution, the second by session.attach",
           .args = {"kill", "a", "b"},
           .replies = {{"target.resolve", two}, {"session.attach", "{}"}, {"session.destroy", "{}"}},
           .requests = std::vector<clitest::Call>{
               {"target.resolve", R"({"kinds":["session"],"queries":["a","b"],"attach":true})"},
               {"session.destroy", kRoadAttach},
               {"session.attach", only2},
               {"session.destroy", only2}}},
          {.name = "kill: the second gone meanwhile is skipped",
           .args = {"kill", "a", "b"},
           .replies = {{"target.resolve", two},
                       {"session.attach", R"(!{"code":"session_not_found","message":"gone","status":404})"},
                       {"session.destroy", "{}"}},
           .requests = std::vector<clitest::Call>{
               {"target.resolve", R"({"kinds":["session"],"queries":["a","b"],"attach":true})"},
               {"session.destroy", kRoadAttach},
               {"session.attach", only2}}},
          {.name = "session rename",
           .args = {"session", "rename", "a", "new"},
           .replies = {{"target.resolve", one}, {"session.set_label", "{}"}},
           .requests = std::vector<clitest::Call>{
               {"target.resolve", R"({"kinds":["session"],"queries":["a"],"attach":true})"},
               {"session.set_label", fmt::format(R"({{"session_id":"{}","label":"new"}})", kRoadS)}}},
      });
}

}  // namespace
}  // namespace internal::cli
