// The operator's line editor: reads one line at a time with a prompt, keeps a history that persists
// in a file shared by every router on the machine, and completes command names.
//
// At a terminal it drives GNU readline in emacs mode: Ctrl-C ends the read as an interrupt (taken
// as a key, no signal is raised), Ctrl-D ends input on an empty line and deletes a character
// otherwise, Ctrl-R searches the history backwards ignoring letter case, Tab completes the names it
// was given. When input is not a terminal it reads plain lines, with no echo and no editing.
// It does not redraw the prompt when other threads write to standard output meanwhile.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace lineedit {

// How many history entries a start loads at most; a longer file is cut down to them.
inline constexpr std::size_t kHistoryLimit = 500;

// The history: entries oldest first, and the file they persist in.
//
// The file is opened for appending, created when missing with mode 0666 less the umask. It is used
// only when it is a regular file owned by the effective user and is not reached through a symbolic
// link, so nobody else can plant or read our command lines through it; otherwise, and when it
// cannot be opened, the history lives in memory only and nothing is reported.
class History {
 public:
  History() = default;  // memory only, empty
  History(History&& other) noexcept;
  History& operator=(History&& other) noexcept;
  History(const History&) = delete;
  History& operator=(const History&) = delete;
  ~History();

  // Loads path: each line trimmed of white space, blank ones skipped, the newest limit entries
  // kept. A file of more than limit lines is rewritten with the entries kept.
  static History Open(const std::string& path, std::size_t limit = kHistoryLimit);

  // Adds line as the newest entry and appends it to the file with a line end, unless it is empty
  // or equal to the newest entry. The limit is not applied here: it holds again at the next Open.
  // True when the line was added.
  bool Add(std::string_view line);

  const std::vector<std::string>& Entries() const { return entries; }
  bool Persistent() const { return fd >= 0; }

  // Closes the file; the entries stay.
  void Close();

 private:
  std::vector<std::string> entries;
  int fd = -1;
};

struct Options {
  std::string Prompt = "> ";
  std::string HistoryPath;               // empty: history in memory only
  std::size_t HistoryLimit = kHistoryLimit;
  std::vector<std::string> Completions;  // words that Tab completes as the first word of a line
  int InputFD = STDIN_FILENO;            // the editor is used only when this is standard input and a terminal
};

enum class ReadStatus { Line, Interrupt, EndOfInput };

struct ReadResult {
  ReadStatus Status = ReadStatus::EndOfInput;
  std::string Line;  // without its line end; set only for ReadStatus::Line
};

class LineEditor {
 public:
  // Creates the editor. Fails when the input descriptor is not open, or when another editor
  // already owns the terminal (there is one terminal editor per process).
  static errors::Result<std::unique_ptr<LineEditor>> Open(Options opts);
  ~LineEditor();
  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;

  // Shows the prompt and reads one line; gives exactly one of a line, an interrupt or the end of
  // input. A line that is not empty and differs from the newest entry joins the history. At a
  // terminal, an interrupt writes "^C" and a line end and an end of input "^D" and a line end;
  // from a pipe or file the end of the stream writes nothing, and a last line without a line end
  // is delivered first. Call from one thread at a time.
  ReadResult Read();

  // Restores the terminal and closes the history file; later reads give the end of input.
  void Close();

  bool Terminal() const { return terminal; }
  const History& GetHistory() const { return history; }

 private:
  explicit LineEditor(Options opts);
  ReadResult readTerminal();
  ReadResult readPlain();

  Options opts;
  History history;
  bool terminal = false;
  bool closed = false;
  std::string pending;  // bytes read past the current line (plain input)
  bool inputEnded = false;
};

}  // namespace lineedit
