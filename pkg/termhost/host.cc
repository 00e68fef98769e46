// The console's logic: the router's state, the batches of commands, the received test messages.
#include "pkg/termhost/host.h"

#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "pkg/termhost/json.h"

namespace termhost {
namespace {

// The output's tail counts as a waiting shell when it merely starts with this, and as an empty
// prompt that ends a command only when it equals this exactly.
constexpr std::string_view kPrompt = "> ";
// The command's echo is given up on after this many characters more than the command itself.
constexpr std::size_t kEchoSlack = 4096;
// Seconds used when a request gives no timeout.
constexpr double kDefaultTimeout = 10;

// Covers 0x00–0x08, 0x0b–0x1f and DEL, so tab (0x09) and line feed (0x0a) fall outside; typable
// rejects line feed on its own.
bool isCommandControl(char c) { return (c >= '\x00' && c <= '\x08') || (c >= '\x0b' && c <= '\x1f') || c == '\x7f'; }

// A command the shell can take as one line: no line end, no control character but the tab, and
// text that a terminal can carry.
bool typable(const Value& v) {
  // A command that is not a string (a number, array or null) fails here, and the whole exec
  // request is bad.
  if (v.Type() != Value::Kind::String) return false;
  const std::string& s = v.Text();
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\n' || isCommandControl(c); }) &&
         !HasSurrogate(s);
}

// A timeout as requests give it: a number, true counting as 1; absent, the default.
bool readTimeout(const Value* v, double& out) {
  // A present timeout must be a number. NaN fails but infinity passes, and the caller's timeout >
  // 0 check then rejects zero and negatives.
  if (v == nullptr) {
    out = kDefaultTimeout;
    return true;
  }
  if (!v->IsNumber()) return false;
  out = v->Number();
  return !std::isnan(out);
}

// Each line gets a line end of its own, so {"a", "b"} gives "a\nb\n" and an empty list gives "".
std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

}  // namespace

Host::Host(HostConfig cfg, Effects& effects) : config(std::move(cfg)), fx(effects) {}

// On success the per-run state is reset: no prompt seen, the shell not reading, and a fresh parser
// and decoder so bytes left from an earlier run cannot join the new one. newlineSeen starts true
// so the first prompt counts. If StartRouter fails, nothing changes.
errors::Error Host::Start(double now) {
  auto [started, err] = fx.StartRouter();
  if (err) return err;
  pid = started;
  terminalOpen = true;
  exitJSON = "null";
  ready = false;
  reading = false;
  newlineSeen = true;
  userDirty = false;
  starts++;
  parser = StreamParser();
  decoder = UTF8Decoder();
  fx.WriteLog("--- " + config.Name + " started: pid " + std::to_string(pid) + ", " + fx.LocalTime() + " ---\n");
  return {};
}

JSONObject Host::status() const {
  JSONObject o;
  o.Str("name", config.Name).Int("relay_pid", config.RelayPID);
  // pid 0 means no router runs, reported as null.
  if (pid != 0) {
    o.Int("pid", pid);
  } else {
    o.Null("pid");
  }
  // OnRouterEnded does not clear ready, so ready is reported only while a router runs.
  return o.Bool("running", pid != 0).Bool("ready", ready && pid != 0).Raw("exit", exitJSON).Int("starts", starts);
}

// Error replies carry an empty outputs list, the same shape as a failed exec.
void Host::replyError(ClientID client, std::string_view error) {
  reply(client, JSONObject().Bool("ok", false).Str("error", error).Raw("outputs", "[]"));
}

// ---- output of the router ---------------------------------------------------------------------

void Host::OnOutput(std::string_view bytes, double now) {
  // The window gets the raw bytes, the parser gets the decoded text, and the log gets only the
  // parser's plain text.
  fx.WriteWindow(bytes);
  events.clear();
  parser.Feed(decoder.Decode(bytes), events);
  std::string plain = parser.TakePlain();
  if (!plain.empty()) fx.WriteLog(plain);
  // Line events feed the command's echo or output. Each received message is kept, dropping the
  // oldest past kReceivedLimit, and it joins the command's output only when it was sent to the
  // router itself while output is collected.
  for (Event& ev : events) {
    if (ev.What == Event::Kind::Line) {
      newlineSeen = true;
      onLine(ev.Text);
    } else if (ev.What == Event::Kind::Received) {
      Received& m = ev.Message;
      if (received.size() >= kReceivedLimit) received.pop_front();
      received.push_back({m.Src, m.Dst, m.TTL, m.Data, fx.WallClock()});
      if (phase == Phase::Output && m.Src == m.Dst) addOutput(m.Line);
    }
  }
  events.clear();
  const std::string& tail = parser.Tail();
  // A prompt counts only if a line end has come out since the host or the operator last sent one,
  // so a prompt left in the tail right after Enter is not taken for a new one.
  if (newlineSeen && tail.starts_with(kPrompt)) {
    reading = true;
    if (!ready) readyNow();
  }
  // A tail of "> x" does not end the command; only a bare prompt does.
  if (phase == Phase::Output && reading && tail == kPrompt) commandDone();
  // Each output may free the shell for the next command or the held keys.
  pump(now);
}

void Host::OnTerminalClosed() { terminalOpen = false; }

// The waiting list is emptied before replying, so each start waiter gets one reply.
void Host::readyNow() {
  ready = true;
  std::vector<StartWait> waiting;
  waiting.swap(waitingStart);
  for (const StartWait& w : waiting) reply(w.Client, status().Bool("ok", true));
}

// The echo can come after a redrawn prompt, as in "> li", so the collected text is matched by its
// end, ignoring trailing blanks.
void Host::onLine(const std::string& line) {
  if (phase == Phase::Echo) {
    echoText += line;
    const std::string cmd = job ? job->Commands[job->Index] : std::string();
    if (TrimRight(echoText).ends_with(TrimRight(cmd))) {
      phase = Phase::Output;
    } else if (CountChars(echoText) > CountChars(cmd) + kEchoSlack) {
      phase = Phase::Output;  // never seen the echo: take what follows as output
    }
  } else if (phase == Phase::Output) {
    addOutput(line);
  }
}

// A line costs its characters plus one for its line end. A line that would pass kOutputLimit is
// dropped, but later shorter lines may still fit.
void Host::addOutput(std::string_view line) {
  std::size_t n = CountChars(line) + 1;
  if (outSize + n > kOutputLimit) return;
  outLines.emplace_back(line);
  outSize += n;
}

// ---- batches of commands ----------------------------------------------------------------------

void Host::pump(double now) {
  // A batch taken from the queue gets a deadline at once, even before its first command can be
  // typed.
  if (!job && !jobs.empty()) {
    job = std::move(jobs.front());
    jobs.pop_front();
    deadline = now + job->Timeout;
  }
  if (!job) {
    if (!held.empty() && terminalOpen) passKeys(std::exchange(held, std::string()));
    return;
  }
  // Otherwise the command waits; a later output or deadline check calls pump again.
  if (phase != Phase::Idle || !reading || !terminalOpen) return;
  const std::string& cmd = job->Commands[job->Index];
  // The deadline restarts for each command, so the timeout bounds each command from its prompt to
  // the next, not the whole batch.
  deadline = now + job->Timeout;
  // Ctrl-E Ctrl-U go first only when the operator left part of a line typed.
  std::string line = userDirty ? "\x05\x15" : "";
  line += cmd + "\r";
  userDirty = false;
  phase = Phase::Echo;
  echoText.clear();
  outLines.clear();
  outSize = 0;
  reading = false;
  // Both flags are cleared, so the echo's line end and then a new prompt are needed before the
  // shell counts as reading again.
  newlineSeen = false;
  fx.WriteRouter(line);
}

void Host::commandDone() {
  // The next command is typed by the pump that OnOutput calls right after this.
  job->Outputs.push_back(joinLines(outLines));
  phase = Phase::Idle;
  job->Index++;
  if (job->Index >= job->Commands.size()) finishJob(nullptr);
}

// The job is moved out and reset before replying, so the host is idle again whatever the reply
// does.
void Host::finishJob(const std::string* error, bool ended) {
  Job done = std::move(*job);
  job.reset();
  phase = Phase::Idle;
  if (error == nullptr) {
    reply(done.Client, JSONObject().Bool("ok", true).Raw("outputs", JSONStrings(done.Outputs)));
  } else {
    reply(done.Client, JSONObject().Bool("ok", false).Str("error", *error).Bool("ended", ended).Raw(
                           "outputs", JSONStrings(done.Outputs)));
  }
}

// On timeout the batch fails with the outputs so far. pump may then take the next batch, but it is
// typed only after the shell shows a prompt.
void Host::CheckDeadlines(double now) {
  if (job && now >= deadline) {
    // The shell may still finish the command; the next one waits for its prompt.
    std::string error = "no prompt after " + GeneralDouble(job->Timeout) + " s";
    finishJob(&error);
    pump(now);
  }
  // Start waiters whose time is up get a failing status; the others are kept in order.
  std::vector<StartWait> keep, waiting;
  waiting.swap(waitingStart);
  for (const StartWait& w : waiting) {
    if (now >= w.Until) {
      reply(w.Client, status().Bool("ok", false).Str("error", "the router showed no prompt in time"));
    } else {
      keep.push_back(w);
    }
  }
  waitingStart.swap(keep);
}

// Gives the earliest of the running batch's deadline and the start waiters' limits, or nothing
// when neither exists. An infinite timeout gives infinity.
std::optional<double> Host::NextDeadline() const {
  std::optional<double> next;
  if (job) next = deadline;
  for (const StartWait& w : waitingStart) {
    if (!next || w.Until < *next) next = w.Until;
  }
  return next;
}

// ---- the operator's keys ----------------------------------------------------------------------

void Host::OnKeys(std::string_view bytes, double now) {
  // While a batch runs, keys are held back, even between its commands, and pump passes them in one
  // write once no batch is left.
  if (!terminalOpen) return;  // nothing runs: keys are dropped
  if (job) {
    held.append(bytes);
    return;
  }
  passKeys(bytes);
}

// Enter ends the operator's line, and the shell counts as not reading until a line end and a
// prompt come out. Any other key marks a half-typed line for pump to clear.
void Host::passKeys(std::string_view bytes) {
  for (char c : bytes) {
    if (c == '\r' || c == '\n') {
      userDirty = false;
      reading = false;
      newlineSeen = false;
    } else {
      userDirty = true;
    }
  }
  fx.WriteRouter(bytes);
}

// ---- the end of the router --------------------------------------------------------------------

void Host::OnRouterEnded(int waitStatus, double now) {
  // A signal gives {"signal": n}. Otherwise the exit status is used, or 0 when the process neither
  // exited nor was signalled.
  std::string how;
  if (WIFSIGNALED(waitStatus)) {
    exitJSON = JSONObject().Int("signal", WTERMSIG(waitStatus)).Text();
    how = "killed by signal " + std::to_string(WTERMSIG(waitStatus));
  } else {
    int code = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 0;
    exitJSON = JSONObject().Int("status", code).Text();
    how = "exit status " + std::to_string(code);
  }
  pid = 0;
  terminalOpen = false;
  reading = false;
  std::string note = "[" + config.Name + " ended (" + how + "); `weftlab start --lab " + config.Lab + " " +
                     config.Name + "` starts it again]";
  fx.WriteWindow("\r\n" + note + "\r\n");
  fx.WriteLog("\n" + note + "\n");
  if (job) {
    // What the command printed before the end (the `exit` command prints its line and ends the
    // process).
    if (phase == Phase::Output) job->Outputs.push_back(joinLines(outLines) + parser.Tail());
    // With ended set, the client learns that the router's end, not a timeout, failed the batch.
    std::string error = "the router ended while the command ran";
    finishJob(&error, true);
  }
  // Moved out first: a reply that fails drops its client's jobs.
  std::deque<Job> left;
  left.swap(jobs);
  // Each queued batch fails with no outputs.
  for (const Job& j : left) replyError(j.Client, "the router is not running");
  std::vector<StartWait> waiting;
  waiting.swap(waitingStart);
  for (const StartWait& w : waiting) {
    reply(w.Client, status().Bool("ok", false).Str("error", "the router ended at start (" + how + ")"));
  }
  // Keys held back for a batch are not passed to a later router.
  held.clear();
  // Clients are detached only when asked to, and only when the window has a session.
  if (detachOnExit && config.HasSession) fx.DetachClients();
}

// ---- requests ---------------------------------------------------------------------------------

void Host::OnClientGone(ClientID client) {
  // The client's queued batches are removed without any reply.
  std::erase_if(jobs, [client](const Job& j) { return j.Client == client; });
  // Nobody waits for its commands any more: the one running ends the batch.
  if (job && job->Client == client) job->Commands.resize(job->Index + 1);
}

void Host::OnRequest(ClientID client, std::string_view line, double now) {
  auto [req, err] = ParseJSON(line);
  // Valid JSON that is not an object, such as "[1]", fails like a parse error.
  if (!err && req.Type() != Value::Kind::Object) err = errors::Plain("not an object");
  if (err) {
    reply(client, JSONObject().Bool("ok", false).Str("error", "bad request: " + err.Message()));
    return;
  }
  handle(client, req, now);
}

void Host::handle(ClientID client, const Value& req, double now) {
  const Value* op = req.Get("op");
  // An op that is missing or not a string matches no name and falls through to the unknown-op
  // reply.
  auto is = [op](std::string_view name) { return op && op->Type() == Value::Kind::String && op->Text() == name; };
  if (is("status")) {
    reply(client, status().Bool("ok", true));
  } else if (is("exec")) {
    const Value* cmds = req.Get("commands");
    double timeout = 0;
    bool good = cmds && cmds->Type() == Value::Kind::Array && !cmds->Items().empty() &&
                std::all_of(cmds->Items().begin(), cmds->Items().end(), typable) &&
                readTimeout(req.Get("timeout"), timeout) && timeout > 0;
    if (!good) {
      replyError(client, "bad exec request");
      return;
    }
    // This is checked after validation, so a malformed request reports as bad even while the
    // router is down.
    if (pid == 0) {
      replyError(client, "the router is not running");
      return;
    }
    Job j{client, {}, timeout, 0, {}};
    for (const Value& c : cmds->Items()) j.Commands.push_back(c.Text());
    jobs.push_back(std::move(j));
    pump(now);
  } else if (is("received")) {
    const Value* prefix = req.Get("prefix");
    if (prefix && prefix->Type() != Value::Kind::String) {
      reply(client, JSONObject().Bool("ok", false).Str("error", "bad prefix"));
      return;
    }
    // Without a prefix every message matches, since each string starts with the empty view.
    std::string_view p = prefix ? std::string_view(prefix->Text()) : std::string_view();
    std::string out = "[";
    // Matching messages are handed over once; only the others stay.
    std::deque<Message> keep;
    for (Message& m : received) {
      if (!std::string_view(m.Data).starts_with(p)) {
        keep.push_back(std::move(m));
        continue;
      }
      if (out.size() > 1) out += ", ";
      out += JSONObject()
                 .Str("src", m.Src)
                 .Str("dst", m.Dst)
                 .Raw("ttl", m.TTL)
                 .Str("data", m.Data)
                 .Raw("time", ShortestDouble(m.Time))
                 .Text();
    }
    received.swap(keep);
    reply(client, JSONObject().Bool("ok", true).Raw("messages", out + "]"));
  } else if (is("start")) {
    double timeout = 0;
    if (pid != 0) {
      reply(client, status().Bool("ok", true));
      return;
    }
    // A running router answers with its status at once and ignores the timeout. Otherwise a bad
    // timeout fails before any start.
    if (!readTimeout(req.Get("timeout"), timeout)) {
      reply(client, status().Bool("ok", false).Str("error", "bad start request"));
      return;
    }
    if (errors::Error err = Start(now)) {
      reply(client, status().Bool("ok", false).Str("error", "cannot start the router: " + err.Message()));
      return;
    }
    // The reply waits for readyNow at the first prompt, or for CheckDeadlines once the limit
    // passes.
    waitingStart.push_back({client, now + timeout});
  } else if (is("detach_on_exit")) {
    detachOnExit = true;
    reply(client, JSONObject().Bool("ok", true));
  } else {
    reply(client, JSONObject().Bool("ok", false).Str("error", "unknown op " + (op ? op->Repr() : "None")));
  }
}

}  // namespace termhost
