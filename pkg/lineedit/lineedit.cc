#include "pkg/lineedit/lineedit.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <utility>

#include <fmt/format.h>

// rl_message is declared only in its variadic form when these are set.
#define USE_VARARGS
#define PREFER_STDARG
#include <readline/history.h>
#include <readline/readline.h>

#include "pkg/console/console.h"
#include "pkg/logger/logger.h"
#include "pkg/strutil/strutil.h"

namespace lineedit {

namespace {

// ---- History file ----------------------------------------------------------------------------

// Writes all of text; false when the file refuses it.
bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

History::History(History&& other) noexcept : entries(std::move(other.entries)), fd(std::exchange(other.fd, -1)) {}

History& History::operator=(History&& other) noexcept {
  if (this != &other) {
    Close();
    entries = std::move(other.entries);
    fd = std::exchange(other.fd, -1);
  }
  return *this;
}

History::~History() { Close(); }

void History::Close() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

History History::Open(const std::string& path, std::size_t limit) {
  History h;
  if (path.empty()) return h;
  // O_NOFOLLOW: a symbolic link planted at the path must not redirect our writes. O_NONBLOCK: a
  // FIFO planted there must not hang the start (regular files ignore the flag).
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return h;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return h;
  }

  // Streams the file so that only the newest entries are ever held.
  std::deque<std::string> kept;
  std::size_t lines = 0;
  std::string partial;
  auto takeLine = [&](std::string_view line) {
    ++lines;
    std::string_view trimmed = strutil::TrimSpace(line);
    if (trimmed.empty()) return;
    kept.emplace_back(trimmed);
    if (kept.size() > limit) kept.pop_front();
  };
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a read error ends the load like the end of the file
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    for (std::size_t nl = chunk.find('\n'); nl != std::string_view::npos; nl = chunk.find('\n')) {
      if (partial.empty()) {
        takeLine(chunk.substr(0, nl));
      } else {
        partial.append(chunk.substr(0, nl));
        takeLine(partial);
        partial.clear();
      }
      chunk.remove_prefix(nl + 1);
    }
    partial.append(chunk);
  }
  if (!partial.empty()) takeLine(partial);

  h.entries.assign(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
  if (lines > limit) {
    std::string text;
    for (const std::string& e : h.entries) {
      text += e;
      text += '\n';
    }
    // With O_APPEND the writes land at the new end, which is offset 0 after the truncation.
    if (::ftruncate(fd, 0) == 0) (void)writeAll(fd, text);
  }
  h.fd = fd;
  return h;
}

bool History::Add(std::string_view line) {
  if (line.empty() || (!entries.empty() && entries.back() == line)) return false;
  entries.emplace_back(line);
  if (fd >= 0) {
    std::string text(line);
    text += '\n';
    // One write per entry, so that lines of routers sharing the file do not interleave. A failing
    // write is not reported: the history is a convenience.
    (void)writeAll(fd, text);
  }
  return true;
}

// ---- Terminal editing ------------------------------------------------------------------------

namespace {

// Readline is one instance per process; its callbacks reach the open editor through this.
struct TerminalState {
  std::vector<std::string> completions;
  const History* history = nullptr;
  bool interrupted = false;    // Ctrl-C ended the read
  bool endKey = false;         // Ctrl-D on an empty line ended the read
  std::string lastSearch;      // Ctrl-R twice at once searches for this again
};
TerminalState termState;
std::atomic<bool> terminalTaken{false};
std::atomic<bool> terminalPrepped{false};

constexpr int ctrl(char c) { return c & 0x1f; }

// Readline's terminal set-up, plus: Ctrl-C must reach the key binding instead of raising SIGINT
// (ISIG), and Ctrl-S must not stop our output, which would block every thread that writes to the
// terminal (IXON). Readline restores the saved settings after each line.
void prepTerminal(int meta) {
  rl_prep_terminal(meta);
  int fd = fileno(rl_instream);
  termios t{};
  if (::tcgetattr(fd, &t) == 0) {
    t.c_lflag &= ~static_cast<tcflag_t>(ISIG);
    t.c_iflag &= ~static_cast<tcflag_t>(IXON);
    (void)::tcsetattr(fd, TCSADRAIN, &t);
  }
  terminalPrepped.store(true);
}

void deprepTerminal() {
  terminalPrepped.store(false);
  rl_deprep_terminal();
}

// Runs when the process ends at once (a fatal log line on another thread while a line is read):
// the operator's shell must not be left in raw mode.
void restoreTerminalOnExit() {
  if (terminalPrepped.exchange(false)) rl_deprep_terminal();
}

int onInterrupt(int, int) {
  termState.interrupted = true;
  // Show "^C" after the whole text, not over the character under the cursor.
  rl_point = rl_end;
  rl_redisplay();
  rl_done = 1;
  return 0;
}

// Readline ends the read itself when Ctrl-D is the first key typed on an empty line; this covers
// an empty line reached by deleting (where readline would only ring the bell).
int onDelete(int count, int key) {
  if (rl_end == 0) {
    termState.endKey = true;
    rl_done = 1;
    return 0;
  }
  return rl_delete(count, key);
}

// ---- Tab completion ----

char* nextCompletion(const char* text, int state) {
  static std::size_t next = 0;
  if (state == 0) next = 0;
  std::string_view prefix(text);
  while (next < termState.completions.size()) {
    const std::string& word = termState.completions[next++];
    if (word.compare(0, prefix.size(), prefix) == 0) return ::strdup(word.c_str());
  }
  return nullptr;
}

char* noCompletion(const char*, int) { return nullptr; }

char** completeCommand(const char* text, int start, int) {
  rl_attempted_completion_over = 1;  // never fall back to file names
  // Only the command name is completed: the first word, after any leading white space.
  if (!strutil::TrimSpace(std::string_view(rl_line_buffer, static_cast<std::size_t>(start))).empty()) return nullptr;
  return rl_completion_matches(text, nextCompletion);
}

// ---- Ctrl-R: incremental search backwards, ignoring letter case ----

// Simple case folding: ASCII, Latin-1, Greek and Cyrillic capitals map to their small letters.
char32_t foldCase(char32_t c) {
  if ((c >= U'A' && c <= U'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) ||
      (c >= 0x410 && c <= 0x42F)) {
    return c + 0x20;
  }
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  return c;
}

struct Folded {
  std::u32string text;
  std::vector<std::size_t> offsets;  // byte offset in the original of each code point
};

Folded fold(std::string_view s) {
  Folded f;
  for (std::size_t i = 0, len = 0; i < s.size(); i += len) {
    char32_t c = strutil::DecodeAt(s, i, len);
    // Keep invalid bytes distinct from each other and from a real U+FFFD.
    if (c == 0xFFFD && len == 1) c = 0x110000 + static_cast<unsigned char>(s[i]);
    f.text.push_back(foldCase(c));
    f.offsets.push_back(i);
  }
  return f;
}

// True when s ends inside a UTF-8 sequence (the rest of a typed character is still to come).
bool endsIncomplete(std::string_view s) {
  for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    auto b = static_cast<unsigned char>(s[s.size() - back]);
    if ((b & 0xC0) == 0x80) continue;  // continuation byte: look further back
    std::size_t need = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
    return need > back;
  }
  return false;
}

// The newest entry at index from or older that holds needle; sets at to the match's byte offset.
std::ptrdiff_t searchBack(const std::vector<std::string>& entries, std::ptrdiff_t from, std::string_view needle,
                          std::size_t& at) {
  std::u32string want = fold(needle).text;
  for (std::ptrdiff_t i = std::min<std::ptrdiff_t>(from, static_cast<std::ptrdiff_t>(entries.size()) - 1); i >= 0;
       --i) {
    Folded f = fold(entries[static_cast<std::size_t>(i)]);
    std::size_t pos = f.text.find(want);
    if (pos != std::u32string::npos) {
      at = pos < f.offsets.size() ? f.offsets[pos] : entries[static_cast<std::size_t>(i)].size();
      return i;
    }
  }
  return -1;
}

// Bound to Ctrl-R. Typed characters extend the search text and show the newest entry that holds
// it; Ctrl-R again looks further back; Backspace shortens the text; Enter runs the line found;
// Ctrl-G and Ctrl-C end the search and bring back the line as it was; any other key ends the
// search on the line found and then does its usual work.
int reverseSearch(int, int) {
  static const std::vector<std::string> none;
  const std::vector<std::string>& entries = termState.history ? termState.history->Entries() : none;
  const auto newest = static_cast<std::ptrdiff_t>(entries.size()) - 1;
  const std::string original(rl_line_buffer, static_cast<std::size_t>(rl_end));
  const int originalPoint = rl_point;
  std::string needle;
  std::string shown = original;
  int shownPoint = originalPoint;
  std::ptrdiff_t match = -1;  // index of the entry shown; -1 while the line is the original
  bool failed = false;

  auto search = [&](std::ptrdiff_t from) {
    if (needle.empty()) {
      match = -1, failed = false, shown = original, shownPoint = originalPoint;
      return;
    }
    if (endsIncomplete(needle)) return;
    std::size_t at = 0;
    std::ptrdiff_t found = searchBack(entries, from, needle, at);
    failed = found < 0;
    if (failed) return;
    match = found;
    shown = entries[static_cast<std::size_t>(found)];
    shownPoint = static_cast<int>(at);
  };
  // Puts the original line back first, so that readline's undo list still fits the buffer, then
  // makes the line found one undoable change.
  auto finish = [&](bool keep) {
    if (!needle.empty()) termState.lastSearch = needle;
    rl_replace_line(original.c_str(), 0);
    rl_point = originalPoint;
    if (keep && shown != original) {
      rl_begin_undo_group();
      rl_delete_text(0, rl_end);
      rl_point = 0;
      rl_insert_text(shown.c_str());
      rl_end_undo_group();
      rl_point = std::min(shownPoint, rl_end);
    }
    rl_clear_message();
  };

  // Bounded by the operator's keys: each pass reads one.
  for (;;) {
    rl_replace_line(shown.c_str(), 0);
    rl_point = std::min(shownPoint, rl_end);
    rl_message(failed ? "(failed reverse-i-search)`%s': " : "(reverse-i-search)`%s': ", needle.c_str());
    int c = rl_read_key();
    if (c < 0 || c == ctrl('G') || c == ctrl('C')) {
      finish(false);
      return 0;
    }
    if (c == ctrl('R')) {
      if (needle.empty()) {
        needle = termState.lastSearch;
        search(newest);
      } else {
        search(match >= 0 ? match - 1 : newest);
      }
      continue;
    }
    if (c == 0x7f || c == ctrl('H')) {
      // Drops the last character (all bytes of it) and searches again from the newest entry.
      while (!needle.empty() && (static_cast<unsigned char>(needle.back()) & 0xC0) == 0x80) needle.pop_back();
      if (!needle.empty()) needle.pop_back();
      search(newest);
      continue;
    }
    if (c == '\r' || c == '\n') {
      finish(true);
      return rl_newline(1, c);
    }
    if (c >= 0x20) {
      needle.push_back(static_cast<char>(c));
      search(match >= 0 ? match : newest);
      continue;
    }
    finish(true);
    rl_execute_next(c);
    return 0;
  }
}

// Completion candidates once each, in the given order.
std::vector<std::string> uniqueWords(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  for (const std::string& w : words) {
    if (std::find(out.begin(), out.end(), w) == out.end()) out.push_back(w);
  }
  return out;
}

// Readline's settings, applied after rl_initialize has read the user's inputrc so that the keys
// the shell promises cannot be rebound away.
void configureReadline() {
  rl_variable_bind("editing-mode", "emacs");
  rl_variable_bind("enable-bracketed-paste", "off");  // otherwise its escape codes land in our output
  rl_variable_bind("revert-all-at-newline", "on");    // edits to recalled entries do not stick to them
  rl_variable_bind("disable-completion", "off");
  rl_variable_bind("completion-ignore-case", "off");  // command names are compared byte for byte
  // Bytes of UTF-8 text are inserted as they are, never taken as Meta keys.
  rl_variable_bind("input-meta", "on");
  rl_variable_bind("output-meta", "on");
  rl_variable_bind("convert-meta", "off");
  unstifle_history();  // the history size is ours to decide

  Keymap emacs = rl_get_keymap_by_name("emacs");
  rl_set_keymap(emacs);
  rl_bind_key_in_map(ctrl('C'), onInterrupt, emacs);
  rl_bind_key_in_map(ctrl('D'), onDelete, emacs);
  rl_bind_key_in_map(ctrl('R'), reverseSearch, emacs);
  rl_bind_key_in_map('\t', rl_complete, emacs);

  rl_completer_word_break_characters = " ";  // names are split from their arguments at spaces only
  rl_attempted_completion_function = completeCommand;
  rl_completion_entry_function = noCompletion;
}

}  // namespace

LineEditor::LineEditor(Options o) : opts(std::move(o)) {}

errors::Result<std::unique_ptr<LineEditor>> LineEditor::Open(Options opts) {
  if (::fcntl(opts.InputFD, F_GETFD) < 0) {
    return {nullptr, errors::New(fmt::format("input descriptor {} is not open", opts.InputFD))};
  }
  bool terminal = opts.InputFD == STDIN_FILENO && ::isatty(STDIN_FILENO) == 1;
  if (terminal && terminalTaken.exchange(true)) {
    return {nullptr, errors::New("the terminal already has a line editor")};
  }

  std::unique_ptr<LineEditor> ed(new LineEditor(std::move(opts)));
  ed->history = History::Open(ed->opts.HistoryPath, ed->opts.HistoryLimit);
  ed->terminal = terminal;
  if (!terminal) return {std::move(ed), {}};

  // Readline must neither install signal handlers nor export COLUMNS and LINES: other threads
  // are running, and the process installs no handler for interrupt or termination signals.
  rl_catch_signals = 0;
  rl_change_environment = 0;
  rl_readline_name = "router";
  rl_instream = stdin;
  rl_outstream = stdout;
  if (rl_initialize() != 0) {
    terminalTaken.store(false);
    return {nullptr, errors::New("cannot initialize the line editor")};
  }
  configureReadline();
  rl_prep_term_function = prepTerminal;
  rl_deprep_term_function = deprepTerminal;

  clear_history();
  for (const std::string& e : ed->history.Entries()) add_history(e.c_str());
  termState.completions = uniqueWords(ed->opts.Completions);
  termState.history = &ed->history;
  termState.lastSearch.clear();
  logger::SetExitHook(restoreTerminalOnExit);
  return {std::move(ed), {}};
}

LineEditor::~LineEditor() { Close(); }

void LineEditor::Close() {
  if (closed) return;
  closed = true;
  history.Close();
  if (!terminal) return;
  restoreTerminalOnExit();
  logger::SetExitHook(nullptr);
  rl_prep_term_function = rl_prep_terminal;
  rl_deprep_term_function = rl_deprep_terminal;
  termState.history = nullptr;
  termState.completions.clear();
  terminalTaken.store(false);
}

ReadResult LineEditor::Read() {
  if (closed) return {};
  return terminal ? readTerminal() : readPlain();
}

ReadResult LineEditor::readTerminal() {
  termState.interrupted = false;
  termState.endKey = false;
  char* raw = ::readline(opts.Prompt.c_str());
  if (termState.interrupted) {
    std::free(raw);
    console::Write("^C\n");
    return {ReadStatus::Interrupt, {}};
  }
  // Readline returns no line when Ctrl-D ends an empty line, and writes nothing for it.
  if (raw == nullptr || termState.endKey) {
    std::free(raw);
    console::Write("^D\n");
    return {ReadStatus::EndOfInput, {}};
  }
  std::string line(raw);
  std::free(raw);
  if (history.Add(line)) add_history(line.c_str());
  return {ReadStatus::Line, std::move(line)};
}

ReadResult LineEditor::readPlain() {
  console::Write(opts.Prompt);
  // Bounded by the input: each pass consumes a line or reads more, until the stream ends.
  for (;;) {
    std::size_t nl = pending.find('\n');
    if (nl != std::string::npos || (inputEnded && !pending.empty())) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl == std::string::npos ? nl : nl + 1);
      history.Add(line);
      return {ReadStatus::Line, std::move(line)};
    }
    if (inputEnded) return {ReadStatus::EndOfInput, {}};
    char buf[4096];
    ssize_t n = ::read(opts.InputFD, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{opts.InputFD, POLLIN, 0};
      (void)::poll(&p, 1, -1);
      continue;
    }
    if (n <= 0) {
      inputEnded = true;  // a read error ends the input like the end of the stream
      continue;
    }
    pending.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace lineedit
