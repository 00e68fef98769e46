/*
 * Tests StreamParser by feeding it output cut into reads the way a terminal might deliver it, then
 * checking the Line events, the tail after the last line end and the plain text for the log. run
 * feeds the chunks in order and takes the plain text after each Feed, as the console does. lines
 * keeps only Line events, so a test message or log line cut out of the middle of a line shows up
 * as that line with the report removed.
 */
#include "pkg/termhost/stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace termhost {
namespace {

// Ends in "\r\n": Clean drops the carriage return, so the parser sees only "\n", and Line is the
// report minus these two bytes.
const std::string kReceived = "Received test packet: Src: 10.0.0.2, Dst: 10.1.0.1, TTL:  30, Data:  hi there\r\n";
// The level field is six characters wide, so "warn" carries a leading space; findLog compares the
// six characters that follow the 20-character timestamp.
const std::string kLog = "2026/01/02 03:04:05  warn Dropping packet            interface=eth0\r\n";

struct Parsed {
  std::vector<Event> events;
  std::string tail, plain;
};

// Collecting TakePlain after every Feed, rather than once at the end, checks that each call hands
// out only the text since the previous one.
Parsed run(const std::vector<std::string>& chunks) {
  StreamParser p;
  Parsed r;
  for (const std::string& c : chunks) {
    p.Feed(c, r.events);
    r.plain += p.TakePlain();
  }
  r.tail = p.Tail();
  return r;
}

std::vector<std::string> lines(const Parsed& r) {
  std::vector<std::string> out;
  for (const Event& e : r.events) {
    if (e.What == Event::Kind::Line) out.push_back(e.Text);
  }
  return out;
}

TEST(StreamParser, LinesAndTail) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    std::string tail;
  };
  for (const Case& c : {
           Case{"plain", {"> ", "lr\r\n", "T  Prefix\r\n", "> "}, {"> lr", "T  Prefix"}, "> "},
           Case{"sequences split between reads", {"\x1b[?1034h> l", "r\x1b", "[K\r\nok\x07\r\n> "}, {"> lr", "ok"}, "> "},
           Case{"a title", {"\x1b]0;title\x07> x\r\n"}, {"> x"}, ""},
           Case{"a message inside an echo", {"> se", kReceived, "nd 10.1.0.1 x\r\n"}, {"> send 10.1.0.1 x"}, ""},
           Case{"a log line after the prompt", {"ok\r\n> " + kLog}, {"ok"}, "> "},
           Case{"a log line in two reads", {"> ", kLog.substr(0, 20), kLog.substr(20)}, {}, "> "},
           // "ESC [" followed by a cut parameter reads as a two-byte sequence: the rest stays text.
           Case{"a CSI cut after its parameters", {"a\x1b[1", "m\r\n"}, {"a1m"}, ""},
           Case{"charset selection, keypad mode", {"\x1b(B\x1b=x\r\n"}, {"x"}, ""},
           Case{"OSC ended by ST", {"\x1b]2;t\x1b\\y\r\n"}, {"y"}, ""},
           Case{"a lone escape held for the next read", {"x\x1b", "[Kz\r\n"}, {"xz"}, ""},
       }) {
    // Names the case in any failure message, since every case runs inside one test.
    SCOPED_TRACE(c.name);
    Parsed r = run(c.chunks);
    EXPECT_EQ(lines(r), c.lines);
    EXPECT_EQ(r.tail, c.tail);
  }
}

TEST(StreamParser, MessagesAndLogLinesAreEventsOfTheirOwn) {
  // The report is split across two reads, and the log line arrives in the same read as the
  // report's second half, so both events must come from one Feed, in order.
  Parsed r = run({"> ", kReceived.substr(0, 30), kReceived.substr(30) + kLog});
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[0].What, Event::Kind::Received);
  const Received& m = r.events[0].Message;
  EXPECT_EQ(m.Src, "10.0.0.2");
  EXPECT_EQ(m.Dst, "10.1.0.1");
  EXPECT_EQ(m.TTL, "30");
  EXPECT_EQ(m.Data, "hi there");
  EXPECT_EQ(m.Line, kReceived.substr(0, kReceived.size() - 2));
  EXPECT_EQ(r.events[1].What, Event::Kind::Log);
  EXPECT_EQ(r.events[1].Text, "2026/01/02 03:04:05  warn Dropping packet            interface=eth0");
}

TEST(StreamParser, ReadsTheTTLAsANumber) {
  // The sign is kept only for a nonzero value, so "-0" becomes "0", while "-012" loses its leading
  // zero and keeps its sign.
  for (auto [printed, want] : {std::pair{"007", "7"}, {"-0", "0"}, {"-012", "-12"}, {"0", "0"}}) {
    Parsed r = run({"Received test packet: Src: a, Dst: b, TTL:  " + std::string(printed) + ", Data:  d\n"});
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0].Message.TTL, want);
  }
  // Not a number: an ordinary line.
  Parsed r = run({"Received test packet: Src: a, Dst: b, TTL:  x, Data:  d\n"});
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].What, Event::Kind::Line);
}

TEST(StreamParser, PlainTextForTheLog) {
  StreamParser p;
  std::vector<Event> ev;
  // The bold sequence and the carriage returns are taken out of the log text, but the line ends
  // stay.
  p.Feed("\x1b[1m> lr\r\n", ev);
  p.Feed(kReceived, ev);
  EXPECT_EQ(p.TakePlain(), "> lr\n" + std::string("Received test packet: Src: 10.0.0.2, Dst: 10.1.0.1, TTL:  30, Data:  hi there\n"));
  // TakePlain swaps the buffer out, so a second call with no Feed in between returns empty.
  EXPECT_EQ(p.TakePlain(), "");
}

TEST(StreamParser, HoldsOnlyShortCutSequences) {
  StreamParser p;
  // A cut sequence longer than the hold limit is let through (its escape byte is dropped).
  EXPECT_EQ(p.Clean("\x1b" + std::string(70, ' ')), std::string(70, ' '));
  // "ESC (" needs one more byte before it is complete, so it is held and only "a" comes out.
  EXPECT_EQ(p.Clean("a\x1b("), "a");
  // The held "ESC (" and this "B" make a three-byte charset selection, which is removed. The new
  // trailing ESC is held in turn, so nothing is printed.
  EXPECT_EQ(p.Clean("B\x1b"), "");
  EXPECT_EQ(p.Clean("[31mred"), "red");
  // "ESC ]" reads as a two-byte sequence when the title's end has not come yet.
  EXPECT_EQ(p.Clean("\x1b]0;title"), "0;title");
}

}  // namespace
}  // namespace termhost
