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

// A record's fields are the same call's JSON line's members after "msg",
// byte for byte, and its message that line's text of it.
TEST(HandlerLogger, RecordsCarryWhatTheJSONLineCarries) {
  auto h = std::make_shared<keptRecords>(static_cast<Level>(-100));
  auto sink = std::make_shared<MemorySink>();
  Logger records = HandlerLogger(h).With({"component", "x"});
  Logger lines = Logger(LoggerOptions{.sink = sink, .format = LogFormat::kJSON, .level = static_cast<Level>(-100),
                                      .timestamps = false})
                     .With({"component", "x"});
  const std::vector<std::string> messages = {"plain", "bad \xff byte, \xe2\x80 cut, line\u2028sep",
                                             "fields of all kinds"};
  for (Logger* log : {&records, &lines}) {
    log->Info(messages[0]);
    log->Warn(messages[1], {"n", -3}, {"s", "q\"\\\n\x01\xff"});
    log->Error(messages[2], {"b", true}, {"d", std::chrono::milliseconds(5)}, {"f", 1.5}, Err(New("failed")),
               {"z", nullptr});
  }
  const std::vector<std::string> got = sink->Lines();
  ASSERT_EQ(h->records.size(), got.size());
  for (size_t i = 0; i < got.size(); ++i) {
    const LogRecord& r = h->records[i];
    std::string msg;
    detail::AppendJSONString(msg, messages[i]);
    EXPECT_EQ(got[i], "{\"level\":\"" + LevelName(r.level) + "\",\"msg\":" + msg + "," + r.fields + "}");
  }
  EXPECT_EQ(h->records[0].message, "plain");
  EXPECT_EQ(h->records[1].message, "bad \uFFFD byte, \uFFFD\uFFFD cut, line\u2028sep");
}

// A logger with a handler hands its records over and writes no line.
TEST(HandlerLogger, AHandlerTakesThePlaceOfTheSink) {
  auto h = std::make_shared<keptRecords>(Level::kInfo);
  auto sink = std::make_shared<MemorySink>();
  Logger log(LoggerOptions{.sink = sink, .handler = h, .format = LogFormat::kJSON, .level = Level::kDebug});
  log.Debug("below the handler's threshold");
  log.Info("kept", {"k", 1});
  ASSERT_EQ(h->records.size(), 1u);
  EXPECT_EQ(h->records[0].fields, R"("k":1)");
  EXPECT_EQ(sink->Text(), "");
}

}  // namespace
}  // namespace base
