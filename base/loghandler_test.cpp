#include "base/loghandler.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace base {
namespace {

class keptRecords final : public LogHandler {
 public:
  explicit keptRecords(Level threshold) : threshold(threshold) {}
  bool Enabled(Level level) const override { return static_cast<int>(level) >= static_cast<int>(threshold); }
  Error Handle(const LogRecord& record) override {
    std::lock_guard lock(mu);
    records.push_back(record);
    return {};
  }
  Level threshold;
  std::mutex mu;
  std::vector<LogRecord> records;
};

// What the handler receives is what was logged: the level (between names
// too), the message byte for byte through the line's escaping, and the
// fields; records below the handler's threshold never reach it.
TEST(HandlerLogger, HandsOverEachRecord) {
  auto h = std::make_shared<keptRecords>(Level::kInfo);
  Logger log = HandlerLogger(h);
  log.Debug("dropped");
  log.Info("plain");
  log.Log(static_cast<Level>(2), "between");
  log.Log(static_cast<Level>(-6), "below debug");
  log.Error("quote \" backslash \\ tab\tnewline\n\x01 \u00e9 \U0001F600");
  log.With({"component", "x"}).Warn("with fields", {"n", 3});
  ASSERT_EQ(h->records.size(), 4u);
  EXPECT_EQ(h->records[0].level, Level::kInfo);
  EXPECT_EQ(h->records[0].message, "plain");
  EXPECT_EQ(h->records[0].fields, "");
  EXPECT_EQ(h->records[1].level, static_cast<Level>(2));
  EXPECT_EQ(h->records[1].message, "between");
  EXPECT_EQ(h->records[2].level, Level::kError);
  EXPECT_EQ(h->records[2].message, "quote \" backslash \\ tab\tnewline\n\x01 \u00e9 \U0001F600");
  EXPECT_EQ(h->records[3].level, Level::kWarn);
  EXPECT_EQ(h->records[3].fields, R"("component":"x","n":3)");

  auto all = std::make_shared<keptRecords>(static_cast<Level>(-100));
  HandlerLogger(all).Log(static_cast<Level>(-6), "below debug");
  ASSERT_EQ(all->records.size(), 1u);
  EXPECT_EQ(all->records[0].level, static_cast<Level>(-6));
}

}  // namespace
}  // namespace base
