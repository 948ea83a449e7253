/*
 * Checks error chains from the outside: text, identity, typed lookup, codes, and the macros that
 * pass errors up. Two sentinels with the same text, ErrSentinel and ErrTwin, show that identity
 * rests on the object and not on its words. PathError and AlwaysSentinel stand for custom nodes,
 * one with a cause and data of its own, the other with its own is().
 */
#include "base/error.h"
#include "base/joined.h"

#include <memory>

#include <gtest/gtest.h>

namespace base {
namespace {

constinit const Sentinel ErrSentinel{"sentinel"};

class PathError : public ErrorNode {
 public:
  PathError(std::string path, Error cause) : path_(std::move(path)), cause_{std::move(cause)} {}
  std::string message() const override { return path_ + ": " + cause_[0].message(); }
  std::span<const Error> causes() const override { return cause_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  Error cause_[1];
};

TEST(Error, NilAndText) {
  Error nil;
  EXPECT_FALSE(nil);
  EXPECT_EQ(nil.message(), "<nil>");
  EXPECT_FALSE(Wrap(nil, "doing"));
  EXPECT_FALSE(Join(nil, nil));
  EXPECT_EQ(Wrap(New("boom"), "reading").message(), "reading: boom");
}

TEST(Error, SentinelFoundThreeLayersDown) {
  // The chain is a formatted node, a Wrap node, another formatted node and the sentinel; the
  // argument 3 adds text but no cause.
  Error e = Errorf("locking snapshot: {}", Wrap(Errorf("open {}: {}", 3, ErrSentinel), "layer"));
  EXPECT_EQ(e.message(), "locking snapshot: layer: open 3: sentinel");
  EXPECT_TRUE(Is(e, ErrSentinel));
  EXPECT_FALSE(Is(e, New("sentinel")));  // same text, another identity
  EXPECT_FALSE(Is(Error{}, ErrSentinel));
  EXPECT_TRUE(Is(Error{}, Error{}));
}

// Declaring sentinels must run nothing at start-up and leave nothing to destroy.
static_assert(std::is_trivially_destructible_v<Sentinel>);
constinit const Sentinel ErrTwin{"sentinel"};

TEST(Error, SentinelHandlesShareOneIdentity) {
  // Each conversion makes a new handle without ownership, yet both hold the sentinel's address,
  // which is what == compares.
  Error a = ErrSentinel, b = ErrSentinel;
  EXPECT_TRUE(a);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.message(), "sentinel");
  EXPECT_TRUE(a.causes().empty());
  EXPECT_NE(a, Error(ErrTwin));  // same text, another object
  EXPECT_FALSE(Is(ErrSentinel, ErrTwin));
  Error j = Join(ErrTwin, New("other"));
  EXPECT_TRUE(Is(j, ErrTwin));
  EXPECT_FALSE(Is(j, ErrSentinel));
  EXPECT_EQ(fmt::format("{}", ErrTwin), "sentinel");
}

TEST(Error, ErrorfWithoutErrorArgumentHasNoCause) {
  Error e = Errorf("value {} out of range", 7);
  EXPECT_EQ(e.message(), "value 7 out of range");
  EXPECT_TRUE(e.causes().empty());
}

TEST(Error, ErrorfWrapsSeveralCauses) {
  Error a = New("a"), b = New("b");
  Error e = Errorf("{} and {}", a, b);
  EXPECT_TRUE(Is(e, a));
  EXPECT_TRUE(Is(e, b));
}

TEST(Error, JoinTextAndIdentity) {
  Error a = New("first"), b = Wrap(ErrSentinel, "second");
  Error j = Join(a, Error{}, b);
  EXPECT_EQ(j.message(), "first\nsecond: sentinel");
  EXPECT_TRUE(Is(j, ErrSentinel));
  EXPECT_TRUE(Is(j, a));
  // Only a join is told apart as one: a format with two causes is not.
  ASSERT_EQ(JoinedErrors(j).size(), 2u);
  // Index 1 is b because Join dropped the nil between them, and it equals b because the handle
  // shares b's node.
  EXPECT_EQ(JoinedErrors(j)[1], b);
  EXPECT_TRUE(JoinedErrors(Errorf("{} and {}", a, b)).empty());
  EXPECT_TRUE(JoinedErrors(Wrap(j, "outer")).empty());
  EXPECT_TRUE(JoinedErrors(Error{}).empty());
}

TEST(Error, AsFindsTypedNode) {
  Error e = Wrap(MakeError<PathError>("/tmp/x", ErrSentinel), "saving");
  // The pointer is borrowed from the chain, so e must stay alive while pe is used.
  const PathError* pe = As<PathError>(e);
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->path(), "/tmp/x");
  EXPECT_TRUE(Is(e, ErrSentinel));
  EXPECT_EQ(As<PathError>(New("plain")), nullptr);
}

class AlwaysSentinel : public ErrorNode {
 public:
  std::string message() const override { return "custom"; }
  // Compares target with the sentinel by identity; calling Is(target, ErrSentinel) here would
  // search target's whole chain instead.
  bool is(const Error& target) const override { return target == ErrSentinel; }
};

TEST(Error, CustomIs) {
  Error e = Wrap(MakeError<AlwaysSentinel>(), "outer");
  // The Wrap node does not match, so the search goes on to its cause, whose is() accepts the
  // sentinel though the sentinel is nowhere in the chain.
  EXPECT_TRUE(Is(e, ErrSentinel));
}

TEST(Error, CodeAndStatusHook) {
  Error e = Wrap(WithCode(New("no such session"), "session_not_found", 404), "resolving");
  EXPECT_EQ(CodeOf(e), "session_not_found");
  EXPECT_EQ(StatusOf(e), 404);
  EXPECT_EQ(e.message(), "resolving: no such session");
  EXPECT_EQ(CodeOf(New("x")), "");
  EXPECT_EQ(StatusOf(New("x")), 0);
}

Result<int> Half(int v) {
  if (v % 2) return Unexpected(Errorf("{} is odd", v));
  return v / 2;
}

// Each macro names its temporary after its line number, so two uses in one scope must stand on
// separate lines.
Result<int> Quarter(int v) {
  JOV_ASSIGN_OR_RETURN(int h, Half(v));
  JOV_ASSIGN_OR_RETURN(auto q, Half(h));
  return q;
}

Error CheckQuarter(int v) {
  // The Result's error becomes an Error through the constructor that takes std::unexpected<Error>.
  JOV_RETURN_IF_ERROR(Quarter(v));
  return {};
}

// Two in one scope, into an existing object, and of a move-only value.
Result<std::unique_ptr<int>> Boxed(int v) {
  std::unique_ptr<int> out;
  JOV_ASSIGN_OR_RETURN(int q, Quarter(v));
  JOV_ASSIGN_OR_RETURN(out, Result<std::unique_ptr<int>>(std::make_unique<int>(q)));
  return out;
}

TEST(Error, AssignOrReturnPropagates) {
  EXPECT_EQ(Quarter(8).value(), 2);
  // 6 halves to 3, so the second Half fails and its error comes back unchanged.
  EXPECT_EQ(Quarter(6).error().message(), "3 is odd");
  EXPECT_FALSE(CheckQuarter(4));
  EXPECT_EQ(CheckQuarter(2).message(), "1 is odd");
  EXPECT_EQ(*Boxed(12).value(), 3);
  // 10 halves to 5, which fails inside Quarter; the error then passes through a Result of another
  // value type.
  EXPECT_EQ(Boxed(10).error().message(), "5 is odd");
}

TEST(Error, DeepChainDoesNotOverflow) {
  Error e = ErrSentinel;
  // Each layer has one cause, which Find follows in its loop, so the search does not recurse
  // through the 1000 layers.
  for (int i = 0; i < 1000; ++i) e = Wrap(std::move(e), "w");
  EXPECT_TRUE(Is(e, ErrSentinel));
}

}  // namespace
}  // namespace base
