// The console process: starts the router on a pseudo-terminal of its own, relays the window's
// terminal to it byte for byte, writes the router's output to its log file and answers the lab's
// requests on a Unix socket (mode 0600; peers of another user are refused). When the router ends
// the window stays, with a line that says how to start it again. One thread waits on every
// descriptor in one poll loop; SIGTERM, SIGHUP and SIGINT end the console, and the router with it.
#pragma once

#include <string>

#include "pkg/errors/errors.h"

namespace termhost {

struct Options {
  std::string Name;      // the router's name
  std::string Lab;       // the lab's name
  std::string Bin;       // the router binary
  std::string Config;    // its description file
  std::string Log;       // the log file, appended to
  std::string Socket;    // where to listen for requests
  std::string Cwd;       // the router's working directory
  std::string Session;   // the terminal session of the window ("" when there is none)
  std::string LogLevel;  // the router's -log-level, if any
};

struct RunResult {
  int Status = 0;
  errors::Error Err;      // why the console could not run
  bool AddressInUse = false;  // Err is about the socket's address being taken
};

// Runs the console until a signal ends it.
RunResult Run(const Options& opts);

}  // namespace termhost
