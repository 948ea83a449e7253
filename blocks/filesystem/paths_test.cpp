#include "blocks/filesystem/paths.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/treecopy/treecopy.h"
#include "sdk/block/api/errors.h"
#include "sdk/block/data/data.h"

namespace blocks::filesystem {
namespace {

namespace api = ::sdk::block::api;
namespace data = ::sdk::block::data;
namespace tc = ::internal::treecopy;

TEST(FsPaths, ResolvePath) {
  struct Row {
    std::string path, wd, want;  // want "" : the failure
  } rows[] = {
      {"~", "/w", "/home/me"},
      {"~/", "/w", "/home/me"},
      {"~/a/../b", "/w", "/home/me/b"},
      {"/x//y/./z/", "/w", "/x/y/z"},
      {"rel/f", "/w", "/w/rel/f"},
      {"", "/w", "/w"},
      {"~other", "/w", "/w/~other"},  // not the home of another account
      {"a\\b:c", "/w", "/w/a\\b:c"},  // taken unchanged on this system
      {"%20x", "/w", "/w/%20x"},
      {"rel", "", ""},
      {"", "", ""},
  };
  for (const auto& r : rows) {
    auto got = resolvePath(r.path, "/home/me", r.wd);
    if (r.want.empty()) {
      ASSERT_FALSE(got) << r.path;
      EXPECT_EQ(got.error().message(), "\"" + r.path + "\" is not an absolute path and does not start with ~");
      continue;
    }
    ASSERT_TRUE(got) << r.path << ": " << got.error().message();
    EXPECT_EQ(*got, r.want) << r.path;
  }
}

TEST(FsPaths, CheckRef) {
  const std::string u = "0190a4b2-1c3d-7e4f-8a9b-0c1d2e3f4a5b";
  struct Row {
    std::string ref, prefix, text;  // text "" : accepted
  } rows[] = {
      {"upload:" + u, "upload:", ""},
      {"download:" + u, "download:", ""},
      {"download:" + u, "upload:", "ref \"download:" + u + "\" does not start with \"upload:\""},
      {"upload:0190A4B2-1C3D-7E4F-8A9B-0C1D2E3F4A5B", "upload:",
       "ref \"upload:0190A4B2-1C3D-7E4F-8A9B-0C1D2E3F4A5B\" does not end with a UUID in canonical form"},
      {"upload:{" + u + "}", "upload:", "ref \"upload:{" + u + "}\" does not end with a UUID in canonical form"},
      {"upload:urn:uuid:" + u, "upload:", "ref \"upload:urn:uuid:" + u + "\" does not end with a UUID in canonical form"},
      {"upload:0190a4b21c3d7e4f8a9b0c1d2e3f4a5b", "upload:",
       "ref \"upload:0190a4b21c3d7e4f8a9b0c1d2e3f4a5b\" does not end with a UUID in canonical form"},
      {"upload:", "upload:", "ref \"upload:\" does not end with a UUID in canonical form"},
      {"upload:" + u + "x", "upload:", "ref \"upload:" + u + "x\" does not end with a UUID in canonical form"},
  };
  for (const auto& r : rows) {
    base::Error err = checkRef(r.ref, r.prefix);
    if (r.text.empty()) {
      EXPECT_FALSE(err) << r.ref << ": " << err.message();
      continue;
    }
    ASSERT_TRUE(err) << r.ref;
    EXPECT_EQ(err.message(), r.text);
    EXPECT_TRUE(base::Is(err, api::ErrInvalidInput));
  }
}

TEST(FsPaths, Expand) {
  namespace sfs = std::filesystem;
  char tmpl[] = "/tmp/jov-fspaths-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string d = tmpl;
  for (const char* f : {"b.log", "a.log", "c.txt", "odd[1].txt"}) std::ofstream(d + "/" + f) << "x";
  using V = std::vector<std::string>;
  EXPECT_EQ(*expand(d + "/*.log"), (V{d + "/a.log", d + "/b.log"}));
  EXPECT_EQ(*expand(d + "/missing"), (V{d + "/missing"}));  // NewPlan finds out
  EXPECT_EQ(*expand(d + "/odd[1].txt"), (V{d + "/odd[1].txt"}));  // no match, but the very name exists

  auto none = expand(d + "/*\\*.log");
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), api::ErrNotFound));
  EXPECT_EQ(none.error().message(), "not found: " + d + "/*\\*.log matches nothing");

  auto bad = expand(d + "/[x");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), api::ErrInvalidInput));
  EXPECT_EQ(bad.error().message(), d + "/[x: syntax error in pattern");
  sfs::remove_all(d);
}

TEST(FsPaths, BeginAndCloseErrors) {
  base::Error notExist = tc::errf(tc::KindNotExist, "/x", "gone");
  base::Error noSpace = tc::errf(tc::KindNoSpace, "", "full");
  base::Error invalid = tc::errf(tc::KindInvalid, "/x", "is not a directory");
  EXPECT_TRUE(base::Is(beginError(notExist), api::ErrNotFound));
  EXPECT_EQ(beginError(notExist).message(), "not found: /x: gone");
  EXPECT_TRUE(base::Is(beginError(noSpace), api::ErrTooLarge));
  EXPECT_TRUE(base::Is(beginError(invalid), api::ErrInvalidInput));
  EXPECT_EQ(beginError(invalid).message(), "/x: is not a directory");

  struct Row {
    tc::Kind kind;
    data::CloseCode code;
  } rows[] = {
      {tc::KindInvalid, data::ClosePolicy},         {tc::KindMalformed, data::ClosePolicy},
      {tc::KindOverLimit, data::ClosePolicy},       {tc::KindUnsupported, data::ClosePolicy},
      {tc::KindConflict, data::ClosePolicy},        {tc::KindNoSpace, data::CloseResourceExhausted},
      {tc::KindOther, data::CloseInternal},         {tc::KindNotExist, data::CloseInternal},
      {tc::KindPermission, data::CloseInternal},    {tc::KindChanged, data::CloseInternal},
  };
  for (const auto& r : rows) {
    base::Error e = closeError(tc::errf(r.kind, "", "x"));
    EXPECT_EQ(data::CloseCodeOf(e), r.code) << r.kind;
    EXPECT_EQ(tc::KindOf(e), r.kind);
  }
  EXPECT_FALSE(closeError({}));
  base::Error dropped = base::Errno(ECONNRESET);
  EXPECT_EQ(closeError(dropped), dropped);  // the data layer decides
  EXPECT_EQ(data::CloseCodeOf(closeError(base::Error(base::ErrCanceled))),
            data::CloseCodeOf(base::Error(base::ErrCanceled)));
}

}  // namespace
}  // namespace blocks::filesystem
