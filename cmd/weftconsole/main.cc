// weftconsole: the process in a lab router's terminal window. It starts the router on a
// pseudo-terminal of its own, relays the window to it, keeps the router's log and answers the lab
// commands on a Unix socket (pkg/termhost). Start-up only: flags, then the console's loop.
//
// Exit status: 0 after SIGTERM, SIGHUP or SIGINT; 1 when the console cannot start (the message on
// standard error, left on screen for five seconds before the window closes, unless the socket's
// address is taken); 2 on a usage error.
#include <unistd.h>

#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "pkg/flags/flags.h"
#include "pkg/termhost/runner.h"

namespace {

constexpr int kStatusUsage = 2;
// How long a start-up error stays on screen before the window closes.
constexpr unsigned kErrorShowSeconds = 5;

constexpr const char* kAbout =
    "weftconsole runs one router of a lab on a terminal of its own (weftlab up starts one in each\n"
    "router's window). It relays the window's terminal to the router byte for byte, appends the\n"
    "router's output to the log file (control sequences and carriage returns taken out), and answers\n"
    "the lab commands on the Unix socket, one JSON object a line. When the router ends the window\n"
    "stays open, with a note on how to start the router again.\n\n";

void writeErr(std::string_view text) {
  // Bounded: every pass writes some bytes or stops.
  while (!text.empty()) {
    ssize_t n = write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  flags::FlagSet fs(argc > 0 ? argv[0] : "weftconsole");
  std::string* name = fs.String("name", "", "the router's `name` in the lab (required)");
  std::string* lab = fs.String("lab", "", "the `lab`'s name (required)");
  std::string* bin = fs.String("bin", "", "the router `binary` (required)");
  std::string* config = fs.String("config", "", "the router's description `file` (required)");
  std::string* log = fs.String("log", "", "the log `file` the router's output is appended to (required)");
  std::string* sock = fs.String("socket", "", "the Unix socket `path` to answer requests on (required)");
  std::string* cwd = fs.String("cwd", "", "the router's working `directory` (required)");
  std::string* session = fs.String("session", "", "the terminal `session` of the window, whose clients "
                                                  "detach_on_exit detaches");
  std::string* level = fs.String("log-level", "", "the router's -log-level, if any");
  const std::vector<std::pair<const char*, std::string*>> required = {
      {"name", name}, {"lab", lab}, {"bin", bin}, {"config", config}, {"log", log}, {"socket", sock}, {"cwd", cwd}};

  auto [outcome, err] = fs.Parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (err) {
    writeErr(err.Message() + "\n" + fs.Usage());
    return kStatusUsage;
  }
  if (outcome == flags::Outcome::Help) {
    std::string text = std::string(kAbout) + fs.Usage();
    (void)!write(STDOUT_FILENO, text.data(), text.size());
    return 0;
  }
  std::string missing;
  for (const auto& [flag, value] : required) {
    if (value->empty()) missing += std::string(missing.empty() ? "" : ", ") + "--" + flag;
  }
  if (!fs.Args().empty()) {
    writeErr("unexpected arguments: " + fs.Args().front() + " ...\n" + fs.Usage());
    return kStatusUsage;
  }
  if (!missing.empty()) {
    writeErr("these flags are required: " + missing + "\n" + fs.Usage());
    return kStatusUsage;
  }
  termhost::Options o{*name, *lab, *bin, *config, *log, *sock, *cwd, *session, *level};
  termhost::RunResult res = termhost::Run(o);
  if (res.Err) {
    writeErr("weftlab console for " + o.Name + ": " + res.Err.Message() + "\n");
    // Keep the message on screen for a moment before the window closes.
    if (!res.AddressInUse) sleep(kErrorShowSeconds);
  }
  return res.Status;
}
