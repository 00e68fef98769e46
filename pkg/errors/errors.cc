/*
 * Builds failed Error values: New keeps the caller's function, file and line, storing a null name
 * as empty, and Plain sets only the message.
 */
#include "pkg/errors/errors.h"

namespace errors {

Error New(std::string msg, const char* func, const char* file, int line) {
  Error e;
  e.failed = true;
  e.message = std::move(msg);
  e.source = Where{func ? func : "", file ? file : "", line};
  return e;
}

Error Plain(std::string msg) {
  Error e;
  e.failed = true;
  e.message = std::move(msg);
  return e;
}

}  // namespace errors
