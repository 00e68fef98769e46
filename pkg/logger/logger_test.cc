/*
 * Tests the logger through its capture hook: lines go into a vector instead of standard error. The
 * 20-character date and time prefix is cut off before exact comparison. The death test sets no
 * capture, so its Fatal line is matched on the child's standard error.
 */
#include "pkg/logger/logger.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "pkg/netaddr/netaddr.h"

namespace {

// Captures lines for its lifetime. The destructor restores descriptor output and the info
// threshold, so settings from one test do not carry into the next.
struct Captured {
  std::vector<std::string> lines;
  Captured() {
    logger::SetCapture([this](std::string_view l) { lines.emplace_back(l); });
  }
  ~Captured() {
    logger::SetCapture(nullptr);
    logger::SetLevel(logger::Level::Info);
  }
};

TEST(Logger, LineFormat) {
  Captured cap;
  logger::Default().With("interface", "if0").With("bindAddr", "127.0.0.1:5000").Warn("Dropping packet");
  ASSERT_EQ(cap.lines.size(), 1u);
  const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  EXPECT_TRUE(std::regex_search(cap.lines[0], stamp)) << cap.lines[0];
  EXPECT_EQ(cap.lines[0].substr(20), " warn Dropping packet           bindAddr=127.0.0.1:5000 interface=if0\n");
}

TEST(Logger, BodyFormats) {
  using logger::Level;
  struct Case { Level level; const char* msg; std::vector<std::pair<std::string, std::string>> fields; const char* want; };
  // Fields sort in byte order B, a, b, and a message over 25 bytes gets no padding. A newline
  // inside the 20-byte message is kept, and five spaces follow it. réseau is 7 bytes but 6
  // characters and gets 19 spaces, so padding counts characters.
  const Case cases[] = {
      {Level::Info, "Started interface", {}, " info Started interface        \n"},
      {Level::Debug, "x", {{"b", "2"}, {"a", "1"}, {"B", "0"}}, "debug x                         B=0 a=1 b=2\n"},
      {Level::Fatal, "a message of more than 25 characters", {{"k", "v"}},
       "fatal a message of more than 25 characters k=v\n"},
      {Level::Info, "Dropping, reason: x\n", {}, " info Dropping, reason: x\n     \n"},
      {Level::Error, "r\xC3\xA9seau", {}, "error r\xC3\xA9seau                   \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg);
    EXPECT_EQ(logger::FormatBody(c.level, c.msg, c.fields), c.want);
  }
}

// The expected source names this function and the line of its errors::New call, so moving that
// call changes the expectation below.
errors::Error failHere() { return errors::New("Invalid checksum"); }

TEST(Logger, AttachedErrorAddsErrorAndSource) {
  Captured cap;
  logger::Default().WithError(failHere()).With("interface", "if1").Warn("Dropping packet with malformed header");
  // A plain error carries no source, so only error= is added; an empty error adds nothing at all.
  logger::Default().WithError(errors::Plain("header too short")).Warn("m");
  logger::Default().WithError(errors::Error{}).Warn("none");
  ASSERT_EQ(cap.lines.size(), 3u);
  EXPECT_EQ(cap.lines[0].substr(20),
            " warn Dropping packet with malformed header error=Invalid checksum interface=if1 "
            "source=failHere: pkg/logger/logger_test.cc:50\n");
  EXPECT_EQ(cap.lines[1].substr(20), " warn m                         error=header too short\n");
  EXPECT_EQ(cap.lines[2].substr(20), " warn none                     \n");
}

TEST(Logger, ThresholdAndValues) {
  Captured cap;
  logger::SetLevel(logger::Level::Warn);
  logger::Default().Info("hidden");
  logger::Default().Debug("hidden");
  // 42 goes through the integral overload, and the address goes through its String() method.
  logger::Default().With("n", 42).With("addr", netaddr::IPv4Addr(10, 0, 0, 1)).Error("shown");
  ASSERT_EQ(cap.lines.size(), 1u);
  EXPECT_EQ(cap.lines[0].substr(20), "error shown                     addr=10.0.0.1 n=42\n");
}

TEST(Logger, LevelNames) {
  using logger::Level;
  EXPECT_EQ(logger::ParseLevel("INFO"), Level::Info);
  EXPECT_EQ(logger::ParseLevel("Warning"), Level::Warn);
  EXPECT_EQ(logger::ParseLevel("warn"), Level::Warn);
  EXPECT_EQ(logger::ParseLevel("DeBuG"), Level::Debug);
  EXPECT_EQ(logger::ParseLevel("fatal"), Level::Fatal);
  EXPECT_EQ(logger::ParseLevel("error"), Level::Error);
  EXPECT_FALSE(logger::ParseLevel("verbose"));
  EXPECT_FALSE(logger::ParseLevel(""));
}

TEST(LoggerDeathTest, FatalIsAlwaysWrittenAndExitsWithOne) {
  // Even with the threshold at fatal, the line is written and the process exits with 1.
  EXPECT_EXIT(
      {
        logger::SetLevel(logger::Level::Fatal);
        logger::Default().Fatal("Error initializing weftnet");
      },
      testing::ExitedWithCode(1), "fatal Error initializing weftnet");
}

}  // namespace
