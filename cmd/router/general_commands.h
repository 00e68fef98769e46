// The two shell commands that the program defines for itself, next to the router's own: "echo",
// to try the shell, and "exit". Both write to standard output and run on the shell's thread.
#pragma once

#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/repl/repl.h"

namespace router {

// Writes the arguments joined with single spaces and a line end; no arguments give an empty line.
// An argument that is itself empty keeps its place, so "echo a  b" prints "a  b". Never fails.
errors::Error EchoCommand(const std::vector<std::string>& args);

// Writes "Exiting..." without a line end and ends the process at once with status 1, without any
// clean-up (the line editor stays as it is, sockets are not closed, no routing message is sent).
// Does not return; the arguments are ignored.
errors::Error ExitCommand(const std::vector<std::string>& args);

// Appends "echo" and then "exit" to the shell's command list, with their info strings.
void RegisterGeneralCommands(repl::Repl& shell);

}  // namespace router
