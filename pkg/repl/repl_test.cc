/*
 * Drives repl::Repl end to end through a pipe: each test registers commands that record what they
 * get, feeds lines and compares both the recorded arguments and the exact standard output, where
 * each read prints a "> " prompt. The cases fix the splitting rules (trim Unicode white space,
 * then cut at every single space), how help and unknown names are answered, usage alignment,
 * first-match lookup for duplicate names, the discarding of a command's error, the pause after
 * registered commands only, and exit status 2 when the editor cannot open.
 */
#include "pkg/repl/repl.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "pkg/console/console.h"
#include "pkg/logger/logger.h"

namespace {

using Args = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

// Runs the shell over input fed through a pipe (history in memory only) and returns what it wrote
// to standard output.
std::string runShell(repl::Repl& shell, const std::string& input) {
  int p[2];
  // The failure text comes back in place of output, so a pipe problem shows as a mismatch in the
  // caller's EXPECT_EQ.
  if (::pipe(p) != 0) return "pipe failed";
  // Small inputs fit in the pipe's buffer, so the write cannot block.
  if (::write(p[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) return "write failed";
  ::close(p[1]);
  // Only InputFD is set; the write end is already closed, so the editor meets end of input right
  // after the last byte and the loop ends.
  lineedit::Options opts;
  opts.InputFD = p[0];
  testing::internal::CaptureStdout();
  // RunRepl takes the options by value and adds the command names and "help" to that copy's
  // completions, not to opts here.
  shell.RunRepl(opts);
  std::string out = testing::internal::GetCapturedStdout();
  ::close(p[0]);
  return out;
}

// A command that records its calls.
std::shared_ptr<repl::CommandInfo> recorder(std::string name, std::vector<Args>& calls, std::string info = "Records") {
  // calls is captured by reference, so it must outlive the shell holding the returned command.
  return std::make_shared<repl::CommandInfo>(repl::CommandInfo{
      std::move(name),
      [&calls](const Args& args) {
        calls.push_back(args);
        return errors::Error{};
      },
      std::move(info)});
}

TEST(Repl, SplitsTheTrimmedLineAtEverySpace) {
  struct Case { const char* line; Args want; };
  // Trimming uses the Unicode white-space set (tab, U+00A0, U+0085, CR at the ends), but splitting
  // cuts only at U+0020, so doubled spaces give empty fields while a tab or U+2003 stays inside a
  // field.
  const Case cases[] = {
      {"rec", {}},
      {"rec a b", {"a", "b"}},
      {"rec  a", {"", "a"}},
      {"rec a  b", {"a", "", "b"}},
      {"  rec a  ", {"a"}},
      {"rec a\tb", {"a\tb"}},
      {"\t\xC2\xA0rec x\xC2\x85\r", {"x"}},
      {"rec \xE2\x80\x83x", {"\xE2\x80\x83x"}},  // inner white space other than U+0020 stays in the field
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<Args> calls;
    repl::Repl shell;
    shell.RegisterCommand(recorder("rec", calls));
    // Two prompts: one before the line, one before the read that meets end of input.
    EXPECT_EQ(runShell(shell, std::string(c.line) + "\n"), "> > ");
    EXPECT_EQ(calls, std::vector<Args>{c.want});
  }
}

TEST(Repl, RunsEachLineUntilTheEndOfInput) {
  std::vector<Args> calls;
  repl::Repl shell;
  shell.RegisterCommand(recorder("rec", calls));
  // The last line has no line end and still runs.
  EXPECT_EQ(runShell(shell, "rec 1\nrec 2\nrec 3"), "> > > > ");
  EXPECT_EQ(calls, (std::vector<Args>{{"1"}, {"2"}, {"3"}}));
}

TEST(Repl, HelpAndUnknownNames) {
  // "rec" right-aligned in 10 code points, a space, then the info text.
  const std::string usage = "       rec Records\n";
  const std::string invalid = "Commands: \n" + usage;
  struct Case { const char* line; std::string out; };
  // Only the first field is compared with "help", so its arguments are ignored; lookup is
  // case-sensitive, the tab keeps "rec\tx" one name, and an empty or blank line yields the name
  // "".
  const Case cases[] = {
      {"help", usage},
      {"help me now", usage},
      {"  help", usage},
      {"Help", "Invalid command: Help\n" + invalid},
      {"HELP", "Invalid command: HELP\n" + invalid},
      {"", "Invalid command: \n" + invalid},
      {" \t ", "Invalid command: \n" + invalid},
      {"nope x", "Invalid command: nope\n" + invalid},
      {"rec\tx", "Invalid command: rec\tx\n" + invalid},
      {"Rec", "Invalid command: Rec\n" + invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<Args> calls;
    repl::Repl shell;
    shell.RegisterCommand(recorder("rec", calls));
    EXPECT_EQ(runShell(shell, std::string(c.line) + "\n"), "> " + c.out + "> ");
    EXPECT_TRUE(calls.empty());
  }
}

TEST(Repl, UsageRightAlignsNamesByCodePoints) {
  std::vector<Args> calls;
  repl::Repl shell;
  // The é name is 6 bytes but 5 code points, so 5 spaces; the two CJK characters count as 2, so 8
  // spaces; the 11-character name is printed whole.
  for (const char* name : {"a", "abcdefghij", "abcdefghijk", "h\xC3\xA9llo", "\xE6\x97\xA5\xE6\x9C\xAC"}) {
    shell.RegisterCommand(recorder(name, calls, std::string("about ") + name));
  }
  shell.RegisterCommand(nullptr);  // not a command: ignored
  testing::internal::CaptureStdout();
  shell.PrintUsage();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "         a about a\n"
            "abcdefghij about abcdefghij\n"
            "abcdefghijk about abcdefghijk\n"
            "     h\xC3\xA9llo about h\xC3\xA9llo\n"
            "        \xE6\x97\xA5\xE6\x9C\xAC about \xE6\x97\xA5\xE6\x9C\xAC\n");
  // The null registration was dropped, so only the five named commands are held.
  EXPECT_EQ(shell.Commands.size(), 5u);
}

TEST(Repl, FirstOfTwoRegistrationsRuns) {
  std::vector<Args> first;
  std::vector<Args> second;
  repl::Repl shell;
  shell.RegisterCommand(recorder("dup", first, "First"));
  shell.RegisterCommand(recorder("dup", second, "Second"));
  // Names are compared whole and byte for byte: the first "dup" wins, and a case change or a
  // prefix finds nothing.
  EXPECT_EQ(shell.FindCommand("dup"), shell.Commands[0].get());
  EXPECT_EQ(shell.FindCommand("Dup"), nullptr);
  EXPECT_EQ(shell.FindCommand("du"), nullptr);
  // help lists both registrations in order, though only the first can ever run.
  EXPECT_EQ(runShell(shell, "dup x\nhelp\n"), "> >        dup First\n       dup Second\n> ");
  EXPECT_EQ(first, std::vector<Args>{{"x"}});
  EXPECT_TRUE(second.empty());
}

// What the operator sees of a command is only what it writes itself; its error goes nowhere.
TEST(Repl, DiscardsTheCommandsError) {
  std::vector<std::string> logs;
  // Debug level, so any log line the shell wrote about the error would be captured here.
  logger::SetLevel(logger::Level::Debug);
  logger::SetCapture([&](std::string_view l) { logs.emplace_back(l); });
  repl::Repl shell;
  shell.RegisterCommand(std::make_shared<repl::CommandInfo>(repl::CommandInfo{
      "fail",
      [](const Args&) {
        console::Write("out\n");
        return errors::New("boom");
      },
      "Fails"}));
  shell.RegisterCommand(std::make_shared<repl::CommandInfo>(repl::CommandInfo{"empty", nullptr, "No function"}));
  EXPECT_EQ(runShell(shell, "fail\nempty\n"), "> out\n> > ");
  logger::SetCapture(nullptr);
  logger::SetLevel(logger::Level::Info);
  // Exactly two entries, the "Starting repl..." line written before and after the editor opens;
  // neither "boom" nor the command without a function leaves a log line.
  ASSERT_EQ(logs.size(), 2u);
  for (const std::string& l : logs) EXPECT_EQ(l.substr(20), " info Starting repl...         \n");
}

TEST(Repl, PausesOnlyAfterARegisteredCommand) {
  std::vector<Clock::time_point> at;
  repl::Repl shell;
  shell.RegisterCommand(std::make_shared<repl::CommandInfo>(repl::CommandInfo{
      "mark",
      [&at](const Args&) {
        at.push_back(Clock::now());
        return errors::Error{};
      },
      "Marks the time"}));
  // Ten lines that are not commands, then two commands: ten pauses would take 500 ms.
  const Clock::time_point start = Clock::now();
  (void)runShell(shell, "help\nx\nhelp\nx\nhelp\nx\nhelp\nx\nhelp\nx\nmark\nmark\n");
  ASSERT_EQ(at.size(), 2u);
  // Ten non-command lines come first, yet the first mark is within 250 ms, so help and unknown
  // names add no pause.
  EXPECT_LT(at[0] - start, std::chrono::milliseconds(250));
  // The pause of at least 50 ms follows each registered command: between the two marks and after
  // the last one.
  EXPECT_GE(at[1] - at[0], std::chrono::milliseconds(50));
  EXPECT_GE(Clock::now() - at[1], std::chrono::milliseconds(50));
}

TEST(Repl, StopsWithStatus2WhenTheEditorCannotBeCreated) {
  repl::Repl shell;
  lineedit::Options opts;
  // Open fails on this descriptor, and the death test expects exit code 2 with the editor's
  // message on standard error.
  opts.InputFD = 1000;  // not open
  EXPECT_EXIT(shell.RunRepl(opts), testing::ExitedWithCode(2), "input descriptor 1000 is not open\n");
}

}  // namespace
