// weftlink: a UDP link proxy that stands between the two ends of one link and impairs it on demand
// (loss, bursty loss, delay and jitter, duplication, reordering, rate limit, down, per direction),
// counts what it forwards and streams captures. Start-up only: flags, the forwarder, the signal that
// ends it. The forwarder, the control language and the settings table are in pkg/linkproxy.
//
// Exit status: 0 after SIGINT or SIGTERM, 1 when a socket fails for good while forwarding, 2 on a
// usage or start-up error (the message on standard error).
#include <sys/prctl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/flags/flags.h"
#include "pkg/linkproxy/control.h"
#include "pkg/linkproxy/forwarder.h"
#include "pkg/logger/logger.h"
#include "pkg/netaddr/netaddr.h"

namespace {

constexpr int kStatusOK = 0;
constexpr int kStatusFailed = 1;
constexpr int kStatusUsage = 2;

constexpr const char* kAbout =
    "weftlink stands between the two ends A and B of one link. It binds a socket facing A (A's\n"
    "neighbor line for B names it) and one facing B (B's neighbor line for A names it); a datagram\n"
    "from A's endpoint on the socket facing A goes out of the socket facing B to B's endpoint, and\n"
    "the other way round, so each end still sees its neighbor's datagrams come from where it expects.\n"
    "A datagram from anyone else, or longer than 1500 bytes, is refused and counted. Each direction\n"
    "can be impaired while it runs, through the control socket or -set; `show` gives the settings\n"
    "and counters as JSON, `capture` streams the relayed packets as a pcap file (raw IPv4).\n"
    "With a seed, the same datagrams meet the same fate on every run.\n"
    "\n"
    "Example:\n"
    "  weftlink -a 127.0.0.1:5001 -b 127.0.0.1:5002 -listen-a 127.0.0.1:6001 -listen-b 127.0.0.1:6002 \\\n"
    "           -control /tmp/r1-r2.sock -set 'both delay 20ms jitter 5ms; a>b loss 1%'\n"
    "  (r1 binds 127.0.0.1:5001 and names r2 at 127.0.0.1:6001; r2 binds 127.0.0.1:5002 and names r1\n"
    "  at 127.0.0.1:6002.) Prints \"ready facing-a=... facing-b=... control=...\" on standard output\n"
    "  once both sockets are bound.\n"
    "\n"
    "weftlink -settings-json (alone) prints the table of settings as JSON, one row per line, and exits.\n"
    "\n";

void writeFD(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

[[noreturn]] void usageStop(std::string_view message) {
  writeFD(STDERR_FILENO, "weftlink: " + std::string(message) + "\n");
  logger::Exit(kStatusUsage);
}

std::atomic<linkproxy::Forwarder*> running{nullptr};  // for the signal handler; lock-free
static_assert(std::atomic<linkproxy::Forwarder*>::is_always_lock_free);

extern "C" void onSignal(int) {
  if (linkproxy::Forwarder* f = running.load()) f->Stop();  // one write to an eventfd: safe in a handler
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::string programName = argc > 0 && argv[0] != nullptr ? argv[0] : "weftlink";
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  // Not a flag of the set: it takes no value, and it asks for the table instead of a proxy.
  if (!args.empty() && (args[0] == "-settings-json" || args[0] == "--settings-json")) {
    if (args.size() > 1) usageStop(args[0] + " takes nothing else (see -help)");
    writeFD(STDOUT_FILENO, linkproxy::SettingTableJSON());
    logger::Exit(kStatusOK);
  }

  flags::FlagSet fs(programName);
  const std::string* a = fs.String("a", "", "endpoint of end A (where A binds), e.g. 127.0.0.1:5001");
  const std::string* b = fs.String("b", "", "endpoint of end B (where B binds)");
  const std::string* listenA = fs.String("listen-a", "", "endpoint of the socket facing A: A's neighbor line for B names it (port 0: any free)");
  const std::string* listenB = fs.String("listen-b", "", "endpoint of the socket facing B: B's neighbor line for A names it (port 0: any free)");
  const std::string* control = fs.String("control", "", "path of the control socket (Unix stream, mode 0600); empty: none");
  const std::string* seed = fs.String("seed", "1", "seed of the random decisions (0 to 2^64-1)");
  const std::string* set = fs.String("set", "", "impairments at start: \"DIR SETTING...\" clauses separated by \";\", as after `set`");
  const std::string* logLevel = fs.String("log-level", "info", "log threshold: debug, info, warn, error or fatal");
  auto [outcome, flagErr] = fs.Parse(args);
  if (flagErr) {
    writeFD(STDERR_FILENO, flagErr.Message() + "\n" + fs.Usage());
    logger::Exit(kStatusUsage);
  }
  if (outcome == flags::Outcome::Help) {
    writeFD(STDOUT_FILENO, std::string(kAbout) + fs.Usage() + "\n" + linkproxy::Grammar());
    logger::Exit(kStatusOK);
  }
  if (!fs.Args().empty()) usageStop("unexpected argument \"" + fs.Args()[0] + "\" (see -help)");

  auto level = logger::ParseLevel(*logLevel);
  if (!level) usageStop("-log-level: want debug, info, warn, error or fatal, got \"" + *logLevel + "\"");
  logger::SetOutputFD(STDERR_FILENO);
  logger::SetLevel(*level);

  linkproxy::Config config;
  struct EndpointFlag { const char* name; const std::string* text; netaddr::UDPEndpoint* out; };
  for (const EndpointFlag& f : {EndpointFlag{"a", a, &config.A}, EndpointFlag{"b", b, &config.B},
                                EndpointFlag{"listen-a", listenA, &config.ListenA},
                                EndpointFlag{"listen-b", listenB, &config.ListenB}}) {
    if (f.text->empty()) usageStop(fmt::format("-{} is required (see -help)", f.name));
    auto [ep, err] = netaddr::ParseEndpoint(*f.text);
    if (err) usageStop(fmt::format("-{}: {}", f.name, err.Message()));
    *f.out = ep;
  }
  for (const netaddr::UDPEndpoint* end : {&config.A, &config.B}) {
    if (end->Port == 0) usageStop("-a and -b need the ends' real ports, not 0");
  }
  {
    auto [cmd, err] = linkproxy::ParseCommand("seed " + *seed);
    if (err) usageStop("-seed: want a whole number from 0 to 18446744073709551615, got \"" + *seed + "\"");
    config.Seed = cmd.Seed;
  }
  config.ControlPath = *control;

  // The start-up impairments, checked in full before anything is bound.
  std::vector<std::string> clauses;
  {
    std::string_view rest = *set;
    while (!rest.empty()) {
      std::size_t semi = rest.find(';');
      std::string_view clause = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      if (clause.find_first_not_of(" \t") == std::string_view::npos) continue;
      std::string line = "set " + std::string(clause);
      auto [cmd, err] = linkproxy::ParseCommand(line);
      if (err) usageStop("-set \"" + std::string(clause) + "\": " + err.Message());
      clauses.push_back(line);
    }
  }

  auto [forwarder, err] = linkproxy::Forwarder::New(config);
  if (err) usageStop(err.Message());
  for (const std::string& line : clauses) (void)forwarder->Execute(line);  // checked above

  // Timers as exact as the kernel makes them: a delay is meant to the microsecond.
  (void)::prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
  running.store(forwarder.get());
  struct sigaction sa{};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);

  logger::Default()
      .With("a", config.A)
      .With("b", config.B)
      .With("facing_a", forwarder->FacingA())
      .With("facing_b", forwarder->FacingB())
      .With("control", config.ControlPath.empty() ? "none" : config.ControlPath)
      .With("seed", config.Seed)
      .Info("Link proxy started");
  writeFD(STDOUT_FILENO, fmt::format("ready facing-a={} facing-b={} control={}\n", forwarder->FacingA().String(),
                                     forwarder->FacingB().String(), config.ControlPath.empty() ? "none" : config.ControlPath));

  errors::Error runErr = forwarder->Run();
  running.store(nullptr);
  forwarder.reset();  // removes the control socket
  if (runErr) {
    logger::Default().WithError(runErr).Error("Link proxy stopped");
    logger::Exit(kStatusFailed);
  }
  logger::Exit(kStatusOK);
}
