// Test helpers of the multiplexer: sinks, a terminal fed by hand, and a
// client's stream replayed into a fresh emulator.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/json/json.h"
#include "blocks/terminal/internal/mux/terminal.h"
#include "internal/antithesis/antithesis.h"

namespace blocks::terminal::internal::mux {

using namespace std::chrono_literals;

// A byte sink that can block after a number of writes, or fail.
class Sink : public base::Writer {
 public:
  // A negative limit turns that behaviour off; 0 blocks or fails the very first write.
  explicit Sink(int blockAfter = -1, int failAfter = -1) : blockAfter_(blockAfter), failAfter_(failAfter) {}

  base::IOResult Write(std::string_view d) override {
    std::unique_lock lock(mu_);
    // Completed writes are counted: with blockAfter 2 the first two are recorded and the third
    // waits here. Once Release has run the predicate already holds, so later writes pass without
    // giving up mu_.
    if (blockAfter_ >= 0 && int(writes_.size()) >= blockAfter_) {
      blocked_ = true;
      cv_.notify_all();
      // Waiting gives up mu_, so Data, Writes and Release can be called while a write is held
      // here.
      cv_.wait(lock, [&] { return released_; });
      blocked_ = false;
    }
    // Tested after the block, so a sink with both limits at the same count blocks first and fails
    // on release. A failed write leaves writes_ unchanged, so later writes fail too.
    if (failAfter_ >= 0 && int(writes_.size()) >= failAfter_) return {0, base::New("sink failed")};
    data_.append(d);
    writes_.push_back(d.size());
    cv_.notify_all();
    return {d.size(), {}};
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // False after 10 s of real time, so a write that never blocks fails the test instead of hanging
  // it.
  bool WaitBlocked() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return blocked_; });
  }
  bool WaitWrites(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return writes_.size() >= n; });
  }
  std::string Data() {
    std::lock_guard lock(mu_);
    return data_;
  }
  std::vector<size_t> Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string data_;
  std::vector<size_t> writes_;
  int blockAfter_;
  int failAfter_;
  bool blocked_ = false;
  bool released_ = false;
};

// Assertion output on for one test, its evaluations recorded.
class Markers {
 public:
  Markers() {
    namespace antithesis = ::internal::antithesis;
    out_ = (std::filesystem::temp_directory_path() / ("jov-mux-markers-" + std::to_string(::getpid()))).string();
    antithesis::detail::ResetForTest();
    antithesis::detail::SetRecording(&rec_);
    ::setenv("ANTITHESIS_SDK_LOCAL_OUTPUT", out_.c_str(), 1);
    EXPECT_TRUE(antithesis::Start().value_or(false));
  }
  // The recording is detached in the body, while rec_ still exists, because members are destroyed
  // after the body ends.
  ~Markers() {
    ::internal::antithesis::detail::ResetForTest();
    ::internal::antithesis::detail::SetRecording(nullptr);
    ::unsetenv("ANTITHESIS_SDK_LOCAL_OUTPUT");
    std::filesystem::remove(out_);
  }
  // The recorded evaluation of message, if any.
  std::optional<::internal::antithesis::Evaluation> Find(std::string_view message) {
    std::lock_guard lock(rec_.mu);
    for (const auto& e : rec_.list) {
      if (e.Message == message) return e;
    }
    return std::nullopt;
  }
  bool Hit(std::string_view message) { return Find(message).has_value(); }

 private:
  ::internal::antithesis::Recording rec_;
  std::string out_;
};

// A child that prints nothing and stays alive, so the output a test sees is what it feeds in
// itself.
inline base::Cmd Sleeper() {
  base::Cmd cmd;
  cmd.path = "/bin/sh";
  cmd.args = {"sh", "-c", "sleep 1000"};
  cmd.env = {"PATH=/usr/bin:/bin"};
  return cmd;
}

struct Fixture {
  base::FakeClock fc;
  std::shared_ptr<Terminal> mux;
  term::Terminal* local = nullptr;

  explicit Fixture(std::vector<Option> opts = {}, std::vector<term::Option> topts = {}) {
    // The fake clock goes in first, so the terminal and the multiplexer are both built under it.
    SetClockForTest(&fc);
    auto l = term::Terminal::NewLocal(Sleeper(), std::move(topts));
    if (!l) {
      // ASSERT macros cannot be used in a constructor, so the failure is recorded and mux and
      // local stay null, which the destructor allows for.
      ADD_FAILURE() << l.error().message();
      return;
    }
    local = l->get();
    mux = Terminal::New(std::move(*l), std::move(opts));
  }
  // The multiplexer is closed before its clock is taken out; fc is a member and outlives both
  // steps.
  ~Fixture() {
    if (mux) mux->Close();
    SetClockForTest(nullptr);
  }
  // One read as the reader does it.
  void Out(std::string_view d) {
    local->processOutput(d);
    (void)local->processOutputIdle();
  }
  // One read into the buffer the multiplexer handed out, as the reader does.
  void OutZeroCopy(std::string_view d) {
    std::span<char> buf = local->processOutputIdle();
    if (buf.size() < d.size()) {
      local->processOutput(d);
      return;
    }
    std::memcpy(buf.data(), d.data(), d.size());
    // The view starts at buf.data(), so the bytes passed already lie in the handed-out buffer,
    // whereas Out passes the test's own memory.
    local->processOutput(std::string_view(buf.data(), d.size()));
  }
  std::string Describe() {
    std::string s;
    // Relies on Inspect running the callback before it returns, since s is a local captured by
    // reference.
    mux->Inspect([&](term::Terminal& t) { s = t.Emulator()->describe(); });
    return s;
  }
  std::shared_ptr<Client> Register(std::shared_ptr<Sink> sink, uint64_t nonce, ClientID owner = {}) {
    auto c = mux->RegisterClient(sink, nonce, owner);
    if (!c) ADD_FAILURE() << c.error().message();
    return c ? *c : nullptr;
  }
};

// Polls in real time, not on the fake clock: up to 10000 sleeps of 1 ms, so at least 10 s pass
// before it gives up with false.
inline bool WaitIdle(Client& c) {
  for (int i = 0; i < 10000; i++) {
    if (c.idleForTest()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// A client's view: the stream replayed into a fresh emulator.
struct Replay {
  // Null when the stream holds no tagged message or its snapshot does not decode.
  std::unique_ptr<emu::Terminal> e;
  std::vector<std::string> messages;  // JSON of each in-band message
  std::string plainAfterSnapshot;
};

// Bytes before the first tag are the snapshot; after it, messages and plain output are applied in
// stream order. For a snapshot, a message and then "ab", the first pass writes an empty piece and
// handles the message, and the second writes "ab" and stops.
inline Replay ReplayStream(const std::string& stream, uint64_t nonce) {
  Replay r;
  // The nonce is part of the tag, so a similar sequence with another number is replayed as plain
  // output.
  std::string tag = "\x1b_jov1;" + std::to_string(nonce) + ";";
  size_t i = stream.find(tag);
  if (i == std::string::npos) {
    ADD_FAILURE() << "no message in the stream";
    return r;
  }
  // Like the server's emulator on a pty, which keeps no screen of its own.
  auto e = emu::Terminal::Decode(stream.substr(0, i), emu::Options{.pull_history_on_resize = true});
  if (!e) {
    ADD_FAILURE() << e.error().message();
    return r;
  }
  r.e = std::move(*e);
  while (i < stream.size()) {
    size_t m = stream.find(tag, i);
    std::string_view plain = std::string_view(stream).substr(i, m == std::string::npos ? std::string::npos : m - i);
    r.e->write(plain);
    r.plainAfterSnapshot.append(plain);
    if (m == std::string::npos) break;
    size_t end = stream.find("\x1b\\", m);
    std::string json = stream.substr(m + tag.size(), end - m - tag.size());
    r.messages.push_back(json);
    i = end + 2;
    auto v = base::json::Parse(json);
    if (!v) {
      ADD_FAILURE() << json;
      continue;
    }
    const std::string& type = v->find("type")->as_string();
    // Applied between the plain pieces, so output sent before a resize is laid out at the old
    // size. Types not handled here are just kept in messages.
    if (type == "resize") {
      (void)r.e->resize(uint32_t(v->find("cols")->as_number()), uint32_t(v->find("rows")->as_number()),
                        uint32_t(v->find("cell_width_px")->as_number()),
                        uint32_t(v->find("cell_height_px")->as_number()));
    } else if (type == "theme") {
      term::DefaultColors c;
      auto str = [&](const char* k) { return v->find(k) ? v->find(k)->as_string() : std::string(); };
      c.Foreground = str("foreground");
      c.Background = str("background");
      c.Cursor = str("cursor");
      c.Scheme = str("scheme");
      if (auto* p = v->find("palette")) {
        for (const auto& x : p->as_array()) c.Palette.push_back(x.as_string());
      }
      (void)term::resetDefaultColors(*r.e, c);
    }
  }
  return r;
}

}  // namespace blocks::terminal::internal::mux
