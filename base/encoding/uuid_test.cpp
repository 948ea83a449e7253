/*
 * Checks UUID text, parsing and generation through the public functions, and ends with one test of
 * the helpers in base/random.h. The version-7 tests share the process-wide ordering state behind
 * NewV7 and detail::NewV7At, so what one test makes raises the floor for the tests after it. Upper
 * bounds on the time that NewV7 embeds therefore need slack against the wall clock.
 */
#include "base/encoding/uuid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/random.h"

namespace base {
namespace {

TEST(Uuid, TextForm) {
  const Uuid nil;
  EXPECT_TRUE(nil.IsNil());
  EXPECT_EQ(nil.String(), "00000000-0000-0000-0000-000000000000");
  // Each hex digit occurs once going up and once going down, so a swapped nibble, a wrong byte
  // order or a misplaced hyphen changes the text.
  const Uuid u(Uuid::Bytes{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10});
  EXPECT_EQ(u.String(), "01234567-89ab-cdef-fedc-ba9876543210");
  EXPECT_EQ(fmt::format("id {}", u), "id 01234567-89ab-cdef-fedc-ba9876543210");
  EXPECT_FALSE(u.IsNil());
}

TEST(Uuid, ParseAcceptedForms) {
  const std::string want = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  for (std::string_view in : {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
                              "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                              "URN:UUID:6ba7b810-9dad-11d1-80b4-00c04fd430c8", "6ba7b8109dad11d180b400c04fd430c8"}) {
    auto got = ParseUuid(in);
    ASSERT_TRUE(got.has_value()) << in << ": " << got.error().message();
    EXPECT_EQ(got->String(), want) << in;
    EXPECT_EQ(*got, kNamespaceDNS);
  }
}

TEST(Uuid, ParseRejects) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // The first three fail on length alone. The others have an accepted length (36, 38, 45 or 32)
  // and so reach the checks of separator, digits, brackets and prefix. Number parsing in the
  // manner of strtol would take the leading + as a sign.
  const Case cases[] = {
      {"", "invalid UUID length: 0"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c", "invalid UUID length: 35"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8 ", "invalid UUID length: 37"},
      {"6ba7b810x9dad-11d1-80b4-00c04fd430c8", "invalid UUID format"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430cg", "invalid UUID format"},
      {"+ba7b810-9dad-11d1-80b4-00c04fd430c8", "invalid UUID format"},
      {"(6ba7b810-9dad-11d1-80b4-00c04fd430c8)", "invalid UUID format"},
      {"urn:uuix:6ba7b810-9dad-11d1-80b4-00c04fd430c8", "invalid UUID format"},
      {"6ba7b8109dad11d180b400c04fd430cz", "invalid UUID format"},
  };
  for (const auto& c : cases) {
    auto got = ParseUuid(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().message(), c.want) << c.in;
  }
}

TEST(Uuid, V4IsRandomWithVersionAndVariant) {
  std::unordered_set<Uuid> seen;
  for (int i = 0; i < 1000; ++i) {
    const Uuid u = NewV4();
    EXPECT_EQ(u.Version(), 4);
    EXPECT_TRUE(u.IsRFC9562Variant());
    EXPECT_TRUE(seen.insert(u).second);
    const std::string s = u.String();
    EXPECT_EQ(s.size(), 36u);
    // Index 14 follows 8 digits, a hyphen, 4 digits and a hyphen: it is the high nibble of byte 6.
    EXPECT_EQ(s[14], '4');
    EXPECT_EQ(*ParseUuid(s), u);
  }
}

TEST(Uuid, V5KnownValues) {
  // Reference values from RFC 9562 and widely published examples.
  EXPECT_EQ(NewV5(kNamespaceDNS, "www.example.com").String(), "2ed6657d-e927-568b-95e1-2665a8aea6a2");
  EXPECT_EQ(NewV5(kNamespaceDNS, "python.org").String(), "886313e1-3b8a-5372-9b90-0c9aee199e5d");
  EXPECT_EQ(NewV5(kNamespaceURL, "http://python.org/").String(), "4c565f0d-3f5a-5890-b41b-20cf47701c5e");
  const Uuid a = NewV5(kNamespaceURL, "x");
  EXPECT_EQ(a, NewV5(kNamespaceURL, "x"));
  EXPECT_NE(a, NewV5(kNamespaceDNS, "x"));
  EXPECT_EQ(a.Version(), 5);
  EXPECT_TRUE(a.IsRFC9562Variant());
}

TEST(Uuid, V7CarriesTimeAndOrders) {
  const int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  const Uuid u = NewV7();
  EXPECT_EQ(u.Version(), 7);
  EXPECT_TRUE(u.IsRFC9562Variant());
  EXPECT_GE(u.UnixMilli(), before);
  // The embedded time may run ahead of the clock after a burst or an earlier test, hence a minute
  // of slack.
  EXPECT_LE(u.UnixMilli(), before + 60'000);
  Uuid prev = u;
  for (int i = 0; i < 10000; ++i) {
    const Uuid next = NewV7();
    ASSERT_LT(prev, next);
    // Text order follows byte order because the hyphens sit at fixed places and ASCII puts 0-9
    // before the lower-case a-f.
    ASSERT_LT(prev.String(), next.String());
    prev = next;
  }
}

TEST(Uuid, V7StaysOrderedWhenClockStepsBackOrBursts) {
  // A little ahead of the real clock, so that this reading wins over every
  // UUID made before without disturbing later tests in the same process.
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  const int64_t ms = now_ms + 2000;
  const int64_t base_ns = ms * 1'000'000;
  Uuid prev = detail::NewV7At(base_ns);
  EXPECT_EQ(prev.UnixMilli(), ms);
  // The same clock reading many times: the sub-millisecond counter runs on
  // and carries into the millisecond field.
  for (int i = 0; i < 5000; ++i) {
    const Uuid next = detail::NewV7At(base_ns);
    ASSERT_LT(prev, next);
    prev = next;
  }
  // From a sub-millisecond field of 0, 5000 steps of one make 4096 + 904: a single carry out of
  // the 12 bits, so the millisecond rises by exactly 1.
  EXPECT_EQ(prev.UnixMilli(), ms + 1);
  // A clock that steps back does not break the order.
  const Uuid back = detail::NewV7At(base_ns - int64_t{3'600} * 1'000'000'000);
  EXPECT_LT(prev, back);
  // The real clock is still about two seconds behind the embedded time, so the order here comes
  // from the shared state.
  EXPECT_LT(prev, NewV7());
}

TEST(Uuid, V7StrictlyOrderedAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  std::vector<std::vector<Uuid>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread fills only its own inner vector and the outer one keeps its size, so no lock is
    // needed; the joins below make the writes visible to the checks.
    threads.emplace_back([&made, t] {
      made[t].reserve(kPerThread);
      for (int i = 0; i < kPerThread; ++i) made[t].push_back(NewV7());
    });
  }
  for (auto& th : threads) th.join();
  std::set<Uuid> all;
  for (const auto& list : made) {
    for (size_t i = 1; i < list.size(); ++i) ASSERT_LT(list[i - 1], list[i]);
    all.insert(list.begin(), list.end());
  }
  EXPECT_EQ(all.size(), size_t{kThreads * kPerThread});
  // The 60 time-and-counter bits alone are unique: no two threads shared one.
  std::set<std::pair<int64_t, int>> prefixes;
  // Drops the version nibble and joins the 12 bits: bytes 0x7A and 0xBC give 0xABC.
  for (const Uuid& u : all) prefixes.insert({u.UnixMilli(), (u.bytes()[6] & 0x0F) << 8 | u.bytes()[7]});
  EXPECT_EQ(prefixes.size(), all.size());
}

TEST(Random, BytesAndBoundedInts) {
  std::array<uint8_t, 64> a{}, b{};
  ASSERT_FALSE(FillRandom(std::span<uint8_t>(a)));
  ASSERT_FALSE(FillRandom(std::span<uint8_t>(b)));
  EXPECT_NE(a, b);
  EXPECT_EQ(RandomBytes(0).size(), 0u);
  EXPECT_EQ(RandomBytes(100).size(), 100u);
  int counts[3] = {0, 0, 0};
  for (int i = 0; i < 3000; ++i) {
    const uint64_t v = RandomIntN(3);
    ASSERT_LT(v, 3u);
    ++counts[v];
  }
  // The standard deviation is about 26, so 700 lies more than eleven deviations below the mean.
  for (int c : counts) EXPECT_GT(c, 700);  // about 1000 each; far from a bias
  EXPECT_EQ(RandomIntN(1), 0u);
}

}  // namespace
}  // namespace base
