// Idempotency keys: the key reader, the wrapper's descriptions, the cache
// against a model, waiting repeats, and the wrapped creating methods.
#include <random>
#include <thread>

#include "base/sync/chan.h"
#include "internal/client/client.h"
#include "internal/server/core/server_fixture.h"

namespace internal::server {
namespace {

using namespace ::internal::server::testing;

// Each row gives the raw argument text and either the key or the error message expected; an empty
// err means the read must succeed. No arguments, a missing member, null and an empty string all
// read as the empty key without an error, so callers cannot tell those apart.
TEST(IdempotencyKey, ReadsTheTopLevelMemberOnly) {
  struct Case {
    std::string args, key, err;
  };
  // Sits exactly on the limit, so it is accepted, while the same text plus one x is refused as 129
  // bytes.
  const std::string k128(128, 'k');
  // Counted in characters this key would pass; it is refused because the limit counts bytes, 43 ×
  // 3 = 129.
  std::string threeByte;
  for (int i = 0; i < 43; i++) threeByte += "\xe2\x82\xac";  // 129 bytes, 43 characters
  // The long row with four stray bytes holds 21 + 4 + 104 = 129 raw bytes, but each stray byte
  // becomes a three-byte U+FFFD. The message must therefore say 21 + 12 + 104 = 137, which shows
  // that counting follows the replacement.
  std::vector<Case> cases = {
      {"", "", ""},
      {"{}", "", ""},
      {R"({"idempotency_key":null})", "", ""},
      {R"({"idempotency_key":""})", "", ""},
      {R"({"idempotency_key":"abc"})", "abc", ""},
      {R"({"idempotency_key":"a\u00e9\n"})", "a\xc3\xa9\n", ""},
      {R"({"nested":{"idempotency_key":"inner"}})", "", ""},
      // Bytes that are not UTF-8 read as the document reader reads them:
      // one U+FFFD each, so that two keys the method reads apart stay apart,
      // and the limit counts the bytes the method sees.
      {"{\"idempotency_key\":\"a\xa9\"}", "a\xef\xbf\xbd", ""},
      {"{\"idempotency_key\":\"\xff\xff\"}", "\xef\xbf\xbd\xef\xbf\xbd", ""},
      {"{\"idempotency_key\":\"" + std::string(21, 'k') + "\xff\xff\xff\xff" + std::string(104, 'k') + "\"}", "",
       "idempotency_key is 137 bytes, and the limit is 128"},
      {R"({"idempotency_key":")" + k128 + R"("})", k128, ""},
      {R"({"idempotency_key":")" + k128 + R"(x"})", "", "idempotency_key is 129 bytes, and the limit is 128"},
      {R"({"idempotency_key":")" + threeByte + R"("})", "", "idempotency_key is 129 bytes, and the limit is 128"},
      {R"({"idempotency_key":7})", "", "idempotency_key must be a string"},
      {R"({"idempotency_key":{"a":1}})", "", "idempotency_key must be a string"},
      {R"({"idempotency_key":["a"]})", "", "idempotency_key must be a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto got = requestIdempotencyKey(c.args);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.key);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
}

// Serves as both input and output of the test method. The run number in an answer tells a replay
// from a fresh run: a replay carries the number of the earlier run.
struct idemEcho {
  int64_t run = 0;
  JOV_JSON_FIELDS(field(&idemEcho::run, "run", "Which run answered."))
};
// Declares the same JSON member that the wrapper adds to descriptions, so the two descriptions
// compete for one property.
struct idemWithKey {
  std::string IdempotencyKey;
  JOV_JSON_FIELDS(field(&idemWithKey::IdempotencyKey, "idempotency_key", omitempty, "Declared by the record."))
};

TEST(IdempotentHandler, RefusesBadKeysAndDescribesTheKey) {
  auto cache = std::make_shared<idempotencyCache>();
  std::atomic<int> runs{0};
  // The counter goes up before the answer is built, so it counts executions of the inner handler
  // and not calls to the wrapper.
  auto inner = netapi::TypedHandler<idemEcho, idemEcho>(
      "test.make", "Makes a thing.", [&](const base::Context&, const netapi::Request&, idemEcho&) {
        return base::Result<idemEcho>(idemEcho{++runs});
      });
  auto h = newIdempotentHandler(inner, cache);
  // A key of the wrong type must be refused before the inner handler runs and before the cache
  // gets an entry, hence the two zero checks below.
  auto bad = h->ServeAPI(rigCaller("unix"), rigRequest("test.make", R"({"idempotency_key":12})"));
  ASSERT_FALSE(bad);
  // The text has the form of an argument decoding error and names the method, and the error must
  // still match ErrInvalidRequest through base::Is.
  EXPECT_EQ(bad.error().message(), R"(netapi: decoding args for "test.make": idempotency_key must be a string)");
  EXPECT_TRUE(base::Is(bad.error(), netapi::ErrInvalidRequest));
  EXPECT_EQ(runs.load(), 0);
  EXPECT_EQ(cache->len(), 0u);
  // Keys that differ only in bytes that are not UTF-8 are two keys.
  EXPECT_TRUE(h->ServeAPI(rigCaller("unix"), rigRequest("test.make", "{\"idempotency_key\":\"\xff\"}")));
  EXPECT_TRUE(h->ServeAPI(rigCaller("unix"), rigRequest("test.make", "{\"idempotency_key\":\"\xff\xff\"}")));
  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(cache->len(), 2u);
  // Only the run counter restarts. The cache keeps the two entries made above, so an unchanged
  // length of 2 shows that calls without a key add nothing.
  runs = 0;
  // No key: runs every time, records nothing.
  EXPECT_TRUE(h->ServeAPI(rigCaller("unix"), rigRequest("test.make", "{}")));
  EXPECT_TRUE(h->ServeAPI(rigCaller("unix"), rigRequest("test.make")));
  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(cache->len(), 2u);

  auto desc = h->MethodDesc();
  ASSERT_EQ(desc.size(), 1u);
  auto* key = desc[0].Input->FindProperty("idempotency_key");
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->description, kIdempotencyKeyDescription);
  // The added property goes after the record's own ones in the listed order.
  EXPECT_EQ(desc[0].Input->property_order.back(), "idempotency_key");
  // The inner handler's description must stay as it was, so the wrapper may not add the key to a
  // schema object that the inner handler still hands out.
  EXPECT_EQ(inner->MethodDesc()[0].Input->FindProperty("idempotency_key"), nullptr);
  // A record that declares the member keeps its own description.
  auto declared = newIdempotentHandler(
      netapi::TypedHandler<idemWithKey, idemEcho>("test.own", "Declares the key.",
                                                  [](const base::Context&, const netapi::Request&, idemWithKey&) {
                                                    return base::Result<idemEcho>(idemEcho{});
                                                  }),
      cache);
  EXPECT_EQ(declared->MethodDesc()[0].Input->FindProperty("idempotency_key")->description, "Declared by the record.");
  // A description without an input schema gets an object with the key.
  auto bare = newIdempotentHandler(
      std::make_shared<describedHandler>(netapi::MethodDesc{.Method = "test.bare", .Description = "Bare."},
                                         [](const base::Context&, const netapi::Request&)
                                             -> base::Result<netapi::Output> { return netapi::Output(); }),
      cache);
  auto in = bare->MethodDesc()[0].Input;
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->types, std::vector<std::string>{"object"});
  EXPECT_NE(in->FindProperty("idempotency_key"), nullptr);
}

// The cache against a model of what it must remember: keyed calls that
// succeed or fail from two principals to two methods, and clock steps.
TEST(IdempotencyCache, MatchesAModel) {
  // Time moves only through Advance, so model and cache see the same instants and expiry can be
  // predicted exactly.
  base::FakeClock clock;
  // Two principals, two methods and four keys make 16 possible identities, well above six, so
  // evictions happen often.
  constexpr size_t kMax = 6;
  const auto lifetime = std::chrono::minutes(10);
  idempotencyCache cache(clock, lifetime, kMax);
  struct remembered {
    idempotencyID id;
    int64_t run;
    base::Clock::MonoTime ended;
  };
  // Calls run one after another here, so end times never decrease and the front is the oldest
  // entry, both for expiry and for eviction.
  std::vector<remembered> model;  // in the order the calls ended
  // A fixed seed repeats the same sequence, so the step number printed by a failing assertion can
  // be reproduced.
  std::mt19937 rng(20261216);
  const std::string principals[] = {"peer:1000", "anonymous"};
  const std::string methods[] = {"session.new_window", "session.new_split"};
  const std::string keys[] = {"k1", "k2", "k3", "k4"};
  // The zero step keeps several calls at one instant; the last step expires everything remembered
  // so far in one go.
  const std::chrono::nanoseconds steps[] = {std::chrono::seconds(0), std::chrono::minutes(1), std::chrono::minutes(4),
                                            lifetime};
  int64_t runs = 0;
  int replays = 0, evictions = 0, expiries = 0;
  for (int i = 0; i < 3000; i++) {
    if (rng() % 5 == 0) {
      clock.Advance(steps[rng() % 4]);
      continue;
    }
    idempotencyID id{principals[rng() % 2], methods[rng() % 2], keys[rng() % 4]};
    const bool succeeds = rng() % 4 != 0;
    // The model: forget what has expired, then look the call up.
    const auto now = clock.Monotonic();
    // The bound is inclusive: an entry that ended at minute 0 is gone at minute 10 exactly.
    // Stopping at the first live entry is enough because the rest ended no earlier.
    while (!model.empty() && model.front().ended + lifetime <= now) {
      model.erase(model.begin());
      expiries++;
    }
    auto found = std::find_if(model.begin(), model.end(), [&](const remembered& r) { return r.id == id; });
    // Stays 0 unless the cache invokes the callable. Runs are numbered from 1, so 0 can only mean
    // that nothing ran.
    int64_t ran = 0;
    auto got = cache.do_(base::Background(), id.principal, id.method, id.key,
                         [&]() -> base::Result<netapi::Output> {
                           ran = ++runs;
                           if (!succeeds) return base::Unexpected(base::New("failed"));
                           return netapi::Output::Of(idemEcho{ran});
                         });
    // A hit leaves the model untouched, so a replay may neither extend an entry's life nor move it
    // to the back of the eviction order.
    if (found != model.end()) {
      ASSERT_TRUE(got.replayed) << i;
      ASSERT_EQ(ran, 0) << i;
      ASSERT_TRUE(got.result);
      ASSERT_EQ(got.result->As<idemEcho>()->run, found->run) << i;
      replays++;
    } else {
      ASSERT_FALSE(got.replayed) << i;
      ASSERT_NE(ran, 0) << i;
      ASSERT_EQ(got.result.has_value(), succeeds) << i;
      // A failed run is not added, so the next call with the same identity has to run again.
      if (succeeds) {
        model.push_back({id, ran, clock.Monotonic()});
        // The new entry goes in first and the oldest comes out after, so a seventh entry displaces
        // the first and six remain.
        if (model.size() > kMax) {
          model.erase(model.begin());
          evictions++;
        }
      }
    }
    std::vector<idempotencyID> want;
    for (const auto& r : model) want.push_back(r.id);
    // Compares order as well as content. Clock steps skip this check, so the cache has to have
    // dropped expired entries by the end of the next call, even when that call is a replay.
    ASSERT_EQ(cache.remembered(), want) << i;
    // No call is still running at this point, so the total length equals the number of remembered
    // results.
    ASSERT_EQ(cache.len(), model.size()) << i;
  }
  // These floors keep the test meaningful: a change of seed, sizes or steps that hardly reaches
  // one of the three paths fails here instead of passing quietly.
  EXPECT_GT(replays, 100);
  EXPECT_GT(evictions, 10);
  EXPECT_GT(expiries, 10);
}

TEST(IdempotencyCache, ForgetsAtTheLifetimeAndBeyondTheLimit) {
  base::FakeClock clock;
  idempotencyCache cache(clock);
  int runs = 0;
  auto call = [&]() -> base::Result<netapi::Output> { return netapi::Output::Of(idemEcho{++runs}); };
  cache.do_({}, "p", "m", "first", call);
  // One nanosecond short of the lifetime, the last instant at which the result must still replay.
  clock.Advance(kIdempotencyLifetime - std::chrono::nanoseconds(1));
  EXPECT_TRUE(cache.do_({}, "p", "m", "first", call).replayed);
  // Completes the lifetime counted from the end of the first run. The replay just before must not
  // have restarted it.
  clock.Advance(std::chrono::nanoseconds(1));
  EXPECT_FALSE(cache.do_({}, "p", "m", "first", call).replayed);  // exactly 10 minutes after it ended
  EXPECT_EQ(runs, 2);
  // The entry for "first" was remembered again by the second run, so filling the cache with a full
  // set of new keys pushes it out as the oldest.
  for (size_t i = 0; i < kIdempotencyMaxEntries; i++) cache.do_({}, "p", "m", "k" + std::to_string(i), call);
  EXPECT_EQ(cache.len(), kIdempotencyMaxEntries);
  EXPECT_FALSE(cache.do_({}, "p", "m", "first", call).replayed);  // the oldest was evicted
  // Running "first" again evicted k0, the oldest at that time, so k1 is now the oldest survivor
  // and must still replay.
  EXPECT_TRUE(cache.do_({}, "p", "m", "k1", call).replayed);
}

// A repeat while the first call runs waits for it; one whose own deadline
// passes gives up without disturbing the first call.
TEST(IdempotencyCache, RepeatsWaitForTheFirstCall) {
  struct Case {
    bool firstSucceeds;
    int wantRuns;
  };
  // If the first call succeeds, the waiting repeat shares run 1. If it fails, the repeat runs the
  // callable itself, which makes two runs.
  for (const Case& c : std::vector<Case>{{true, 1}, {false, 2}}) {
    base::FakeClock clock;
    idempotencyCache cache(clock);
    base::Chan<bool> release(0);
    std::atomic<int> runs{0};
    auto slow = [&]() -> base::Result<netapi::Output> {
      // Each run takes its own number and only run 1 blocks, so a repeat that has to run for
      // itself finishes at once and answers 2.
      int n = ++runs;
      if (n == 1) {
        release.Recv(base::Background());
        if (!c.firstSucceeds) return base::Unexpected(base::New("first failed"));
      }
      return netapi::Output::Of(idemEcho{n});
    };
    std::optional<idempotencyCache::outcome> first, repeat, impatient;
    // The spin on the next line waits until run 1 is inside the callable. Only then can the calls
    // on b and d count as repeats of a running call.
    std::thread a([&] { first = cache.do_({}, "p", "m", "k", slow); });
    while (runs.load() == 0) std::this_thread::yield();
    // The deadline is tied to the fake clock and passes only when the test advances it by five
    // seconds.
    auto [deadline, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(5), clock);
    std::thread b([&] { repeat = cache.do_({}, "p", "m", "k", slow); });
    std::thread d([&, ctx = deadline] { impatient = cache.do_(ctx, "p", "m", "k", slow); });
    clock.BlockUntil(1);  // the impatient repeat's deadline is armed
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // and it is likely waiting
    clock.Advance(std::chrono::seconds(5));
    // Joined while run 1 is still blocked, so the impatient repeat must have returned through its
    // own deadline and not because the first call ended.
    d.join();
    ASSERT_FALSE(impatient->result);
    EXPECT_TRUE(base::Is(impatient->result.error(), base::ErrDeadlineExceeded)) << impatient->result.error().message();
    EXPECT_EQ(cache.len(), 1u);  // the running entry is still there
    // Send gives back an error value, so false means the token was delivered. Both joins must come
    // before first and repeat are read, since those threads write them.
    EXPECT_FALSE(release.Send(base::Background(), true));
    a.join();
    b.join();
    cancel();
    EXPECT_EQ(first->result.has_value(), c.firstSucceeds);
    ASSERT_TRUE(repeat->result) << repeat->result.error().message();
    // With a successful first call the repeat is a replay of run 1; after a failed one it is a run
    // of its own, number 2, and not marked as replayed.
    EXPECT_EQ(repeat->replayed, c.firstSucceeds);
    EXPECT_EQ(repeat->result->As<idemEcho>()->run, c.firstSucceeds ? 1 : 2);
    EXPECT_EQ(runs.load(), c.wantRuns);
    // One result is kept either way: that of the first call, or that of the repeat which ran after
    // the failure.
    EXPECT_EQ(cache.remembered().size(), 1u);
  }
}

TEST(IdempotencyCache, RunningEntriesAreNeverEvicted) {
  base::FakeClock clock;
  idempotencyCache cache(clock, kIdempotencyLifetime, 2);
  base::Chan<bool> release(0);
  auto ok = [] { return base::Result<netapi::Output>(netapi::Output::Of(idemEcho{})); };
  std::thread slow([&] {
    // Holds k0 in the running state until the test sends on the channel, while other keys come and
    // go around it.
    cache.do_({}, "p", "m", "k0", [&] {
      release.Recv(base::Background());
      return base::Result<netapi::Output>(netapi::Output::Of(idemEcho{}));
    });
  });
  while (cache.len() == 0) std::this_thread::yield();
  // Three finished results pass through a cache limited to two, which creates pressure to evict
  // while k0 is still running.
  for (const char* k : {"k1", "k2", "k3"}) cache.do_({}, "p", "m", k, ok);
  clock.Advance(kIdempotencyLifetime);  // the remembered ones expire, the running one cannot
  cache.do_({}, "p", "m", "k4", ok);
  // The length counts the running k0 as well as the finished k4, while remembered() lists only
  // finished results.
  EXPECT_EQ(cache.len(), 2u);
  EXPECT_EQ(cache.remembered(), (std::vector<idempotencyID>{{"p", "m", "k4"}}));
  EXPECT_FALSE(release.Send(base::Background(), true));
  slow.join();
  // The order follows the end of the calls: k0 started first but ended last, so it comes after k4.
  EXPECT_EQ(cache.remembered(), (std::vector<idempotencyID>{{"p", "m", "k4"}, {"p", "m", "k0"}}));
}

TEST(IdempotencyCache, AThrowingCallRemembersNothing) {
  idempotencyCache cache;
  // The exception has to leave do_ unchanged, and the entry made for the running call has to go
  // with it.
  EXPECT_THROW(cache.do_({}, "p", "m", "k", []() -> base::Result<netapi::Output> { throw std::runtime_error("x"); }),
               std::runtime_error);
  EXPECT_EQ(cache.len(), 0u);
  // An entry left behind by the throwing call would still hold this key; the same key must run
  // again as if new.
  auto again = cache.do_({}, "p", "m", "k", [] { return base::Result<netapi::Output>(netapi::Output()); });
  EXPECT_FALSE(again.replayed);
}

TEST(IdempotencyPrincipal, TheClientRecordFirst) {
  // The record carries uid 1001 while the contexts below carry 1000, so the resulting key shows
  // which of the two was used.
  auto record = ::internal::client::New(rigPrincipal("unix", 1001), {});
  EXPECT_EQ(idempotencyPrincipal(base::Background()), "");
  EXPECT_EQ(idempotencyPrincipal(rigCaller("tcp")), "anonymous");
  EXPECT_EQ(idempotencyPrincipal(rigCaller("unix", 1000)), rigPrincipal("unix", 1000).Key());
  EXPECT_EQ(idempotencyPrincipal(record->WithContext(rigCaller("unix", 1000))), rigPrincipal("unix", 1001).Key());
  // A principal with nothing but a transport yields the empty string, the same as a context
  // without a principal.
  identity::Principal none;
  none.Transport = "tcp";
  EXPECT_EQ(idempotencyPrincipal(identity::WithPrincipal(base::Background(), none)), "");
}

TEST(IdempotentMethods, SessionCreateReplaysPerPrincipalAndMethod) {
  ServerRig rig;
  // Returns the encoded result, so equal strings mean the same answer. A failed call is recorded
  // as a test failure and returns an empty string.
  auto create = [&](const std::string& transport, int64_t uid, const std::string& args) {
    auto out = rig.srv->ServeAPI(rigCaller(transport, uid), rigRequest("session.create", args));
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    return out ? *out->Encode() : std::string();
  };
  const std::string first = create("unix", 1000, R"({"idempotency_key":"one"})");
  // Another body with the same key answers the first result.
  EXPECT_EQ(create("unix", 1000, R"({"idempotency_key":"one","label":"other"})"), first);
  EXPECT_EQ(rig.srv->Sessions()->Count(), 1);
  // The key text is the same, but another principal makes it another identity, so a new session is
  // created.
  EXPECT_NE(create("unix", 1001, R"({"idempotency_key":"one"})"), first);
  EXPECT_NE(create("tcp", 0, R"({"idempotency_key":"one"})"), first);
  EXPECT_EQ(create("tcp", 0, R"({"idempotency_key":"one"})"), create("tcp", 0, R"({"idempotency_key":"one"})"));
  // One session each for unix 1000, unix 1001 and the tcp caller; the later tcp calls were replays
  // and created none.
  EXPECT_EQ(rig.srv->Sessions()->Count(), 3);
  // session.new_window is ordered over idempotent and describes the key.
  bool described = false;
  // The flag is needed because the checks sit inside the loop: were the method not registered,
  // none of them would run and the test would pass.
  for (const auto& d : rig.srv->Router().MethodDesc()) {
    if (d.Method != "session.new_window") continue;
    described = true;
    EXPECT_TRUE(d.Ordered);
    ASSERT_NE(d.Input, nullptr);
    EXPECT_NE(d.Input->FindProperty("idempotency_key"), nullptr);
  }
  EXPECT_TRUE(described);
  // A method without the wrapper ignores the member.
  EXPECT_EQ(rig.text("unix", "session.list", R"({"idempotency_key":7})").rfind("error", 0), std::string::npos);
}

}  // namespace
}  // namespace internal::server
