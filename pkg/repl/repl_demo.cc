// A shell with the general commands and two that write from other threads, for driving the line
// editor in a real terminal. Usage: repl_demo [-history PATH] (default: the shared history file).
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "pkg/console/console.h"
#include "pkg/logger/logger.h"
#include "pkg/repl/repl.h"
#include "pkg/strutil/strutil.h"

// Reads "-history PATH" from the arguments, registers four commands and runs the shell on this
// thread; main returns only when the reading loop ends.
int main(int argc, char** argv) {
  lineedit::Options opts;
  opts.HistoryPath = repl::kHistoryPath;
  // Arguments are taken in pairs, so an unpaired last argument is ignored, pairs with another flag
  // are skipped, and a repeated -history keeps the last path.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "-history") == 0) opts.HistoryPath = argv[i + 1];
  }
  // Only warnings and above are logged, which hides the shell's own "Starting repl..." info lines.
  logger::SetLevel(logger::Level::Warn);

  auto shell = repl::NewRepl();
  shell->RegisterCommand(std::make_shared<repl::CommandInfo>(repl::CommandInfo{
      "echo",
      [](const std::vector<std::string>& args) {
        console::Write(strutil::Join(args, " ") + "\n");
        return errors::Error{};
      },
      "Command test"}));
  shell->RegisterCommand(std::make_shared<repl::CommandInfo>(repl::CommandInfo{
      "exit",
      [](const std::vector<std::string>&) -> errors::Error {
        console::Write("Exiting...");
        logger::Exit(1);
      },
      "Terminate this program"}));
  shell->RegisterCommand(std::make_shared<repl::CommandInfo>(repl::CommandInfo{
      "chatter",
      [](const std::vector<std::string>&) {
        // Detached, so the thread outlives the command and its lines arrive while the prompt waits
        // for input.
        std::thread([] {
          for (int i = 0; i < 10; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            console::Write(fmt::format("chatter {}\n", i));
          }
        }).detach();
        return errors::Error{};
      },
      "Ten lines from another thread, one each 0.2 s"}));
  shell->RegisterCommand(std::make_shared<repl::CommandInfo>(repl::CommandInfo{
      "fatal",
      [](const std::vector<std::string>&) {
        // The half-second delay is well past the shell's pause after each command, so the entry
        // shows up while the prompt is waiting.
        std::thread([] {
          std::this_thread::sleep_for(std::chrono::milliseconds(500));
          logger::Default().Fatal("Fatal from another thread");
        }).detach();
        return errors::Error{};
      },
      "A fatal log entry from another thread after 0.5 s"}));
  shell->RunRepl(std::move(opts));
  return 0;
}
