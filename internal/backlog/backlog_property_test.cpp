// Random writes, attaches of destinations that fail after some bytes,
// detaches, ends and closes, checked step by step against a model that keeps
// the bytes as a plain list.
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "internal/backlog/backlog.h"

namespace internal::backlog {
namespace {

// Everything every destination received, in the order received.
struct PropertyWire {
  // One string is shared by the destinations of a run, so bytes that arrive in the wrong order
  // across two of them show up too.
  std::string bytes;
};

// Takes `room` bytes in all, then fails; may be told the end of output.
class PropertyDst : public base::Writer, public CloseWriter {
 public:
  PropertyDst(PropertyWire& wire, size_t room, bool endFails) : wire_(wire), room_(room), endFails_(endFails) {}
  base::IOResult Write(std::string_view p) override {
    // Using up the room exactly is still a success. With room 5, a 5-byte write passes and the
    // next single byte gets a count of 0 and the error.
    const size_t n = std::min(room_, p.size());
    wire_.bytes.append(p.substr(0, n));
    room_ -= n;
    if (n < p.size()) return {n, base::New("destination full")};
    return {n, {}};
  }
  base::Error CloseWrite() override {
    // Counted before the refusal, so attempts that fail are compared with the model as well.
    ends++;
    if (endFails_) return base::New("end refused");
    return {};
  }
  int ends = 0;

 private:
  PropertyWire& wire_;
  size_t room_;
  bool endFails_;
};

// Stands for one PropertyDst and must sit at the same index in the model's dsts as the real one in
// the test's vector.
struct ModelDst {
  size_t room = 0;
  bool endFails = false;
  int ends = 0;
};

// The writer as a list of bytes.
struct PropertyModel {
  int64_t limit = 0;
  std::string accepted;   // every byte a Write accepted
  std::string delivered;  // what destinations took
  std::string held;
  std::optional<size_t> dst;  // index into dsts
  std::vector<ModelDst> dsts;
  // These match codeOf. Codes 3 and 4 are returned from calls but not stored here, because neither
  // fails the writer for good.
  int err = 0;  // 0 none, 1 limit, 2 closed
  bool ended = false;

  size_t take(size_t d, std::string_view p) {
    const size_t n = std::min(dsts[d].room, p.size());
    dsts[d].room -= n;
    delivered.append(p.substr(0, n));
    return n;
  }
  // The held bytes are lost but stay in accepted, which is why the test compares delivered plus
  // held with accepted only while err is 0.
  void overflow() {
    err = 1;
    held.clear();
    dst.reset();
  }
  // The count and whether it failed (and how).
  std::pair<size_t, int> write(std::string_view p) {
    if (err) return {0, err};
    if (ended) return {0, 3};
    if (dst && !p.empty()) {
      const size_t n = take(*dst, p);
      // Added before the limit check, since the destination has these bytes even when the rest
      // overflows.
      accepted.append(p.substr(0, n));
      if (n == p.size()) return {n, 0};
      dst.reset();
      // With limit 64, room 3 and a 70-byte write, 3 bytes are taken and 67 are left, so the
      // result is a count of 3 with code 1.
      if (held.size() + (p.size() - n) > static_cast<size_t>(limit)) {
        overflow();
        return {n, 1};
      }
      held.append(p.substr(n));
      accepted.append(p.substr(n));
      return {p.size(), 0};
    }
    if (p.empty()) return {0, 0};
    if (held.size() + p.size() > static_cast<size_t>(limit)) {
      overflow();
      return {0, 1};
    }
    held.append(p);
    accepted.append(p);
    return {p.size(), 0};
  }
  bool deliverEnd(size_t d) {
    dsts[d].ends++;
    if (dsts[d].endFails) {
      dst.reset();
      return false;
    }
    return true;
  }
  // 0 fine, err codes, 4 a destination's failure.
  int attach(std::optional<size_t> d) {
    if (err) return err;
    dst = d;
    if (!d) return 0;
    if (!held.empty()) {
      const size_t n = take(*d, held);
      if (n < held.size()) {
        dst.reset();
        held.erase(0, n);
        return 4;
      }
      held.clear();
    }
    // A replay that falls short has returned by now, so the end is told only to a destination that
    // took all the held bytes.
    if (ended && !deliverEnd(*d)) return 4;
    return 0;
  }
  int closeWrite() {
    if (err) return err;
    if (ended) return 0;
    ended = true;
    // The result is ignored because a refused end only drops dst, and closeWrite still reports
    // success.
    if (dst) deliverEnd(*dst);
    return 0;
  }
  void close() {
    if (!err) err = 2;
    dst.reset();
    held.clear();
  }
};

// Errors made by the destinations themselves fall through to 4, the code attach returns for them.
int codeOf(const base::Error& e) {
  if (!e) return 0;
  if (base::Is(e, ErrLimitExceeded)) return 1;
  if (base::Is(e, ErrClosed)) return 2;
  if (base::Is(e, ErrWriteAfterEnd)) return 3;
  return 4;
}

TEST(BacklogProperty, MatchesAByteListModel) {
  // Fixed seeds let a failure be run again; the traces name the seed and step to stop at.
  for (uint32_t seed : {20261216u, 7u, 99u, 12345u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto pick = [&](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); };
    // Gives 64 to 4159, so many runs have a limit below kMinReserve.
    const int64_t limit = 64 + pick(4096);
    auto wp = std::make_unique<Writer>(limit);
    PropertyWire wire;
    PropertyModel m;
    m.limit = limit;
    std::vector<std::shared_ptr<PropertyDst>> dsts;
    int counter = 0;
    for (int step = 0; step < 3000; step++) {
      SCOPED_TRACE(step);
      Writer& w = *wp;
      const uint32_t op = pick(100);
      if (op < 55) {
        // Lengths run from 0 to limit / 3 + 1, so empty writes occur and a few writes in a row
        // reach the limit. For limit 64 that is 0 to 22.
        std::string p(pick(static_cast<uint32_t>(limit / 3) + 2), '\0');
        // counter runs on across writes, so neighbouring bytes differ and a lost or swapped one
        // changes the string.
        for (char& c : p) c = static_cast<char>('a' + (counter++ % 26));
        auto got = w.Write(p);
        auto want = m.write(p);
        ASSERT_EQ(got.n, want.first);
        ASSERT_EQ(codeOf(got.err), want.second);
      } else if (op < 80) {
        // One in four destinations never fills up; the others take from 0 to 2 * limit - 1 bytes,
        // enough to fail in a replay or in a later write.
        const size_t room = pick(4) == 0 ? SIZE_MAX : pick(static_cast<uint32_t>(limit) * 2);
        const bool endFails = pick(5) == 0;
        dsts.push_back(std::make_shared<PropertyDst>(wire, room, endFails));
        m.dsts.push_back(ModelDst{room, endFails, 0});
        ASSERT_EQ(codeOf(w.Attach(dsts.back())), m.attach(dsts.size() - 1));
      } else if (op < 90) {
        if (pick(2) == 0) {
          ASSERT_EQ(codeOf(w.Attach(nullptr)), m.err ? m.err : 0);
          if (!m.err) m.dst.reset();
        } else {
          w.Detach();
          m.dst.reset();
        }
      } else if (op < 96) {
        ASSERT_EQ(codeOf(w.CloseWrite()), m.closeWrite());
      } else if (op < 97) {
        ASSERT_FALSE(w.Close());
        m.close();
      } else if (m.err || m.ended) {
        // Start over now and then, so long runs keep exercising the live paths.
        wp = std::make_unique<Writer>(limit);
        m = PropertyModel{};
        m.limit = limit;
        wire.bytes.clear();
        // Indexes in the model point into this vector, so both must be emptied together.
        dsts.clear();
      }
      Writer& w2 = *wp;
      ASSERT_EQ(wire.bytes, m.delivered);
      ASSERT_EQ(w2.Buffered(), m.held.size());
      ASSERT_LE(static_cast<int64_t>(w2.Buffered()), limit);
      ASSERT_LE(static_cast<int64_t>(w2.Reserved()), limit);
      ASSERT_EQ(w2.Attached(), m.dst.has_value());
      ASSERT_EQ(codeOf(w2.Err()), m.err);
      if (!m.err) {
        ASSERT_EQ(m.delivered + m.held, m.accepted);  // each byte once, in order
      }
      // Looks at the replaced destinations too, so an end sent to an old one is caught.
      for (size_t i = 0; i < dsts.size(); i++) ASSERT_EQ(dsts[i]->ends, m.dsts[i].ends);
    }
  }
}

}  // namespace
}  // namespace internal::backlog
