// The process-wide leveled logger. One line per entry on standard error, written in one write:
//   2026/12/15 06:01:02  warn Dropping packet          error=... interface=if0
// date and local time, the level right-aligned in 5, the message left-aligned in 25 (a longer
// message is written whole), then " name=value" for each field in ascending byte order of the
// names. A fatal entry is always written; the process then ends at once with status 1.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"

namespace logger {

enum class Level : int { Debug = 0, Info = 1, Warn = 2, Error = 3, Fatal = 4 };

// Level for a name of the -log-level table, matched after lower-casing: debug, info, warn,
// warning, error, fatal. Empty when the name is not in the table.
std::optional<Level> ParseLevel(std::string_view name);

// The threshold; entries below it are not written. It is info until set.
void SetLevel(Level level);
Level GetLevel();
bool Enabled(Level level);

// Where lines go: a file descriptor (standard error by default). Tests may capture lines instead.
void SetOutputFD(int fd);
void SetCapture(std::function<void(std::string_view line)> capture);  // empty function: back to the fd

// Runs just before Exit ends the process (the line editor restores the terminal here).
void SetExitHook(void (*hook)());

// Formats one line without the date and time, as the logger writes it after "YYYY/MM/DD HH:MM:SS ".
std::string FormatBody(Level level, std::string_view msg, std::vector<std::pair<std::string, std::string>> fields);

template <typename T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

// A logger entry: the process-wide logger with fields set once. Cheap to copy; safe to use from
// any thread.
class Logger {
 public:
  Logger With(std::string name, std::string value) const;
  Logger With(std::string name, const char* value) const { return With(std::move(name), std::string(value)); }
  Logger With(std::string name, std::string_view value) const { return With(std::move(name), std::string(value)); }
  template <std::integral T>
  Logger With(std::string name, T value) const {
    return With(std::move(name), std::to_string(value));
  }
  template <HasString T>
  Logger With(std::string name, const T& value) const {
    return With(std::move(name), value.String());
  }
  // Attaches an error: the field "error" with its message and, when it records where it was made,
  // "source" as "func: file:line". Attaching no error adds nothing.
  Logger WithError(const errors::Error& err) const;

  void Debug(std::string_view msg) const { Log(Level::Debug, msg); }
  void Info(std::string_view msg) const { Log(Level::Info, msg); }
  void Warn(std::string_view msg) const { Log(Level::Warn, msg); }
  void Error(std::string_view msg) const { Log(Level::Error, msg); }
  [[noreturn]] void Fatal(std::string_view msg) const;
  void Log(Level level, std::string_view msg) const;

 private:
  std::vector<std::pair<std::string, std::string>> fields;
};

// The process-wide logger without fields. Created on first use, never destroyed.
const Logger& Default();

// Flushes standard output and ends the process at once with the status, without clean-up. Every
// immediate exit of the program goes through here.
[[noreturn]] void Exit(int status);

}  // namespace logger
