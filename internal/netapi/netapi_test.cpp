/*
 * Exercises decoding, routing, flag wrappers, lazy schemas and the errors, mostly through echo(),
 * a typed handler whose result repeats its arguments and so shows what the decoder delivered.
 * Whether a schema was built is observed with Made() or a counter inside the make function; since
 * comparing a LazySchema with nullptr already builds it, the order of such checks matters. Faults
 * that end in Fatal abort the process, so they run as death tests in a child process.
 */
#include "internal/netapi/netapi.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/sync/waitgroup.h"
#include "sdk/block/api/errors.h"

namespace internal::netapi {
namespace {

// Either member may be missing from the arguments; it then keeps its default, "" or 0.
struct EchoIn {
  std::string SessionID;
  int Count = 0;
  JOV_JSON_FIELDS(field(&EchoIn::SessionID, "session_id", omitempty, "The session."),
                  field(&EchoIn::Count, "count", omitempty, "How many."))
};
struct EchoOut {
  std::string Seen;
  int Count = 0;
  JOV_JSON_FIELDS(field(&EchoOut::Seen, "seen", "What arrived."), field(&EchoOut::Count, "count", "How many."))
};

// The counter goes up only when the function itself runs, which is after decoding succeeded. The
// pointer is captured as it is, so the counter must outlive the handler.
std::shared_ptr<const HandlerDesc> echo(std::atomic<int>* calls = nullptr) {
  return TypedHandler<EchoIn, EchoOut>(
      "test.echo", "Echoes its arguments.",
      [calls](const base::Context&, const Request&, EchoIn& in) -> base::Result<EchoOut> {
        if (calls) ++*calls;
        return EchoOut{in.SessionID, in.Count};
      });
}

// Each case goes through the handler's ServeAPI rather than DecodeArgs alone, so it also shows
// whether the function was reached.
TEST(DecodeArgs, Table) {
  struct Case {
    const char* name;
    std::string args;
    std::string want_seen;  // on success
    std::string want_err;   // prefix of the error text; empty for success
  };
  const Case cases[] = {
      {"empty is {}", "", "", ""},
      {"null leaves defaults", "null", "", ""},
      {"unknown members ignored", R"({"zzz":1,"session_id":"s1"})", "s1", ""},
      {"other letter case", R"({"Session_ID":"s2"})", "s2", ""},
      {"later duplicate wins", R"({"session_id":"a","session_id":"b"})", "b", ""},
      {"two objects", "{} {}", "", "netapi: unexpected trailing JSON in args for \"test.echo\": "},
      {"array", "[1]", "", "netapi: decoding args for \"test.echo\": "},
      {"wrong kind", R"({"count":"x"})", "", "netapi: decoding args for \"test.echo\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each case, so the expected count is exactly 1 or 0.
    std::atomic<int> calls = 0;
    auto h = echo(&calls);
    Request req{.Method = "test.echo", .Args = c.args, .ID = "1"};
    auto out = h->ServeAPI(base::Background(), req);
    if (c.want_err.empty()) {
      ASSERT_TRUE(out) << out.error().message();
      // Asserted first because the next check dereferences the pointer.
      ASSERT_NE(out->As<EchoOut>(), nullptr);
      EXPECT_EQ(out->As<EchoOut>()->Seen, c.want_seen);
      EXPECT_EQ(calls, 1);
    } else {
      ASSERT_FALSE(out);
      // rfind from position 0 gives 0 only when the text starts with the prefix; what follows is
      // the reader's own wording, which the table leaves open.
      EXPECT_EQ(out.error().message().rfind(c.want_err, 0), 0u) << out.error().message();
      // The sentinel matches through InvalidRequestError::is, the type through base::As; callers
      // can use either.
      EXPECT_TRUE(base::Is(out.error(), ErrInvalidRequest));
      EXPECT_NE(base::As<InvalidRequestError>(out.error()), nullptr);
      // Arguments that fail to decode stop the call before the function runs.
      EXPECT_EQ(calls, 0);
    }
  }
}

TEST(DecodeArgs, TrailingErrorKeepsTheReaderErrorAsCause) {
  Request req{.Method = "m", .Args = "{} {}"};
  EchoIn in;
  base::Error err = DecodeArgs(req, in);
  ASSERT_TRUE(err);
  // The SyntaxError sits two levels down, below the Errorf text and the InvalidRequestError.
  EXPECT_NE(base::As<base::json::SyntaxError>(err), nullptr);
}

TEST(Router, ServesExactNamesAndReportsTheRest) {
  Router r;
  EXPECT_TRUE(r.MethodDesc().empty());
  r.Handle("test.echo", echo());
  r.HandleFunc("test.plain", [](const base::Context&, const Request&) -> base::Result<Output> {
    return Output::Raw(R"({"raw":true})");
  });
  auto out = r.ServeAPI(base::Background(), Request{.Method = "test.plain"});
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->IsRaw());
  EXPECT_EQ(*out->Encode(), R"({"raw":true})");

  // Differs from the registered name only in letter case, which is enough to miss: names match
  // exactly, unlike the JSON member names in the table above.
  auto missing = r.ServeAPI(base::Background(), Request{.Method = "Test.Echo"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "netapi: no handler for method \"Test.Echo\"");
  EXPECT_EQ(base::CodeOf(missing.error()), "method_not_found");
  EXPECT_NE(base::As<MethodNotFoundError>(missing.error()), nullptr);

  // The plain function is not listed; the typed one is, with its schemas.
  auto descs = r.MethodDesc();
  ASSERT_EQ(descs.size(), 1u);
  EXPECT_EQ(descs[0].Method, "test.echo");
  EXPECT_EQ(descs[0].Description, "Echoes its arguments.");
  // The comparison calls get(), so this is where the input schema is built.
  EXPECT_NE(descs[0].Input, nullptr);
  EXPECT_NE(descs[0].Output, nullptr);
  EXPECT_FALSE(descs[0].Ordered);
  EXPECT_FALSE(descs[0].Local);
}

TEST(Router, TypedResultEncodesItself) {
  auto out = echo()->ServeAPI(base::Background(), Request{.Method = "test.echo", .Args = R"({"count":3})"});
  ASSERT_TRUE(out);
  // Members come in field-list order, and "seen" is written although it is empty.
  EXPECT_EQ(*out->Encode(), R"({"seen":"","count":3})");
}

// The text comes from the cause and the wire code from the CodeError around it, and both pass
// through the typed handler unchanged.
TEST(Router, TypedErrorHidesTheResult) {
  auto h = TypedHandler<EchoIn, EchoOut>("t", "d", [](const base::Context&, const Request&, EchoIn&) -> base::Result<EchoOut> {
    return base::Unexpected(NewCodeError(sdk::apitypes::ErrorCodeConflict, base::New("busy")));
  });
  auto out = h->ServeAPI(base::Background(), Request{.Method = "t"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "busy");
  EXPECT_EQ(base::CodeOf(out.error()), "conflict");
}

TEST(Router, WrappersCopyAndMarkDescriptions) {
  auto base_h = echo();
  auto local = LocalHandler(base_h);
  // Wraps the wrapper, so Local is set by the inner one and Ordered by the outer one.
  auto both = OrderedHandler(local);
  EXPECT_TRUE(local->MethodDesc()[0].Local);
  EXPECT_FALSE(local->MethodDesc()[0].Ordered);
  EXPECT_TRUE(both->MethodDesc()[0].Local);
  EXPECT_TRUE(both->MethodDesc()[0].Ordered);
  // The wrapped handler's own list is unchanged.
  EXPECT_FALSE(base_h->MethodDesc()[0].Local);
  EXPECT_FALSE(base_h->MethodDesc()[0].Ordered);
  auto out = both->ServeAPI(base::Background(), Request{.Method = "test.echo", .Args = R"({"session_id":"x"})"});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->As<EchoOut>()->Seen, "x");

  // Quick adds to the marks it finds, in the descriptions and in the marks
  // alike, and leaves what it wraps unmarked.
  auto quick = QuickHandler(both);
  // QuickHandler passes false for Local and Ordered, which leaves the inner marks standing instead
  // of clearing them.
  for (const auto& d : quick->MethodDesc()) EXPECT_TRUE(d.Quick && d.Local && d.Ordered) << d.Method;
  for (const auto& m : quick->MethodMarks()) EXPECT_TRUE(m.Quick && m.Local && m.Ordered) << m.Method;
  EXPECT_FALSE(both->MethodDesc()[0].Quick);
  EXPECT_FALSE(both->MethodMarks()[0].Quick);
  // On an unmarked handler Quick is the only flag that appears.
  EXPECT_FALSE(QuickHandler(echo())->MethodMarks()[0].Ordered);
}

TEST(LazySchema, MadeOnceAtTheFirstReadAndSharedByCopies) {
  std::atomic<int> made{0};
  auto make = [&made] {
    ++made;
    return ::internal::jsonschema::ConstSchemaPtr(::internal::jsonschema::TypeSchema("object"));
  };
  LazySchema s = LazySchema::Deferred(make);
  // Copied before anything is built, so both hold the same unbuilt state.
  LazySchema copy = s;
  EXPECT_FALSE(s.Made());
  EXPECT_EQ(made.load(), 0);
  // This comparison is the first read. It goes through the copy, yet s reports Made() afterwards.
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(s.Made());
  EXPECT_EQ(s.get().get(), copy.get().get());
  EXPECT_EQ(made.load(), 1);

  // Readers racing on a fresh one wait for the one build.
  LazySchema racy = LazySchema::Deferred(make);
  std::vector<std::thread> readers;
  std::atomic<const ::internal::jsonschema::Schema*> seen{nullptr};
  std::atomic<int> differ{0};
  for (int i = 0; i < 8; i++) {
    readers.emplace_back([&] {
      const auto* p = racy.get().get();
      const ::internal::jsonschema::Schema* expected = nullptr;
      // The first thread swaps its pointer in and skips the comparison. For the others the
      // exchange fails and loads the stored pointer into expected, so a second build with another
      // address would count in differ.
      if (!seen.compare_exchange_strong(expected, p) && expected != p) ++differ;
    });
  }
  for (auto& t : readers) t.join();
  // One build from the first schema and one for all eight readers, as both use the same counter.
  EXPECT_EQ(made.load(), 2);
  EXPECT_EQ(differ.load(), 0);

  // Ready and empty schemas read as they are.
  EXPECT_TRUE(LazySchema().Made());
  EXPECT_EQ(LazySchema(), nullptr);
  // A null make function gives an empty schema, not one that fails when read.
  EXPECT_EQ(LazySchema::Deferred(nullptr), nullptr);
  EXPECT_TRUE(LazySchema(::internal::jsonschema::TypeSchema("string")).Made());
}

// Registering, marking and routing a typed method make no schema; asking for
// its description still gives them.
TEST(Router, MarksAndCallsMakeNoSchema) {
  Router r;
  r.Handle("test.echo", OrderedHandler(LocalHandler(echo())));
  auto marks = r.MethodMarks();
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0].Method, "test.echo");
  EXPECT_TRUE(marks[0].Ordered);
  EXPECT_TRUE(marks[0].Local);
  // Decoding works from the record's field list, so a served call needs no schema either.
  ASSERT_TRUE(r.ServeAPI(base::Background(), Request{.Method = "test.echo", .Args = R"({"count":1})"}));
  auto descs = r.MethodDesc();
  ASSERT_EQ(descs.size(), 1u);
  // Made() only looks. It has to be asked before the nullptr comparison below, which would build
  // the schema.
  EXPECT_FALSE(descs[0].Input.Made());
  EXPECT_FALSE(descs[0].Output.Made());
  EXPECT_TRUE(descs[0].Ordered);
  EXPECT_TRUE(descs[0].Local);
  ASSERT_NE(descs[0].Input, nullptr);
  EXPECT_NE(descs[0].Input->FindProperty("session_id"), nullptr);
  // Later descriptions share what was made.
  EXPECT_TRUE(r.MethodDesc()[0].Input.Made());
}

TEST(Errors, TextsCodesAndMatching) {
  base::Error cause = sdk::block::api::ErrNotFound;
  base::Error inv = NewInvalidRequestError(cause);
  EXPECT_EQ(inv.message(), "not found");
  EXPECT_TRUE(base::Is(inv, ErrInvalidRequest));
  // The wrapper adds its own sentinel without hiding the cause, so both match.
  EXPECT_TRUE(base::Is(inv, sdk::block::api::ErrNotFound));
  // Without a cause there is no text to borrow, so the fixed one is used.
  EXPECT_EQ(NewInvalidRequestError({}).message(), "invalid request");
  EXPECT_EQ(base::MakeError<LocalMethodError>("server.stop").message(),
            "method \"server.stop\" requires the local Unix socket");
  // LocalMethodError does not override code(), so no wire code is found for it.
  EXPECT_EQ(base::CodeOf(base::MakeError<LocalMethodError>("x")), "");
  base::Error coded = NewCodeError(sdk::apitypes::ErrorCodeTimeout, cause);
  EXPECT_EQ(coded.message(), "not found");
  EXPECT_EQ(base::CodeOf(coded), "timeout");
  EXPECT_TRUE(base::Is(coded, sdk::block::api::ErrNotFound));
}

using RouterDeathTest = ::testing::Test;

// GoogleTest runs suites whose names end in DeathTest before the others, so these start before the
// LazySchema test creates its threads.
TEST(RouterDeathTest, RegistrationFaultsStopTheProgram) {
  EXPECT_DEATH({ Router r; r.Handle("", echo()); }, "netapi: invalid pattern");
  EXPECT_DEATH({ Router r; r.Handle("x", nullptr); }, "netapi: nil handler");
  EXPECT_DEATH({ Router r; r.HandleFunc("x", nullptr); }, "netapi: nil handler");
  EXPECT_DEATH(
      {
        Router r;
        r.Handle("session.create", echo());
        r.Handle("session.create", echo());
      },
      "netapi: multiple registrations for \"session.create\"");
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // arguments.
  EXPECT_DEATH(((void)TypedHandler<EchoIn, EchoOut>("", "d", nullptr)),
               "netapi: TypedHandler requires a non-empty method");
  EXPECT_DEATH(((void)TypedHandler<EchoIn, EchoOut>("m", "", nullptr)),
               "netapi: TypedHandler requires a non-empty description");
}

// Has a field list, so it compiles as a handler's argument, but the schema generator refuses it.
struct Unschemable {
  int bad = 0;
  JOV_JSON_FIELDS(field(&Unschemable::bad, "bad", ""))
};

TEST(RouterDeathTest, SchemaFailureNamesTheRecord) {
  // The pattern allows anything before the name, so a namespace in the type name does not matter.
  EXPECT_DEATH((void)MustSchema<Unschemable>(), "netapi: generating schema for .*Unschemable");
  // A typed handler meets the fault when its schema is first read.
  auto h = TypedHandler<Unschemable, EchoOut>(
      "test.bad", "Cannot be described.",
      [](const base::Context&, const Request&, Unschemable&) -> base::Result<EchoOut> { return EchoOut{}; });
  // Creating the handler and asking for its description both succeed; get() is what stops the
  // program.
  EXPECT_DEATH((void)h->MethodDesc()[0].Input.get(), "netapi: generating schema for .*Unschemable");
}

}  // namespace
}  // namespace internal::netapi
