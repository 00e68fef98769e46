#include "pkg/repl/repl.h"

#include <unistd.h>

#include <chrono>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "pkg/console/console.h"
#include "pkg/logger/logger.h"
#include "pkg/strutil/strutil.h"

namespace repl {

namespace {

// Every registered command is followed by this pause before the next prompt, so that what the
// command set off (a packet on its way, a log line) shows before the prompt does.
constexpr std::chrono::milliseconds kCommandPause{50};

// The word the loop answers itself with the usage list; it is never a registered command.
constexpr std::string_view kHelp = "help";

}  // namespace

std::unique_ptr<Repl> NewRepl() { return std::make_unique<Repl>(); }

void Repl::RegisterCommand(std::shared_ptr<CommandInfo> info) {
  if (info) Commands.push_back(std::move(info));
}

const CommandInfo* Repl::FindCommand(std::string_view name) const {
  for (const auto& c : Commands) {
    if (c && c->Name == name) return c.get();
  }
  return nullptr;
}

void Repl::PrintUsage() const {
  for (const auto& c : Commands) {
    if (!c) continue;
    console::Write(fmt::format("{} {}\n", strutil::PadLeft(c->Name, 10), c->InfoString));
  }
}

void Repl::RunRepl() {
  lineedit::Options opts;
  opts.HistoryPath = kHistoryPath;
  RunRepl(std::move(opts));
}

void Repl::RunRepl(lineedit::Options opts) { replThread(std::move(opts)); }

void Repl::replThread(lineedit::Options opts) {
  logger::Default().Info("Starting repl...");
  for (const auto& c : Commands) {
    if (c) opts.Completions.push_back(c->Name);
  }
  opts.Completions.emplace_back(kHelp);
  auto [editor, err] = lineedit::LineEditor::Open(std::move(opts));
  if (err) {
    std::string msg = err.Message() + "\n";
    ssize_t n = ::write(STDERR_FILENO, msg.data(), msg.size());
    (void)n;  // the process ends either way
    logger::Exit(2);
  }
  logger::Default().Info("Starting repl...");

  // Bounded by the input: every pass reads one line, and the loop ends with the input.
  for (;;) {
    lineedit::ReadResult r = editor->Read();
    if (r.Status != lineedit::ReadStatus::Line) break;
    std::vector<std::string> fields = strutil::Split(strutil::TrimSpace(r.Line), ' ');
    const std::string& name = fields[0];
    if (name == kHelp) {
      PrintUsage();
      continue;
    }
    const CommandInfo* cmd = FindCommand(name);
    if (cmd == nullptr) {
      console::Write(fmt::format("Invalid command: {}\n", name));
      console::Write("Commands: \n");
      PrintUsage();
      continue;
    }
    std::vector<std::string> args(std::make_move_iterator(fields.begin() + 1), std::make_move_iterator(fields.end()));
    if (cmd->Command) (void)cmd->Command(args);  // the shell ignores a command's error
    std::this_thread::sleep_for(kCommandPause);
  }
  editor->Close();
}

}  // namespace repl
