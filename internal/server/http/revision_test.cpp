/*
 * Checks revisionHandler against small histories in which revision 2 is the newest. A recording
 * handler stands behind it and notes which request object and arguments arrived, so the tests can
 * tell a request passed through from one rewritten. The first table covers translation and
 * refusal, the second the failures on the way up, on the way down and in the method itself, and
 * the last test the two refusal texts.
 */
#include <gtest/gtest.h>

#include "internal/server/servertest/http_fakes.h"
#include "internal/server/http/http.h"

namespace internal::server::http {
namespace {

// The newest shape of the result; a downgrade to revision 1 renames its field to old.
struct resultRecord {
  std::string New;
  JOV_JSON_FIELDS(field(&resultRecord::New, "new"))
};

// Records the request it ran and answers with out (or fails with err).
class recordingHandler final : public netapi::Handler {
 public:
  base::Result<netapi::Output> ServeAPI(const base::Context&, const netapi::Request& req) const override {
    // The address is kept for comparison only. A rewritten request is a local of ServeAPI and is
    // gone when the test looks, which is why the arguments, id and tracker are copied.
    seen = &req;
    args = req.Args;
    id = req.ID;
    tracker = req.WaitTracker;
    if (err) return base::Unexpected(err);
    return out;
  }
  mutable const netapi::Request* seen = nullptr;
  mutable std::string args, id;
  mutable std::shared_ptr<netapi::WaitTracker> tracker;
  // A typed output, so a case can prove by As that the object itself came through without being
  // encoded.
  netapi::Output out = netapi::Output::Of(resultRecord{"r"});
  base::Error err;
};

// Does nothing; the test needs a tracker that is not null to see the same pointer arrive at the
// method.
class nullTracker final : public netapi::WaitTracker {
 public:
  bool StartWait(const std::string&) override { return true; }
  void EndWait(const std::string&) override {}
};

TEST(RevisionHandler, Table) {
  auto history = servertest::renameHistory();
  servertest::FakeHTTPAPI api(servertest::renameHistory());
  api.blockMethodName = "";  // block.method keeps its own name: the block is gone
  auto tracker = std::make_shared<nullTracker>();
  struct Case {
    std::string name;
    compat::Revision revision;
    std::string method, args;
    bool sameRequest;   // the incoming request object runs
    std::string ranWith;  // the arguments the method saw
    bool raw;           // the result was re-encoded
    std::string result;   // the result's JSON
    int status;           // 0: success
  } cases[] = {
      {"newest passes untouched", 2, "fake.rename", "{\"old\":1}", true, "{\"old\":1}", false, "{\"new\":\"r\"}", 0},
      {"older, no change of its own", 1, "fake.echo", "{\"old\":1}", true, "{\"old\":1}", false, "{\"new\":\"r\"}", 0},
      {"older, both ways", 1, "fake.rename", "{\"old\":1}", false, "{\"new\":1}", true, "{\"old\":\"r\"}", 0},
      {"block.method of a gone block", 1, "block.method", "{\"old\":1}", true, "{\"old\":1}", false,
       "{\"new\":\"r\"}", 0},
      {"added later", 1, "fake.added", "{}", false, "", false, "", 400},
  };
  // A new recording handler for each case, so seen is null until this case's method runs.
  for (const auto& c : cases) {
    auto next = std::make_shared<recordingHandler>();
    revisionHandler h(api, history, c.revision, next);
    netapi::Request req{c.method, c.args, "id-7", tracker};
    auto got = h.ServeAPI(base::Background(), req);
    // The refusal is checked for status and code, and then the case ends, since there is no result
    // to read.
    if (c.status) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(statusForError(got.error()), c.status) << c.name;
      EXPECT_EQ(base::CodeOf(got.error()), "revision_too_low") << c.name;
      EXPECT_EQ(next->seen, nullptr) << c.name << ": the method must not run";
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    // Equal addresses mean the incoming request was handed on; the renamed case must show a
    // different object.
    EXPECT_EQ(next->seen == &req, c.sameRequest) << c.name;
    EXPECT_EQ(next->args, c.ranWith) << c.name;
    EXPECT_EQ(next->id, "id-7") << c.name;
    EXPECT_EQ(next->tracker, tracker) << c.name;
    EXPECT_EQ(got->IsRaw(), c.raw) << c.name;
    // For fake.rename at revision 1, {"old":1} reaches the method as {"new":1}, and its
    // {"new":"r"} comes back as {"old":"r"}.
    EXPECT_EQ(*got->Encode(), c.result) << c.name;
    if (!c.raw) {
      EXPECT_NE(got->As<resultRecord>(), nullptr) << c.name << ": the result object itself passes on";
    }
  }
}

TEST(RevisionHandler, FailuresTable) {
  // A registry whose change cannot rewrite what it is given.
  auto bad = std::make_shared<compat::Rewrite>();
  // The connection uses revision 1, so a change at revision 2 lies between it and the newest and
  // has to be applied.
  bad->Revision = 2;
  bad->Doc = "fake.strict: refuses";
  bad->Names = {"fake.strict"};
  // Fails on the way up, which makes it the client's error: 400, before the method runs.
  bad->Up = [](const compat::Message&) -> base::Result<compat::Message> {
    return base::Unexpected(base::New("cannot read the old shape"));
  };
  bad->Down = [](const compat::Message&) -> base::Result<compat::Message> {
    return base::Unexpected(base::New("cannot write the old shape"));
  };
  // Has no Up, so the request gets through and the method runs; its result then cannot be written
  // for revision 1, which is a server error with 500.
  auto loose = std::make_shared<compat::Rewrite>();
  loose->Revision = 2;
  loose->Doc = "fake.loose: results cannot go back";
  loose->Names = {"fake.loose"};
  loose->Down = bad->Down;
  auto history = compat::Must(compat::New({.Current = 2, .Min = 1, .Since = {{"fake.strict", 0}, {"fake.loose", 0}},
                                           .Changes = {bad, loose}}));
  // The handler under test translates with the history above; it asks this object for the
  // request's name alone.
  servertest::FakeHTTPAPI api(servertest::renameHistory());
  struct Case {
    std::string method;
    base::Error methodErr;
    int status;
    std::string text;
  } cases[] = {
      {"fake.strict", {}, 400, "compat: change at revision 2 (fake.strict: refuses): cannot read the old shape"},
      {"fake.loose", {}, 500,
       "translating result to API revision 1: compat: change at revision 2 (fake.loose: results cannot go back): "
       "cannot write the old shape"},
      {"fake.loose", base::New("window not found"), 404, "window not found"},
  };
  for (const auto& c : cases) {
    auto next = std::make_shared<recordingHandler>();
    // With this set the method fails first, so the third case never reaches the Down that would
    // refuse its result.
    next->err = c.methodErr;
    revisionHandler h(api, history, 1, next);
    auto got = h.ServeAPI(base::Background(), netapi::Request{c.method, "{}", "1", nullptr});
    ASSERT_FALSE(got.has_value()) << c.method;
    EXPECT_EQ(statusForError(got.error()), c.status) << c.method;
    EXPECT_EQ(got.error().message(), c.text) << c.method;
    if (c.methodErr) {
      EXPECT_TRUE(got.error() == c.methodErr) << "a method's error passes unchanged";
    }
  }
}

TEST(RevisionHandler, TooLowTexts) {
  // Since 5 is above revision 3, so the method is too new; since 0 below is not, which selects the
  // other text.
  EXPECT_EQ(revisionTooLowError("a.b", 5, 3, {1, 9}).message(),
            "method \"a.b\" needs API revision 5, but this connection uses revision 3 (the server supports 1 to 9)");
  EXPECT_EQ(revisionTooLowError("a.b", 0, 3, {1, 9}).message(),
            "method \"a.b\" no longer accepts requests from API revision 3, which this connection uses (the server "
            "supports 1 to 9)");
}

}  // namespace
}  // namespace internal::server::http
