// The router program: reads its two flags, sets the log threshold, loads the network description
// file, creates the shell, starts the router and runs the shell on the main thread until the
// operator ends it. Errors met before the stack exists stop the process with their message and
// status 2. Every way out goes through logger::Exit, so no destructor waits on a running task and
// standard output is flushed.
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/router/general_commands.h"
#include "pkg/commands/ip_commands.h"
#include "pkg/flags/flags.h"
#include "pkg/logger/logger.h"
#include "pkg/repl/repl.h"
#include "pkg/weftnet/config.h"
#include "pkg/weftnet/rip.h"
#include "pkg/weftnet/weftnet.h"

namespace {

constexpr int kStatusOK = 0;
constexpr int kStatusUsage = 2;  // flag errors and abnormal stops during start-up

// Flag messages and start-up errors go to standard error in one write, unformatted, because the
// logger's line format would bury them.
void writeStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // no stream left to complain on
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Ends start-up at once with the message on its own line and status 2.
[[noreturn]] void abnormalStop(std::string_view message) {
  writeStderr(std::string(message) + "\n");
  logger::Exit(kStatusUsage);
}

// Builds and starts the stack from the configuration (interfaces bound, receive tasks and the
// packet task running). A failure is a fatal log entry (status 1). The stack lives until the
// process ends.
weftnet::Weftnet& startRouter(const weftnet::IPConfig& config) {
  auto [stack, err] = weftnet::Initialize(config);
  if (err) logger::Default().WithError(err).Fatal("Error initializing weftnet");
  return *stack.release();  // never destroyed: the process ends without a shutdown sequence
}

// In RIP mode, starts the routing engine: its protocol handler, update task and expiry task.
void startRIP(const weftnet::IPConfig& config, weftnet::Weftnet& stack) {
  if (config.RoutingMode != weftnet::RoutingRIP) return;
  auto [rip, err] = weftnet::RIPInitialize(config, stack);
  if (err) logger::Default().WithError(err).Fatal("Error initializing RIP");
  (void)rip.release();  // runs until the process ends
}

}  // namespace

int main(int argc, char** argv) {
  // One malloc arena for every thread: a router's threads allocate little and seldom at the same
  // time, and an arena per thread would keep memory of its own in each (resident memory, and the
  // routing tables spread over more pages).
  (void)mallopt(M_ARENA_MAX, 1);
  // A router whose console went away keeps routing: writes to a closed stdout fail quietly
  // instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  const std::string programName = argc > 0 && argv[0] != nullptr ? argv[0] : "router";
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  // Defined in this order; the listing sorts them by name all the same.
  flags::FlagSet flagSet(programName);
  const std::string* logLevel = flagSet.String("log-level", "warn", "Debug level");
  const std::string* configPath = flagSet.String("config", "", "Configuration file");
  auto [outcome, flagErr] = flagSet.Parse(args);
  if (flagErr) {
    writeStderr(flagErr.Message() + "\n" + flagSet.Usage());
    logger::Exit(kStatusUsage);
  }
  if (outcome == flags::Outcome::Help) {
    writeStderr(flagSet.Usage());
    logger::Exit(kStatusOK);
  }

  // Checked before the level, so a wrong level alone never hides a missing path.
  if (configPath->empty()) {
    writeStderr(flagSet.Defaults());
    abnormalStop("Error: no config file given");
  }

  logger::SetOutputFD(STDERR_FILENO);
  auto level = logger::ParseLevel(*logLevel);
  if (!level) abnormalStop("invalid log level");
  logger::SetLevel(*level);

  auto [config, configErr] = weftnet::ParseConfig(*configPath);
  if (configErr) abnormalStop(configErr.Message());

  std::unique_ptr<repl::Repl> shell = repl::NewRepl();

  weftnet::Weftnet& stack = startRouter(config);
  startRIP(config, stack);

  router::RegisterGeneralCommands(*shell);
  commands::RegisterCommands(stack, *shell);

  shell->RunRepl();
  logger::Exit(kStatusOK);
}
