// Error values. Operations that can fail return an Error (or a Result<T> carrying one) instead of
// throwing. Errors the program makes itself record where they were made; errors passed up from the
// platform (sockets, files, address text) or from a codec carry only their message.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace errors {

// Where an error was made: function name (no namespace path), source path as the build recorded
// it, and line.
struct Where {
  std::string func;
  std::string file;
  int line = 0;
};

class [[nodiscard]] Error {
 public:
  Error() = default;  // no error

  explicit operator bool() const { return failed; }
  const std::string& Message() const { return message; }
  const std::optional<Where>& Source() const { return source; }

  friend Error New(std::string msg, const char* func, const char* file, int line);
  friend Error Plain(std::string msg);

 private:
  bool failed = false;
  std::string message;
  std::optional<Where> source;
};

// An error of the program's own kind: records the calling function, file and line.
Error New(std::string msg, const char* func = __builtin_FUNCTION(), const char* file = __builtin_FILE(),
          int line = __builtin_LINE());

// An error that carries only its message (platform and codec errors).
Error Plain(std::string msg);

// A value and the error that goes with it; the value is meaningful only where the operation says so
// (a send reports its byte count even when it fails).
template <typename T>
struct [[nodiscard]] Result {
  T value{};
  Error err;
};

}  // namespace errors
