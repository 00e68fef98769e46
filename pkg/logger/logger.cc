/*
 * Keeps one process-wide log configuration in atomics and a mutex-guarded capture callback, and
 * turns Logger entries into lines. Logger copies carry their own fields, and Log filters entries
 * through Enabled. emit then puts a local timestamp before FormatBody's text and hands the line to
 * the capture callback when one is set, or else writes it to the output descriptor. Fatal skips
 * the threshold and ends the process through Exit, which runs the exit hook first.
 */
#include "pkg/logger/logger.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "pkg/strutil/strutil.h"

namespace logger {
namespace {

std::atomic<int> threshold{static_cast<int>(Level::Info)};
std::atomic<int> outputFD{STDERR_FILENO};
std::atomic<void (*)()> exitHook{nullptr};
std::mutex captureMu;
std::function<void(std::string_view)>* capture = nullptr;  // guarded by captureMu; never freed on purpose

constexpr const char* kLevelNames[] = {"debug", "info", "warn", "error", "fatal"};

// Loops because write may take only part of the line. An interrupted call is retried, and any
// other failure drops the rest.
void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log stream
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

void emit(Level level, std::string_view msg, std::vector<std::pair<std::string, std::string>> fields) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  // The stamp is 20 characters: YYYY/MM/DD HH:MM:SS and a space.
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp + FormatBody(level, msg, std::move(fields));
  {
    // The callback runs while the non-recursive lock is held, so it must not call SetCapture
    // itself; the descriptor write below happens after the lock is released.
    std::lock_guard<std::mutex> lock(captureMu);
    // An empty function left by SetCapture(nullptr) sends lines back to the descriptor.
    if (capture != nullptr && *capture) {
      (*capture)(line);
      return;
    }
  }
  writeAll(outputFD.load(), line);
}

}  // namespace

std::optional<Level> ParseLevel(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn" || lower == "warning") return Level::Warn;
  if (lower == "error") return Level::Error;
  if (lower == "fatal") return Level::Fatal;
  return std::nullopt;
}

void SetLevel(Level level) { threshold.store(static_cast<int>(level)); }
Level GetLevel() { return static_cast<Level>(threshold.load()); }
// Fatal passes whatever the threshold is. Other levels pass when their number is at least the
// threshold's, in enum order from Debug 0 to Fatal 4.
bool Enabled(Level level) { return level == Level::Fatal || static_cast<int>(level) >= threshold.load(); }
void SetOutputFD(int fd) { outputFD.store(fd); }
void SetExitHook(void (*hook)()) { exitHook.store(hook); }

void SetCapture(std::function<void(std::string_view line)> fn) {
  std::lock_guard<std::mutex> lock(captureMu);
  // The holder is allocated on the first call and reused after that.
  if (capture == nullptr) capture = new std::function<void(std::string_view)>();
  *capture = std::move(fn);
}

std::string FormatBody(Level level, std::string_view msg, std::vector<std::pair<std::string, std::string>> fields) {
  // The sort is stable, so fields with the same name keep their order; comparison is by bytes, so
  // B sorts before a.
  std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Indexing by the enum value needs a level from 0 to 4.
  std::string line = fmt::format("{:>5} ", kLevelNames[static_cast<int>(level)]);
  line += strutil::PadRight(msg, 25);
  for (const auto& [name, value] : fields) {
    line += ' ';
    line += name;
    line += '=';
    line += value;
  }
  line += '\n';
  return line;
}

Logger Logger::With(std::string name, std::string value) const {
  Logger copy = *this;
  // A field set twice keeps its latest value.
  for (auto& f : copy.fields) {
    if (f.first == name) {
      f.second = std::move(value);
      return copy;
    }
  }
  copy.fields.emplace_back(std::move(name), std::move(value));
  return copy;
}

Logger Logger::WithError(const errors::Error& err) const {
  if (!err) return *this;
  Logger out = With("error", err.Message());
  if (const auto& where = err.Source()) {
    out = out.With("source", fmt::format("{}: {}:{}", where->func, where->file, where->line));
  }
  return out;
}

void Logger::Log(Level level, std::string_view msg) const {
  if (!Enabled(level)) return;
  emit(level, msg, fields);
}

void Logger::Fatal(std::string_view msg) const {
  emit(Level::Fatal, msg, fields);
  Exit(1);
}

const Logger& Default() {
  // Allocated on the heap and never deleted, so it still works from static destructors.
  static const Logger* root = new Logger();
  return *root;
}

void Exit(int status) {
  // stdout is flushed before the hook and again after it, since the hook may write. _Exit then
  // skips atexit handlers and static destructors.
  std::fflush(stdout);
  if (auto hook = exitHook.load()) hook();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace logger
