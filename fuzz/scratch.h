// A scratch file for the fuzz targets that need a file (the description file to parse, or a place
// for standard output). It lives in memory, so rewriting it for every input costs no disk work and
// nothing is left behind when the process ends, also when it ends on a finding.
#pragma once

#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include "fuzz/check.h"

namespace fuzz {

// An open descriptor of an empty file that has no name, or aborts. Reopen it through
// "/proc/self/fd/<descriptor>".
inline int ScratchFile() {
  int fd = ::memfd_create("weft-fuzz", 0);
  if (fd < 0) {
    // Without memfd support: a temporary file, unlinked at once.
    char name[] = "/tmp/weft-fuzz-XXXXXX";
    fd = ::mkstemp(name);
    FUZZ_CHECK(fd >= 0, "cannot create a scratch file");
    ::unlink(name);
  }
  return fd;
}

}  // namespace fuzz
