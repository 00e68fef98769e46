// The command shell: reads lines through the line editor, splits each into a command name and its
// arguments and calls the command registered under that name. It knows nothing of routing; the
// program's entry registers the commands and runs the shell on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/lineedit/lineedit.h"

namespace repl {

// The history file, shared by every router on the machine.
inline constexpr const char* kHistoryPath = "/tmp/readline.tmp";

// A command: takes the fields after its name (possibly none, possibly empty strings). The shell
// discards what it returns; the command itself writes whatever the operator should see.
using ReplCommand = std::function<errors::Error(const std::vector<std::string>& args)>;

struct CommandInfo {
  std::string Name;  // compared byte for byte
  ReplCommand Command;
  std::string InfoString;  // one line for the usage list
};

class Repl {
 public:
  // Appends info to Commands; a name already present is not checked for. A null info is ignored.
  // Call before RunRepl.
  void RegisterCommand(std::shared_ptr<CommandInfo> info);

  // The first registered command whose Name equals name exactly; null when there is none.
  const CommandInfo* FindCommand(std::string_view name) const;

  // Writes the usage list to standard output: "%10s %s\n" per command, in registration order, the
  // name padded by code points and never cut.
  void PrintUsage() const;

  // Runs the reading loop on the calling thread with the history in kHistoryPath, until the
  // operator interrupts it or input ends. Ends the process with status 2 when the line editor
  // cannot be created.
  void RunRepl();
  // The same loop over an editor with other options (another history file, input from a pipe).
  // The command names and "help" are added to opts.Completions.
  void RunRepl(lineedit::Options opts);

  std::vector<std::shared_ptr<CommandInfo>> Commands;

 private:
  // The reading loop itself, on the calling thread.
  void replThread(lineedit::Options opts);
};

// A shell with no commands.
std::unique_ptr<Repl> NewRepl();

}  // namespace repl
