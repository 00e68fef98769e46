#include "cmd/router/general_commands.h"

#include <memory>

#include "pkg/console/console.h"
#include "pkg/logger/logger.h"
#include "pkg/strutil/strutil.h"

namespace router {

errors::Error EchoCommand(const std::vector<std::string>& args) {
  console::Write(strutil::Join(args, " ") + "\n");
  return {};
}

errors::Error ExitCommand(const std::vector<std::string>& /*args*/) {
  console::Write("Exiting...");
  // Status 1 on purpose, unlike the end of input (0). No line end: the terminal's prompt follows.
  logger::Exit(1);
}

void RegisterGeneralCommands(repl::Repl& shell) {
  shell.RegisterCommand(std::make_shared<repl::CommandInfo>(repl::CommandInfo{"echo", EchoCommand, "Command test"}));
  shell.RegisterCommand(
      std::make_shared<repl::CommandInfo>(repl::CommandInfo{"exit", ExitCommand, "Terminate this program"}));
}

}  // namespace router
