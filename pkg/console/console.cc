#include "pkg/console/console.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace console {

void Write(std::string_view text) {
  std::fflush(stdout);
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the operator's terminal is gone; there is nobody left to tell
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace console
