// The console's logic, apart from its descriptors: what the router prints, the operator's keys and
// the lab's requests go in; writes to the router, the window and the log, and replies, come out
// through the Effects the caller provides. One thread calls everything here.
//
// A command is typed into the router's shell only while the shell waits at an empty prompt; keys
// the operator types meanwhile are held back and passed on after it. A line the operator had begun
// is cleared first (Ctrl-E Ctrl-U; Ctrl-Y brings it back). The output of a command is everything
// the router prints between the echo of the command line and the next prompt, less the lines other
// threads print meanwhile: log lines and test messages from elsewhere (a message the command sends
// to the router itself stays in its output).
//
// Requests and replies, one JSON object a line each:
//   {"op": "status"}  -> {"ok": true, "name", "relay_pid", "pid", "running", "ready",
//                         "exit": null | {"status" | "signal"}, "starts"}
//   {"op": "exec", "commands": [..], "timeout": S}
//                     -> {"ok": true, "outputs": [text, ...]} or {"ok": false, "error": text,
//                        "ended": bool, "outputs": [done so far]}; S bounds each command, from
//                        its prompt to the next
//   {"op": "received", "prefix": P}
//                     -> {"ok": true, "messages": [{"src", "dst", "ttl", "data", "time"}]}: those
//                        whose data begin with P, handed over once
//   {"op": "start", "timeout": S}
//                     -> like status, once the new router shows its prompt
//   {"op": "detach_on_exit"}
//                     -> {"ok": true}: when the router ends, detach the terminal clients of the
//                        window's session
//
// Times are seconds on the monotonic clock, passed in by the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/termhost/json.h"
#include "pkg/termhost/stream.h"
#include "pkg/termhost/text.h"

namespace termhost {

// How many received test messages are kept for `received` when nobody asks for them.
constexpr std::size_t kReceivedLimit = 10'000;
// Characters of output a single command may collect before the rest is dropped.
constexpr std::size_t kOutputLimit = 8 << 20;

using ClientID = std::uint64_t;

// What the host does to the world. Calls come from the host's thread, from inside its operations.
class Effects {
 public:
  virtual ~Effects() = default;
  // Writes keys or a command line to the router's terminal.
  virtual void WriteRouter(std::string_view bytes) = 0;
  // Writes to the window (the console's own terminal).
  virtual void WriteWindow(std::string_view bytes) = 0;
  // Appends text to the router's log file.
  virtual void WriteLog(std::string_view text) = 0;
  // Sends a reply line to a client; one that has gone drops it.
  virtual void Reply(ClientID client, std::string line) = 0;
  // Starts the router on a new terminal of its own; gives its PID.
  virtual errors::Result<int> StartRouter() = 0;
  // Detaches the terminal clients of the window's session.
  virtual void DetachClients() = 0;
  // The time of day, in seconds since 1970.
  virtual double WallClock() = 0;
  // The local time as "YYYY-MM-DD hh:mm:ss".
  virtual std::string LocalTime() = 0;
};

struct HostConfig {
  std::string Name;   // the router's name
  std::string Lab;    // the lab's name, for the note that says how to start the router again
  bool HasSession = false;  // the window belongs to a session whose clients can be detached
  int RelayPID = 0;   // the console's own PID
};

class Host {
 public:
  Host(HostConfig config, Effects& effects);

  // Starts the router (at the console's start and on a start request).
  errors::Error Start(double now);
  // Output of the router's terminal.
  void OnOutput(std::string_view bytes, double now);
  // The operator's keys.
  void OnKeys(std::string_view bytes, double now);
  // One request line of a client, without its line end.
  void OnRequest(ClientID client, std::string_view line, double now);
  // A client went away: its queued commands are dropped, and so are those not yet begun of the
  // batch that runs.
  void OnClientGone(ClientID client);
  // The router's terminal has closed (the router ends soon, if it has not ended yet).
  void OnTerminalClosed();
  // The router ended with this wait status; its last output has been passed to OnOutput.
  void OnRouterEnded(int waitStatus, double now);
  // Fails the requests whose time is up.
  void CheckDeadlines(double now);
  // When CheckDeadlines has work next, if ever.
  std::optional<double> NextDeadline() const;

  // The router's PID while it runs, else 0.
  int RouterPID() const { return pid; }
  // The note the log gets when the console ends while the router runs.
  std::string EndedWithLabNote() const { return "\n[" + config.Name + " ended with the lab]\n"; }

 private:
  struct Message {
    std::string Src, Dst, TTL, Data;
    double Time;
  };
  struct Job {
    ClientID Client;
    std::vector<std::string> Commands;
    double Timeout;
    std::size_t Index = 0;
    std::vector<std::string> Outputs;
  };
  enum class Phase { Idle, Echo, Output };

  JSONObject status() const;
  void reply(ClientID client, const JSONObject& obj) { fx.Reply(client, obj.Line()); }
  void replyError(ClientID client, std::string_view error);
  void handle(ClientID client, const Value& req, double now);
  void onLine(const std::string& line);
  void addOutput(std::string_view line);
  void pump(double now);
  void commandDone();
  void finishJob(const std::string* error, bool ended = false);
  void passKeys(std::string_view bytes);
  void readyNow();

  HostConfig config;
  Effects& fx;

  int pid = 0;
  bool terminalOpen = false;  // the router's terminal can take keys
  std::string exitJSON = "null";  // how the router last ended, as JSON
  int starts = 0;
  bool ready = false;
  StreamParser parser;
  UTF8Decoder decoder;
  std::vector<Event> events;  // reused between reads

  // The shell waits for a line while reading is set; a line end passed to it clears it until a
  // new line end and then a prompt come out.
  bool reading = false;
  bool newlineSeen = true;
  bool userDirty = false;  // the operator has typed part of a line
  std::string held;        // keys held back while a command runs

  std::deque<Job> jobs;
  std::optional<Job> job;  // the batch that runs
  Phase phase = Phase::Idle;
  std::string echoText;
  std::vector<std::string> outLines;
  std::size_t outSize = 0;  // characters in outLines, with a line end each
  double deadline = 0;

  std::deque<Message> received;
  struct StartWait {
    ClientID Client;
    double Until;
  };
  std::vector<StartWait> waitingStart;
  bool detachOnExit = false;
};

}  // namespace termhost
