/*
 * Pins the JSON form of the terminal's records by comparing exact strings, so the order of members
 * counts as much as their values. One test marshals records through Write to fix which empty, zero
 * or unset members appear. Another parses objects that carry extra members, and the last reads
 * field names and descriptions from the type descriptors.
 */
#include "blocks/terminal/records.h"

#include <gtest/gtest.h>

namespace blocks::terminal {
namespace {

// A marshalling error is recorded as a non-fatal failure and an empty string comes back, so the
// remaining comparisons still run.
template <class T>
std::string Write(const T& v) {
  auto out = base::json::Marshal(v);
  EXPECT_TRUE(out) << out.error().message();
  return out ? *out : "";
}

TEST(RecordsTest, OmissionRules) {
  ProcessResp running;
  EXPECT_EQ(Write(running), R"({"last_exit":null})") << "null while the program runs; the rest simply missing";
  // emplace() turns the absent list into a present one of length 0, which is what brings the
  // member into the output.
  running.Ancestors.emplace();
  EXPECT_EQ(Write(running), R"({"last_exit":null,"ancestors":[]})") << "a made empty list is written";

  // Zero cell sizes stay here, whereas ResizeReq below leaves out an unset cell height.
  SizeResp size{.Columns = 80, .Rows = 24};
  EXPECT_EQ(Write(size), R"({"columns":80,"rows":24,"cell_width_px":0,"cell_height_px":0,"owner":null,"desired":[]})");

  Mode mode{.Name = "cursor_keys", .Number = 1};
  EXPECT_EQ(Write(mode), R"({"name":"cursor_keys","number":1,"set":false})");

  EXPECT_EQ(Write(SelectionCopied{.Id = 3, .Bytes = 70000}), R"({"id":3,"bytes":70000})");
  EXPECT_EQ(Write(SelectionCopied{.Bytes = 70000}), R"({"bytes":70000})");

  EXPECT_EQ(Write(FormatResp{.Content = "hi"}), R"({"content":"hi"})");
  EXPECT_EQ(Write(FormatResp{.Content = "", .Eof = true}), R"({"content":"","eof":true})");
  EXPECT_EQ(Write(FormatResp{.Content = "ab", .Id = 2, .Total = 9}), R"({"content":"ab","id":2,"total":9})");

  EXPECT_EQ(Write(ResizeReq{.Columns = 100, .Rows = 30, .CellWidthPx = 9}),
            R"({"columns":100,"rows":30,"cell_width_px":9})");
  EXPECT_EQ(Write(TitleResp{}), R"({"title":""})");
  EXPECT_EQ(Write(TitleChanged{.Title = "vim", .Owner = ProcessRef{.Pid = 7, .Name = "vim"}}),
            R"({"title":"vim","owner":{"pid":7,"name":"vim"}})");
  // User id 0 is written out because it is a real id, root.
  EXPECT_EQ(Write(ProcessInfo{.Pid = 1, .Name = "sh"}), R"({"pid":1,"user_id":0,"name":"sh"})");
  EXPECT_EQ(Write(ResetReq{}), "{}");
  EXPECT_EQ(Write(Bell{}), "{}");
  EXPECT_EQ(Write(SizeChanged{}),
            R"({"columns":0,"rows":0,"cell_width_px":0,"cell_height_px":0,"owner":null})")
      << "a zero principal is left out";
}

TEST(RecordsTest, ReadsAcceptUnknownMembers) {
  FormatReq req;
  // Unmarshal yields an error that is false on success, the reverse of the result Write tests.
  auto err = base::json::Unmarshal(R"({"format":"vt","max_bytes":10,"later_member":{"x":[1]}})", req);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(req.Format, "vt");
  EXPECT_EQ(req.MaxBytes, 10);
  ResetReq reset;
  EXPECT_FALSE(base::json::Unmarshal(R"({"anything":true})", reset));
  BlobReadReq blob;
  EXPECT_FALSE(base::json::Unmarshal(R"({"id":5,"offset":7,"unknown":null})", blob));
  EXPECT_EQ(blob.Id, 5u);
  EXPECT_EQ(blob.Offset, 7);
  EXPECT_TRUE(IsAlternate("alternate"));
  EXPECT_FALSE(IsAlternate("Alternate"));
}

TEST(RecordsTest, Descriptions) {
  const auto& desc = base::json::DescOf<WriteReq>();
  ASSERT_EQ(desc.fields.size(), 1u);
  EXPECT_EQ(desc.fields[0].description,
            "The text to type. It can hold escape sequences for keys that aren't text, such as \\u001b[A for the up "
            "arrow.");
  const auto& fmt = base::json::DescOf<FormatReq>();
  // Fatal on a mismatch, because index 15 below exists only with at least 16 fields.
  ASSERT_EQ(fmt.fields.size(), 16u);
  EXPECT_EQ(fmt.fields[15].name, "max_bytes");
}

}  // namespace
}  // namespace blocks::terminal
