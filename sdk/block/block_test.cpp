#include "sdk/block/block.h"

#include <gtest/gtest.h>

#include <cmath>

#include "sdk/block/api/errors.h"

namespace sdk::block {
namespace {

struct DialOptions {
  std::string Host;
  int32_t Port = 0;
  bool operator==(const DialOptions&) const = default;
  JOV_JSON_FIELDS(field(&DialOptions::Host, "host"), field(&DialOptions::Port, "port"))
};

struct Unwritable {
  double X = NAN;
  JOV_JSON_FIELDS(field(&Unwritable::X, "x"))
};

TEST(DecodeOptions, Forms) {
  const DialOptions record{"example.org", 22};
  const DialOptions* null_ptr = nullptr;
  struct Case {
    std::string name;
    Options options;
    bool strict;
    std::optional<DialOptions> want;  // nothing: fails
    std::string error;                // a prefix of the failure
  };
  // Every failure but the unencodable value is the caller's input.
  const Case cases[] = {
      {"no value", Options(), false, DialOptions{}, ""},
      {"empty raw", Options::JSON(""), false, DialOptions{}, ""},
      {"empty object", Options::JSON("{}"), true, DialOptions{}, ""},
      {"members, case folded", Options::JSON(R"({"HOST":"h","port":1})"), true, DialOptions{"h", 1}, ""},
      {"unknown member, lax", Options::JSON(R"({"host":"h","extra":1})"), false, DialOptions{"h", 0}, ""},
      {"unknown member, strict", Options::JSON(R"({"host":"h","extra":1})"), true, std::nullopt,
       R"(decoding flavor options: unknown field "extra")"},
      {"two objects", Options::JSON(R"({"host":"a"} {"host":"b"})"), false, std::nullopt,
       "unexpected trailing JSON input"},
      {"object and garbage", Options::JSON(R"({"host":"a"} x)"), false, std::nullopt, "decoding flavor options: "},
      {"object and white space", Options::JSON("{\"port\":2}  \n\t"), true, DialOptions{"", 2}, ""},
      {"white space only", Options::JSON("  "), false, std::nullopt, "decoding flavor options: "},
      {"wrong kind", Options::JSON(R"({"port":"x"})"), false, std::nullopt, "decoding flavor options: "},
      {"bytes", Options(std::vector<uint8_t>{'{', '}'}), true, DialOptions{}, ""},
      {"record", Options(record), true, record, ""},
      {"pointer", Options(&record), true, record, ""},
      {"null pointer", Options(null_ptr), true, DialOptions{}, ""},
      {"another value, encoded and read", Options(std::map<std::string, int>{{"port", 3}, {"other", 1}}), false,
       DialOptions{"", 3}, ""},
      {"another record, strict", Options(std::map<std::string, int>{{"host2", 1}}), true, std::nullopt,
       R"(decoding flavor options: unknown field "host2")"},
      {"unencodable value", Options(Unwritable{}), false, std::nullopt,
       "encoding flavor options: encoding block options: "},
  };
  for (const auto& c : cases) {
    auto got = c.strict ? DecodeOptionsStrict<DialOptions>(c.options) : DecodeOptions<DialOptions>(c.options);
    if (c.want) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().message().starts_with(c.error)) << c.name << ": " << got.error().message();
      EXPECT_EQ(base::Is(got.error(), api::ErrInvalidInput), c.name != "unencodable value") << c.name;
    }
  }
}

TEST(RawOptions, Forms) {
  EXPECT_EQ(*RawOptions(Options()), "");
  EXPECT_EQ(*RawOptions(Options::JSON("not json {")), "not json {");
  EXPECT_EQ(*RawOptions(Options(DialOptions{"h<", 1})), R"({"host":"h\u003c","port":1})");
  EXPECT_EQ(*RawOptions(Options(std::string("text"))), R"("text")");
  auto bad = RawOptions(Options(Unwritable{}));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("encoding block options: ")) << bad.error().message();
}

TEST(NormalizeCreatorMetadata, TrimsAndRequires) {
  Flavors flavors{{"shell", Flavor{"  Shell ", "\tA shell.\n", nullptr}}};
  auto ok = NormalizeCreatorMetadata(CreatorInfo{" Terminal ", " Runs programs. ", " host-1 "}, flavors);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->first, (CreatorInfo{"Terminal", "Runs programs.", "host-1"}));
  EXPECT_EQ(ok->second.at("shell").Title, "Shell");
  EXPECT_EQ(ok->second.at("shell").Description, "A shell.");

  struct Case {
    CreatorInfo info;
    Flavors flavors;
    std::string error;
  };
  const Case cases[] = {
      {{"  ", "d", ""}, {}, "creator title is required"},
      {{"t", "\n", ""}, {}, "creator description is required"},
      {{"t", "d", ""}, {{"shell", Flavor{" ", "d", nullptr}}}, R"(flavor "shell" title is required)"},
      {{"t", "d", ""}, {{"shell", Flavor{"t", "", nullptr}}}, R"(flavor "shell" description is required)"},
  };
  for (const auto& c : cases) {
    auto got = NormalizeCreatorMetadata(c.info, c.flavors);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().message(), c.error);
  }
  // An empty host ID is allowed, and flavor names are not checked here.
  EXPECT_TRUE(NormalizeCreatorMetadata({"t", "d", ""}, {{"not a name!", Flavor{"t", "d", nullptr}}}));
}

class FakeCreator final : public Creator {
 public:
  base::Result<std::shared_ptr<Block>> Create(const base::Context&, std::string_view flavor,
                                              const Options&) override {
    last_flavor = std::string(flavor);
    return base::Unexpected(base::Errorf("unknown flavor {}", flavor));
  }
  CreatorInfo Describe() override { return {"Fake", "Makes nothing.", "own-host"}; }
  api::Descriptor DescribeAPI() override { return {}; }
  ::sdk::block::Flavors Flavors() override { return {{"f", Flavor{"F", "An f.", nullptr}}}; }
  base::Result<std::shared_ptr<Block>> Restore(const base::Context&, std::string_view, const Options&,
                                               fsx::ReadFS*) override {
    return base::Unexpected(base::Errorf("{}: some tunnels", ErrCannotRestore));
  }
  std::string last_flavor;
};

TEST(CreatorWithHostID, WrapsOnlyWithAHostID) {
  auto fake = std::make_shared<FakeCreator>();
  EXPECT_EQ(CreatorWithHostID(fake, ""), fake);
  auto wrapped = CreatorWithHostID(fake, "host:1");
  ASSERT_NE(wrapped, fake);
  EXPECT_EQ(wrapped->Describe(), (CreatorInfo{"Fake", "Makes nothing.", "host:1"}));
  EXPECT_EQ(wrapped->Flavors().count("f"), 1u);
  auto created = wrapped->Create(base::Background(), "shell", Options());
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), "unknown flavor shell");
  EXPECT_EQ(fake->last_flavor, "shell");
  auto restored = wrapped->Restore(base::Background(), "f", Options(), nullptr);
  ASSERT_FALSE(restored);
  EXPECT_TRUE(base::Is(restored.error(), ErrCannotRestore));
}

TEST(FlavorNames, PatternAndSplit) {
  struct Case {
    std::string_view name;
    bool valid;
  };
  const Case cases[] = {
      {"shell", true}, {"_x", true}, {"Listen-2_b", true}, {"", false}, {"2fa", false},
      {"-x", false},   {"a.b", false}, {"a b", false},     {"ü", false},  {"a\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidFlavorName(c.name), c.valid) << c.name;

  auto split = SplitFlavorName("com.brindlewharf.terminal.shell");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->first, "com.brindlewharf.terminal");
  EXPECT_EQ(split->second, "shell");
  EXPECT_FALSE(SplitFlavorName("shell"));
  EXPECT_FALSE(SplitFlavorName("com.example."));
  EXPECT_FALSE(SplitFlavorName("com.example.9lives"));
}

TEST(Identity, FromContext) {
  const auto session = apitypes::NewSessionID();
  const auto blk = NewBlockID();
  struct Case {
    std::string name;
    base::Context ctx;
    bool set;
  };
  const Case cases[] = {
      {"none", base::Background(), false},
      {"zero block", WithIdentity(base::Background(), Identity{session, {}}), false},
      {"zero session", WithIdentity(base::Background(), Identity{{}, blk}), false},
      {"both", WithIdentity(base::Background(), Identity{session, blk}), true},
  };
  for (const auto& c : cases) {
    auto [id, set] = IdentityFromContext(c.ctx);
    EXPECT_EQ(set, c.set) << c.name;
    EXPECT_EQ(id, c.set ? (Identity{session, blk}) : Identity{}) << c.name;
  }
}

}  // namespace
}  // namespace sdk::block
