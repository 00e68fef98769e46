// The console's descriptors and processes: the router's pseudo-terminal and its pidfd, the
// window's terminal, the request socket and its clients, the signals, all waited on in one poll.
#include "pkg/termhost/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>
#include <map>
#include <vector>

#include "pkg/termhost/host.h"
#include "pkg/termhost/text.h"

namespace termhost {
namespace {

// Requests longer than this are refused (a command batch of a large check fits easily).
constexpr std::size_t kRequestLimit = 4 << 20;
// Bytes read at once from the router's terminal or a client.
constexpr std::size_t kReadSize = 65536;
// A terminal that takes no input for this long loses the rest of a write.
constexpr double kWriteLimit = 5.0;
// The router has this long to end after SIGTERM before it gets SIGKILL.
constexpr int kEndWaitMs = 2000;
// Window size of the router's terminal when the console has no terminal of its own.
constexpr unsigned short kRows = 50, kCols = 200;

std::string osError(int err) { return "[Errno " + std::to_string(err) + "] " + std::strerror(err); }

std::string osError(int err, const std::string& path) {
  std::string out = osError(err) + ": ";
  AppendQuoted(out, path);
  return out;
}

double clockSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  long long ns = static_cast<long long>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  if (ns % 1'000'000'000 == 0) return static_cast<double>(ns / 1'000'000'000);
  return static_cast<double>(ns) / 1e9;
}

double now() { return clockSeconds(CLOCK_MONOTONIC); }

void closeFD(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Writes all of data to a descriptor that may be non-blocking, waiting for room at most
// kWriteLimit; gives up on an error.
void writeAll(int fd, std::string_view data) {
  double until = now() + kWriteLimit;
  // Bounded by the time limit.
  while (!data.empty() && fd >= 0) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      double left = until - now();
      if (left <= 0) return;
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, static_cast<int>(std::ceil(std::min(left, 0.01) * 1000)));
      continue;
    }
    return;
  }
}

// Runs argv with its standard descriptors on /dev/null and the default signal mask; waits for it
// at most limitMs, then kills it.
void runQuietly(const std::vector<std::string>& argv, int limitMs) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t child = fork();
  if (child < 0) return;
  if (child == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0), dup2(null, 1), dup2(null, 2);
    }
    execvp(args[0], args.data());
    _exit(127);
  }
  // Bounded by the time limit.
  for (int waited = 0; waited <= limitMs; waited += 10) {
    if (waitpid(child, nullptr, WNOHANG) != 0) return;
    usleep(10'000);
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

struct Client {
  int FD = -1;
  std::string In, Out;
  std::size_t OutDone = 0;  // bytes of Out already sent
  bool WantWrite = false;
};

class Relay final : public Effects {
 public:
  explicit Relay(const Options& o)
      : opts(o), host(HostConfig{o.Name, o.Lab, !o.Session.empty(), static_cast<int>(getpid())}, *this) {}
  ~Relay() override;

  RunResult Run();

  void WriteRouter(std::string_view bytes) override { writeAll(master, bytes); }
  void WriteWindow(std::string_view bytes) override { writeAll(STDOUT_FILENO, bytes); }
  void WriteLog(std::string_view text) override;
  void Reply(ClientID id, std::string line) override;
  errors::Result<int> StartRouter() override;
  void DetachClients() override { runQuietly({"tmux", "detach-client", "-s", opts.Session}, 5000); }
  double WallClock() override { return clockSeconds(CLOCK_REALTIME); }
  std::string LocalTime() override;

 private:
  errors::Error listen();
  void loop();
  void copyWindowSize();
  void readRouter();
  void routerEnded();
  void closeMaster();
  void readKeys();
  void accept();
  void readClient(ClientID id);
  void flush(ClientID id, Client& c);
  void closeClient(ClientID id, Client& c);
  void shutdown();

  Options opts;
  Host host;
  int logFD = -1;
  int listenFD = -1;
  int signalFD = -1;
  int master = -1;
  int pidFD = -1;
  pid_t child = 0;
  bool keysOpen = false;  // standard input gives keys
  bool stdinTTY = false;
  termios savedTTY{};
  bool stop = false;
  std::map<ClientID, Client> clients;
  ClientID nextClient = 1;
};

Relay::~Relay() {
  for (auto& [id, c] : clients) closeFD(c.FD);
  closeFD(master);
  closeFD(pidFD);
  closeFD(listenFD);
  closeFD(signalFD);
  closeFD(logFD);
}

void Relay::WriteLog(std::string_view text) {
  // The log is best effort: a full disk must not stop the router's terminal.
  // Bounded: every pass writes some bytes or stops.
  while (!text.empty() && logFD >= 0) {
    ssize_t n = write(logFD, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string Relay::LocalTime() {
  time_t t = time(nullptr);
  tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(buf, n);
}

// ---- the router ---------------------------------------------------------------------------------

void Relay::copyWindowSize() {
  winsize ws{};
  if (!stdinTTY) {
    ws.ws_row = kRows;
    ws.ws_col = kCols;
  } else if (ioctl(STDIN_FILENO, TIOCGWINSZ, &ws) != 0) {
    return;
  }
  ioctl(master, TIOCSWINSZ, &ws);
}

errors::Result<int> Relay::StartRouter() {
  std::vector<std::string> argv = {opts.Bin, "-config", opts.Config};
  if (!opts.LogLevel.empty()) argv.insert(argv.end(), {"-log-level", opts.LogLevel});
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::string cannot = "cannot start " + opts.Bin + ": ";
  std::string noCwd = cannot + osError(ENOENT, opts.Cwd);  // made here: the child only writes

  int m = -1, s = -1;
  if (openpty(&m, &s, nullptr, nullptr, nullptr) != 0) return {0, errors::Plain(osError(errno))};
  fcntl(m, F_SETFD, FD_CLOEXEC);
  master = m;
  copyWindowSize();
  pid_t pid = fork();
  if (pid < 0) {
    int err = errno;
    close(s);
    closeMaster();
    return {0, errors::Plain(osError(err))};
  }
  if (pid == 0) {  // the child: the pseudo-terminal becomes its controlling terminal
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    close(m);
    std::string why;
    if (login_tty(s) != 0) {
      why = cannot + osError(errno);
    } else if (chdir(opts.Cwd.c_str()) != 0) {
      why = errno == ENOENT ? noCwd : cannot + osError(errno, opts.Cwd);
    } else {
      execv(args[0], args.data());
      why = cannot + osError(errno);
    }
    why += "\n";
    (void)!write(STDERR_FILENO, why.data(), why.size());
    _exit(127);
  }
  close(s);
  setNonBlocking(master);
  int pfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pfd < 0) {
    // Without a pidfd the end of the router would go unseen: give it up.
    int err = errno;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    closeMaster();
    return {0, errors::Plain(osError(err))};
  }
  pidFD = pfd;
  child = pid;
  return {pid, {}};
}

void Relay::closeMaster() {
  if (master < 0) return;
  closeFD(master);
  host.OnTerminalClosed();
}

void Relay::readRouter() {
  char buf[kReadSize];
  ssize_t n = read(master, buf, sizeof buf);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    closeMaster();  // the router closed its terminal; its end comes through the pidfd
    return;
  }
  host.OnOutput(std::string_view(buf, static_cast<std::size_t>(n)), now());
}

void Relay::routerEnded() {
  // Bounded: the router has ended, so what is left in its terminal is finite.
  for (int i = 0; i < 10'000 && master >= 0; i++) {
    char buf[kReadSize];
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    host.OnOutput(std::string_view(buf, static_cast<std::size_t>(n)), now());
  }
  int status = 0;
  if (waitpid(child, &status, 0) < 0) status = 0;
  child = 0;
  closeFD(pidFD);
  closeMaster();
  host.OnRouterEnded(status, now());
}

// ---- keys and requests --------------------------------------------------------------------------

void Relay::readKeys() {
  char buf[4096];
  ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    keysOpen = false;
    return;
  }
  host.OnKeys(std::string_view(buf, static_cast<std::size_t>(n)), now());
}

void Relay::accept() {
  int fd = accept4(listenFD, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
    close(fd);
    return;
  }
  clients[nextClient++].FD = fd;
}

void Relay::Reply(ClientID id, std::string line) {
  auto it = clients.find(id);
  if (it == clients.end() || it->second.FD < 0) return;
  it->second.Out += line;
  flush(id, it->second);
}

void Relay::flush(ClientID id, Client& c) {
  // Bounded: every pass sends some bytes or stops.
  while (c.FD >= 0 && c.OutDone < c.Out.size()) {
    ssize_t n = send(c.FD, c.Out.data() + c.OutDone, c.Out.size() - c.OutDone, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      c.WantWrite = true;
      return;
    }
    if (n < 0) {
      closeClient(id, c);
      return;
    }
    c.OutDone += static_cast<std::size_t>(n);
  }
  c.Out.clear();
  c.OutDone = 0;
  c.WantWrite = false;
}

void Relay::closeClient(ClientID id, Client& c) {
  if (c.FD < 0) return;
  closeFD(c.FD);  // the entry goes at the end of the loop's pass
  c.In.clear();
  c.Out.clear();
  host.OnClientGone(id);
}

void Relay::readClient(ClientID id) {
  Client& c = clients[id];
  std::size_t had = c.In.size();
  c.In.resize(had + kReadSize);
  ssize_t n = recv(c.FD, c.In.data() + had, kReadSize, 0);
  c.In.resize(had + static_cast<std::size_t>(n > 0 ? n : 0));
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    closeClient(id, c);
    return;
  }
  if (c.In.size() > kRequestLimit) {
    Reply(id, "{\"ok\": false, \"error\": \"request too long\"}\n");
    closeClient(id, c);
    return;
  }
  std::size_t start = 0;
  // Bounded by the bytes received.
  while (c.FD >= 0) {
    std::size_t nl = c.In.find('\n', start);
    if (nl == std::string::npos) break;
    std::string line = c.In.substr(start, nl - start);
    start = nl + 1;
    host.OnRequest(id, line, now());
  }
  if (c.FD >= 0) c.In.erase(0, start);
}

// ---- the loop -----------------------------------------------------------------------------------

errors::Error Relay::listen() {
  if (unlink(opts.Socket.c_str()) != 0 && errno != ENOENT) return errors::Plain(osError(errno, opts.Socket));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (opts.Socket.size() >= sizeof addr.sun_path) return errors::Plain("AF_UNIX path too long");
  std::memcpy(addr.sun_path, opts.Socket.c_str(), opts.Socket.size() + 1);
  listenFD = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listenFD < 0) return errors::Plain(osError(errno));
  mode_t old = umask(0177);
  int rc = bind(listenFD, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int err = errno;
  umask(old);
  if (rc != 0) return errors::Plain(osError(err));
  if (chmod(opts.Socket.c_str(), 0600) != 0) return errors::Plain(osError(errno, opts.Socket));
  if (::listen(listenFD, 64) != 0) return errors::Plain(osError(errno));
  return {};
}

RunResult Relay::Run() {
  logFD = open(opts.Log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (logFD < 0) return {1, errors::Plain(osError(errno, opts.Log))};
  if (errors::Error err = listen()) return {1, err, err.Message().starts_with("[Errno " + std::to_string(EADDRINUSE) + "]")};

  // Writes to a client or a window that went away fail with EPIPE instead of ending the console.
  signal(SIGPIPE, SIG_IGN);
  sigset_t sigs;
  sigemptyset(&sigs);
  for (int s : {SIGWINCH, SIGTERM, SIGHUP, SIGINT}) sigaddset(&sigs, s);
  sigprocmask(SIG_BLOCK, &sigs, nullptr);
  signalFD = signalfd(-1, &sigs, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signalFD < 0) return {1, errors::Plain(osError(errno))};

  stdinTTY = isatty(STDIN_FILENO) != 0;
  if (stdinTTY && tcgetattr(STDIN_FILENO, &savedTTY) == 0) {
    termios raw = savedTTY;
    raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    raw.c_cflag |= CS8;
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw);
  } else {
    stdinTTY = false;
  }
  // Keys come from a terminal or a pipe; a file or a closed descriptor gives none.
  struct stat st{};
  keysOpen = fstat(STDIN_FILENO, &st) == 0 && !S_ISREG(st.st_mode);

  RunResult res;
  if (errors::Error err = host.Start(now())) {
    res = {1, err};
  } else {
    loop();
  }
  shutdown();
  return res;
}

void Relay::loop() {
  std::vector<pollfd> fds;
  std::vector<ClientID> ids;  // the client of fds[i] for i >= firstClient
  // Ends on a signal.
  while (!stop) {
    fds.clear();
    ids.clear();
    fds.push_back({signalFD, POLLIN, 0});
    fds.push_back({master, POLLIN, 0});  // a negative descriptor is left out by poll
    fds.push_back({pidFD, POLLIN, 0});
    fds.push_back({keysOpen ? STDIN_FILENO : -1, POLLIN, 0});
    fds.push_back({listenFD, POLLIN, 0});
    const std::size_t firstClient = fds.size();
    for (auto& [id, c] : clients) {
      fds.push_back({c.FD, static_cast<short>(POLLIN | (c.WantWrite ? POLLOUT : 0)), 0});
      ids.push_back(id);
    }
    int timeout = -1;
    if (auto next = host.NextDeadline()) {
      double ms = std::ceil((*next - now()) * 1000);
      timeout = !(ms < INT_MAX) ? -1 : ms < 0 ? 0 : static_cast<int>(ms);
    }
    int n = poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) break;
    if (n > 0) {
      if (fds[1].revents && master >= 0) readRouter();
      if (fds[2].revents && pidFD >= 0) routerEnded();
      if (fds[3].revents && keysOpen) readKeys();
      if (fds[4].revents) accept();
      if (fds[0].revents) {
        signalfd_siginfo si{};
        // Bounded: the descriptor holds at most one entry per pending signal.
        while (read(signalFD, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
          if (si.ssi_signo == SIGWINCH) {
            if (master >= 0) copyWindowSize();
          } else {
            stop = true;
          }
        }
      }
      for (std::size_t i = firstClient; i < fds.size(); i++) {
        auto it = clients.find(ids[i - firstClient]);
        if (it == clients.end() || it->second.FD < 0 || !fds[i].revents) continue;
        if (fds[i].revents & POLLOUT) flush(it->first, it->second);
        if (it->second.FD >= 0 && fds[i].revents & (POLLIN | POLLHUP | POLLERR)) readClient(it->first);
      }
    }
    host.CheckDeadlines(now());
    std::erase_if(clients, [](const auto& kv) { return kv.second.FD < 0; });
  }
}

void Relay::shutdown() {
  if (child > 0) {
    WriteLog(host.EndedWithLabNote());
    kill(child, SIGTERM);
    // Bounded: the router installs no handler for the signal, so it ends at once.
    bool gone = false;
    for (int waited = 0; waited < kEndWaitMs && !gone; waited += 10) {
      gone = waitpid(child, nullptr, WNOHANG) != 0;
      if (!gone) usleep(10'000);
    }
    if (!gone) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
    child = 0;
  }
  if (stdinTTY) tcsetattr(STDIN_FILENO, TCSADRAIN, &savedTTY);
  if (listenFD >= 0) unlink(opts.Socket.c_str());
}

}  // namespace

RunResult Run(const Options& opts) {
  Relay relay(opts);
  return relay.Run();
}

}  // namespace termhost
