/*
 * Checks the caching wrapper and the listing built on it against a fake creator that counts its
 * calls. The tests compare those counters with what callers get back, which shows whether an
 * answer came from the cache or from the wrapped creator. A fake listing function then records the
 * names it is given and can refuse one of them, to test order and failure.
 */
#include "internal/server/core/creators.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace internal::server {
namespace {

namespace blk = sdk::block;
namespace jsonschema = ::internal::jsonschema;

// A creator that counts every call and can throw while describing itself.
class countingCreator final : public blk::Creator {
 public:
  // Atomic, because the wrapper forwards calls from whichever thread makes them and one test uses
  // sixteen threads.
  std::atomic<int> describes{0}, flavors{0}, apis{0}, creates{0}, restores{0};
  bool throws = false;
  std::string title = "Terminal";

  // Returns a recognisable error instead of a block, so a test can tell that the call reached this
  // object.
  base::Result<std::shared_ptr<blk::Block>> Create(const base::Context&, std::string_view,
                                                   const blk::Options&) override {
    ++creates;
    return base::Unexpected(base::New("no blocks here"));
  }
  blk::CreatorInfo Describe() override {
    ++describes;
    // The call is counted before the throw, so a test can see that a failing description was asked
    // for once. Flavors and DescribeAPI do not throw; the wrapper asks for them after Describe and
    // so does not reach them in that case.
    if (throws) throw std::runtime_error("plug-in went away");
    return {title, "Runs programs.", ""};
  }
  blk::api::Descriptor DescribeAPI() override {
    ++apis;
    blk::api::Descriptor d;
    d.Methods["write"] = {.Description = "Write.", .Input = jsonschema::TypeSchema("object")};
    d.Events["bell"] = jsonschema::TypeSchema("object");
    return d;
  }
  blk::Flavors Flavors() override {
    ++flavors;
    return {{"shell", blk::Flavor{"Shell", "A shell.", jsonschema::TypeSchema("object")}}};
  }
  base::Result<std::shared_ptr<blk::Block>> Restore(const base::Context&, std::string_view, const blk::Options&,
                                                    sdk::fsx::ReadFS*) override {
    ++restores;
    return base::Unexpected(base::New("nothing to restore"));
  }
};

// Changes the maps it was handed and checks that later answers are unaffected. A single load
// covers all three descriptions, so each counter stays at 1 however many calls follow.
TEST(CachedCreator, LoadsOnceAndCopiesPerCall) {
  auto inner = std::make_shared<countingCreator>();
  cachedCreator c(inner);
  auto first = c.Flavors();
  first["extra"] = blk::Flavor{"Extra", "Added by a caller.", nullptr};
  auto second = c.Flavors();
  auto third = c.Flavors();
  EXPECT_EQ(inner->flavors, 1);
  EXPECT_EQ(second.size(), 1u);
  EXPECT_EQ(third.count("extra"), 0u);
  // The records behind the maps are shared, not copied deeply.
  EXPECT_EQ(second["shell"].Spec.get(), third["shell"].Spec.get());

  auto api = c.DescribeAPI();
  api.Methods.erase("write");
  EXPECT_EQ(c.DescribeAPI().Methods.count("write"), 1u);
  EXPECT_EQ(c.Describe().Title, "Terminal");
  EXPECT_EQ(inner->describes, 1);
  EXPECT_EQ(inner->apis, 1);

  // The cache is already filled, so a later change in the wrapped creator must stay invisible.
  inner->title = "Changed";
  EXPECT_EQ(c.Describe().Title, "Terminal");
}

// Three rounds give three calls to each inner method, where a cached answer would have stopped the
// counter at 1.
TEST(CachedCreator, CreateAndRestorePassThrough) {
  auto inner = std::make_shared<countingCreator>();
  cachedCreator c(inner);
  blk::Options opts;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(c.Create(base::Background(), "shell", opts).error().message(), "no blocks here");
    EXPECT_EQ(c.Restore(base::Background(), "shell", opts, nullptr).error().message(), "nothing to restore");
  }
  EXPECT_EQ(inner->creates, 3);
  EXPECT_EQ(inner->restores, 3);
}

// Races the first load from many threads and then checks that it happened once and that no thread
// saw a half-filled cache.
TEST(CachedCreator, SixteenTasksLoadOnce) {
  auto inner = std::make_shared<countingCreator>();
  cachedCreator c(inner);
  std::vector<std::thread> tasks;
  std::atomic<int> wrong{0};
  for (int i = 0; i < 16; ++i) {
    tasks.emplace_back([&, i] {
      for (int n = 0; n < 50; ++n) {
        // The sum of task and round picks the method, so task 0 starts with Describe, task 1 with
        // Flavors and task 2 with DescribeAPI. The first load can thus be entered through any of
        // the three.
        switch ((i + n) % 3) {
          case 0:
            if (c.Describe().Title != "Terminal") ++wrong;
            break;
          case 1:
            if (c.Flavors().size() != 1) ++wrong;
            break;
          default:
            if (c.DescribeAPI().Methods.size() != 1) ++wrong;
        }
      }
    });
  }
  // Joining first makes the counters final and ends the threads' use of c and wrong, which they
  // hold by reference.
  for (auto& t : tasks) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(inner->describes, 1);
  EXPECT_EQ(inner->flavors, 1);
  EXPECT_EQ(inner->apis, 1);
}

// Describes a failing creator four times. The first call triggers the load and the log line; the
// others find the load done and return the cleared values.
TEST(CachedCreator, ThrowingCreatorIsLoggedOnceAndDescribedEmpty) {
  auto sink = std::make_shared<base::MemorySink>();
  base::Logger log(base::LoggerOptions{.sink = sink, .timestamps = false});
  auto inner = std::make_shared<countingCreator>();
  inner->throws = true;
  cachedCreator c(inner, log, "com.example.broken");
  EXPECT_EQ(c.Describe(), blk::CreatorInfo{});
  EXPECT_TRUE(c.Flavors().empty());
  EXPECT_TRUE(c.DescribeAPI().Methods.empty());
  EXPECT_TRUE(c.Describe().Title.empty());
  // Exactly one line, even though each of the four calls went through load().
  ASSERT_EQ(sink->Lines().size(), 1u);
  EXPECT_NE(sink->Lines()[0].find("creator=com.example.broken"), std::string::npos) << sink->Lines()[0];
  EXPECT_NE(sink->Lines()[0].find("plug-in went away"), std::string::npos) << sink->Lines()[0];
  EXPECT_EQ(inner->describes, 1);
}

// The entry without a creator must keep its key with a null value, so the result still has two
// entries.
TEST(WrapCreators, AbsentStaysAbsentEmptyGivesNone) {
  EXPECT_TRUE(wrapCreators({}).empty());
  auto inner = std::make_shared<countingCreator>();
  auto wrapped = wrapCreators({{"a", inner}, {"b", nullptr}});
  ASSERT_EQ(wrapped.size(), 2u);
  EXPECT_EQ(wrapped["b"], nullptr);
  auto* cached = dynamic_cast<cachedCreator*>(wrapped["a"].get());
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(cached->wrapped(), inner);
}

struct listed {
  std::string name;
  std::string title;
  size_t flavors = 0;
  size_t methods = 0;
  JOV_JSON_FIELDS(field(&listed::name, "name"), field(&listed::title, "title"), field(&listed::flavors, "flavors"),
                  field(&listed::methods, "methods"))
};

// Wraps the list in an object so that its JSON form can be checked, in particular that no creators
// are written as [] and not as null.
struct listOutput {
  std::vector<listed> creators;
  JOV_JSON_FIELDS(field(&listOutput::creators, "creators"))
};

// Builds a listing function that notes each name in seen, if given, and fails on the name equal to
// refuse. The seen vector is held by pointer and must outlive the returned function.
listedCreatorFunc<listed> fakeListed(std::vector<std::string>* seen = nullptr, std::string refuse = "") {
  return [seen, refuse](std::string_view name, const blk::CreatorInfo& info, const blk::Flavors& flavors,
                        const std::map<std::string, jsonschema::ConstSchemaPtr>&,
                        const std::map<std::string, blk::api::MethodDescriptor>& methods) -> base::Result<listed> {
    // Noted before the refusal check, so a refused name would be recorded too.
    if (seen) seen->emplace_back(name);
    if (name == refuse) return base::Unexpected(base::Errorf("invalid metadata for creator \"{}\": bad", name));
    return listed{std::string(name), info.Title, flavors.size(), methods.size()};
  };
}

TEST(ListBlockCreators, ByteOrderFirstRefusalNoneIsEmpty) {
  auto inner = std::make_shared<countingCreator>();
  // The names are given out of order on purpose. Comparison by bytes puts the capital "B" before
  // the small letters, and "a" before "a.c" because it is a prefix of it.
  auto creators = wrapCreators({{"b", inner}, {"a.c", inner}, {"a", inner}, {"B", inner}});
  std::vector<std::string> seen;
  auto got = listBlockCreators<listed>(creators, fakeListed(&seen));
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 4u);
  EXPECT_EQ(seen, (std::vector<std::string>{"B", "a", "a.c", "b"}));
  EXPECT_EQ((*got)[1].methods, 1u);
  EXPECT_EQ((*got)[1].flavors, 1u);

  // "B" and "a" are listed successfully before "a.c" is refused, yet the caller gets the error
  // alone and no partial list.
  auto refused = listBlockCreators<listed>(creators, fakeListed(nullptr, "a.c"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "invalid metadata for creator \"a.c\": bad");

  auto none = listBlockCreators<listed>({}, fakeListed());
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(base::json::Marshal(listOutput{*none}).value(), R"({"creators":[]})");
}

}  // namespace
}  // namespace internal::server
