/*
 * Tests for History and LineEditor. The history cases write a file into a fresh temporary
 * directory, open it with a small or the default limit, and compare both the loaded entries and
 * the file's bytes afterwards, so the rewrite on load is checked together with parsing. The
 * refusal cases put a link, directory, FIFO or nothing at the history path, and capture log output
 * to show that nothing is reported. The editor cases feed a pipe as input, so the plain reader is
 * used rather than readline, and they capture standard output to count prompts.
 */
#include "pkg/lineedit/lineedit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/logger/logger.h"

namespace {

namespace fs = std::filesystem;
using Entries = std::vector<std::string>;

// A fresh directory for one test, removed with everything in it afterwards.
class TempDir {
 public:
  // mkdtemp replaces the X's of tmpl in place and returns null on failure, in which case path
  // stays empty.
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "lineedit_test.XXXXXX").string();
    path = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor; the
    // missing-directory case has already removed the directory itself.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string operator/(const std::string& name) const { return path + "/" + name; }
  std::string path;
};

void writeFile(const std::string& path, const std::string& text) {
  // The temporary stream is flushed and closed at the end of the full expression, so the file is
  // complete before the next line reads or opens it.
  std::ofstream(path, std::ios::binary) << text;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every case opens with limit 3. "newest kept" has four entries, so "a" is dropped and the file is
// rewritten trimmed. "more lines than the limit" has four lines but only two entries and is still
// rewritten, losing its blank lines. Files within three lines keep their bytes, white space
// included.
TEST(History, LoadsTrimmedEntriesAndCutsLongFiles) {
  struct Case { const char* name; const char* text; Entries want; const char* fileAfter; };
  const Case cases[] = {
      {"empty", "", {}, ""},
      {"trimmed, blanks skipped", " a \n\n\tb\r\n", {"a", "b"}, " a \n\n\tb\r\n"},
      {"last line without line end", "a\nb", {"a", "b"}, "a\nb"},
      {"Unicode white space", "\xC2\xA0x\xC2\x85\n\xE3\x80\x80\n", {"x"}, "\xC2\xA0x\xC2\x85\n\xE3\x80\x80\n"},
      {"exactly the limit", "a\nb\nc\n", {"a", "b", "c"}, "a\nb\nc\n"},
      {"newest kept, file rewritten", "a\nb\n c\nd\n", {"b", "c", "d"}, "b\nc\nd\n"},
      {"more lines than the limit, fewer entries", "a\n\n\nb\n", {"a", "b"}, "a\nb\n"},
      {"duplicates are kept", "a\na\n", {"a", "a"}, "a\na\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir / "history";
    writeFile(path, c.text);
    lineedit::History h = lineedit::History::Open(path, 3);
    EXPECT_TRUE(h.Persistent());
    EXPECT_EQ(h.Entries(), c.want);
    EXPECT_EQ(readFile(path), c.fileAfter);
  }
}

TEST(History, HoldsTheNewest500) {
  TempDir dir;
  std::string path = dir / "history";
  std::string text;
  std::string kept;
  // 501 lines against the default limit of 500: "cmd 0" is dropped, and kept collects the other
  // 500 lines as the file must read after the rewrite.
  for (int i = 0; i < 501; ++i) {
    text += "cmd " + std::to_string(i) + "\n";
    if (i > 0) kept += "cmd " + std::to_string(i) + "\n";
  }
  writeFile(path, text);
  lineedit::History h = lineedit::History::Open(path);
  ASSERT_EQ(h.Entries().size(), 500u);
  EXPECT_EQ(h.Entries().front(), "cmd 1");
  EXPECT_EQ(h.Entries().back(), "cmd 500");
  EXPECT_EQ(readFile(path), kept);
  h.Close();

  // 500 lines are within the limit: nothing is rewritten, even a line with spaces around it.
  writeFile(path, " " + kept);
  EXPECT_EQ(lineedit::History::Open(path).Entries().size(), 500u);
  EXPECT_EQ(readFile(path), " " + kept);
}

TEST(History, AddsAndAppendsNewLinesOnly) {
  TempDir dir;
  std::string path = dir / "history";
  writeFile(path, "x\n");
  lineedit::History h = lineedit::History::Open(path, 2);
  struct Step { const char* line; bool added; };
  // With "x" loaded, "x" equals the newest entry and "" is empty, so neither is added. The second
  // "a" repeats the newest entry. " a" differs because Add compares without trimming. The last "a"
  // is added because the newest entry is "b" by then.
  for (const Step& s : {Step{"x", false}, Step{"", false}, Step{"a", true}, Step{"a", false}, Step{" a", true},
                        Step{"b", true}, Step{"a", true}}) {
    SCOPED_TRACE(s.line);
    EXPECT_EQ(h.Add(s.line), s.added);
  }
  // The limit holds only at the next start.
  EXPECT_EQ(h.Entries(), (Entries{"x", "a", " a", "b", "a"}));
  EXPECT_EQ(readFile(path), "x\na\n a\nb\na\n");
  h.Close();
  // Reopening applies limit 2 to the five entries, keeping "b" and "a" and rewriting the file.
  EXPECT_EQ(lineedit::History::Open(path, 2).Entries(), (Entries{"b", "a"}));
  EXPECT_EQ(readFile(path), "b\na\n");
}

TEST(History, CreatesTheFileForEverybodyLessTheUmask) {
  // The mode read back must be 0666 less the mask's bits; for example, 027 gives 0640.
  for (mode_t mask : {mode_t{022}, mode_t{027}, mode_t{0}}) {
    SCOPED_TRACE(mask);
    TempDir dir;
    std::string path = dir / "history";
    mode_t old = ::umask(mask);
    lineedit::History h = lineedit::History::Open(path);
    ::umask(old);
    EXPECT_TRUE(h.Persistent());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  }
}

// A path that is not our own regular file gives a history in memory only, leaves what is there
// alone and says nothing.
TEST(History, RefusesWhatIsNotOurOwnRegularFile) {
  // target: what the file a link points at must hold afterwards; null: it must not exist.
  struct Case { const char* name; void (*make)(const TempDir& dir); const char* target; };
  const Case cases[] = {
      {"symbolic link to a file",
       [](const TempDir& dir) {
         writeFile(dir / "target", "secret\n");
         fs::create_symlink(dir / "target", dir / "history");
       },
       "secret\n"},
      {"dangling symbolic link", [](const TempDir& dir) { fs::create_symlink(dir / "target", dir / "history"); },
       nullptr},
      {"directory", [](const TempDir& dir) { fs::create_directory(dir / "history"); }, nullptr},
      {"FIFO", [](const TempDir& dir) { ASSERT_EQ(::mkfifo((dir / "history").c_str(), 0600), 0); }, nullptr},
      {"missing directory", [](const TempDir& dir) { fs::remove_all(dir.path); }, nullptr},
  };
  std::vector<std::string> logs;
  // The capture spans all cases, so any log line written by Open or Add on a refused path leaves
  // logs non-empty at the end.
  logger::SetCapture([&](std::string_view l) { logs.emplace_back(l); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.make(dir);
    lineedit::History h = lineedit::History::Open(dir / "history");
    EXPECT_FALSE(h.Persistent());
    EXPECT_TRUE(h.Entries().empty());
    // Add still reports success: the entry is kept in memory even with no file to append to.
    EXPECT_TRUE(h.Add("typed"));
    EXPECT_EQ(h.Entries(), Entries{"typed"});
    // Checks that Open neither wrote through the link into target nor created target behind a
    // dangling link.
    if (c.target != nullptr) {
      EXPECT_EQ(readFile(dir / "target"), c.target);
    } else {
      EXPECT_FALSE(fs::exists(dir / "target"));
    }
  }
  logger::SetCapture(nullptr);
  EXPECT_TRUE(logs.empty());
}

TEST(History, RefusesAFileOfAnotherOwner) {
  // Giving the file to another uid needs root; otherwise the test is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  TempDir dir;
  std::string path = dir / "history";
  writeFile(path, "theirs\n");
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  lineedit::History h = lineedit::History::Open(path);
  EXPECT_FALSE(h.Persistent());
  EXPECT_TRUE(h.Entries().empty());
  EXPECT_TRUE(h.Add("mine"));
  EXPECT_EQ(readFile(path), "theirs\n");
}

// Input that is not a terminal: one prompt per read, no echo, a last line without a line end.
TEST(LineEditor, ReadsPlainLines) {
  TempDir dir;
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // The input holds an empty line, a repeated line and a last line without a line end. It is all
  // written before the write end is closed, so the reader meets the end of the stream right after
  // "last".
  const std::string input = "echo a\n\nsecond\nsecond\nlast";
  ASSERT_EQ(::write(p[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(p[1]);

  lineedit::Options opts;
  opts.HistoryPath = dir / "history";
  opts.InputFD = p[0];
  auto [ed, err] = lineedit::LineEditor::Open(opts);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_FALSE(ed->Terminal());

  testing::internal::CaptureStdout();
  std::vector<std::string> lines;
  lineedit::ReadResult r;
  // The loop stops at the first status other than Line, and r keeps that result. The bound of ten
  // reads stops a reader that never ends from hanging the test.
  for (int i = 0; i < 10 && (r = ed->Read()).Status == lineedit::ReadStatus::Line; ++i) lines.push_back(r.Line);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(r.Status, lineedit::ReadStatus::EndOfInput);
  EXPECT_EQ(lines, (Entries{"echo a", "", "second", "second", "last"}));
  // Five lines plus the read that ends input give six prompts.
  EXPECT_EQ(out, "> > > > > > ");
  // "" and the second "second" are left out of the history, and "last" is appended with a line end
  // although it arrived without one.
  EXPECT_EQ(ed->GetHistory().Entries(), (Entries{"echo a", "second", "last"}));
  EXPECT_EQ(readFile(opts.HistoryPath), "echo a\nsecond\nlast\n");

  // After Close, the history file is closed and Read gives the end of input; the pipe is closed
  // only afterwards.
  ed->Close();
  EXPECT_FALSE(ed->GetHistory().Persistent());
  EXPECT_EQ(ed->Read().Status, lineedit::ReadStatus::EndOfInput);
  ::close(p[0]);
}

TEST(LineEditor, OpenFailsWithoutInput) {
  lineedit::Options opts;
  // Descriptor 1000 is taken to be unopened in the test process, so Open must fail and return no
  // editor.
  opts.InputFD = 1000;
  auto [ed, err] = lineedit::LineEditor::Open(opts);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "input descriptor 1000 is not open");
  EXPECT_EQ(ed, nullptr);
}

}  // namespace
