/*
 * Drives Host through a fake Effects that records what goes to the router, the window, the log and
 * the clients, then checks the exact bytes and reply lines. Each test starts a router with PID 101
 * and feeds it a banner and a prompt, so the host is ready and reading. Tests then feed output,
 * keys, requests and times by hand, in the order the host needs: a command is typed, its echo and
 * output come back, and the prompt completes it.
 */
#include "pkg/termhost/host.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace termhost {
namespace {

// PIDs count up from 101, and failStart makes StartRouter fail.
struct Fake : Effects {
  std::string router, window, log;
  std::vector<std::pair<ClientID, std::string>> replies;
  int nextPID = 100;
  bool failStart = false;
  int detached = 0;

  void WriteRouter(std::string_view b) override { router += b; }
  void WriteWindow(std::string_view b) override { window += b; }
  void WriteLog(std::string_view t) override { log += t; }
  void Reply(ClientID c, std::string line) override { replies.emplace_back(c, std::move(line)); }
  errors::Result<int> StartRouter() override {
    // This text only passes through into the start error reply.
    if (failStart) return {0, errors::Plain("[Errno 24] Too many open files")};
    return {++nextPID, {}};
  }
  void DetachClients() override { detached++; }
  // Fixed clocks make the log's start line and the "time" of received messages predictable.
  double WallClock() override { return 1712345678.5; }
  std::string LocalTime() override { return "2026-01-02 03:04:05"; }

  // The replies so far, taken.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    for (auto& [c, l] : replies) out.push_back(l);
    replies.clear();
    return out;
  }
  std::string takeRouter() { return std::exchange(router, ""); }
};

// The status after SetUp: first start, PID 101, prompt seen, with "ok" appended last.
const std::string kStatusReady =
    R"({"name": "r1", "relay_pid": 7, "pid": 101, "running": true, "ready": true, "exit": null, "starts": 1, "ok": true})"
    "\n";

class HostTest : public ::testing::Test {
 protected:
  HostTest() : host(HostConfig{"r1", "lab1", true, 7}, fx) {}
  void SetUp() override {
    ASSERT_FALSE(host.Start(0));
    // The banner's line end and then "> " make the host ready and reading.
    host.OnOutput("weftnet router\r\n> ", 0);
  }
  void exec(ClientID c, const std::string& cmds, double now = 0) {
    host.OnRequest(c, R"({"op": "exec", "commands": )" + cmds + "}", now);
  }

  Fake fx;
  Host host;
};

TEST_F(HostTest, StartsTheRouterAndSeesItsPrompt) {
  // The log gets the start line and the plain text with "\n" line ends; the window gets the raw
  // bytes.
  EXPECT_EQ(fx.log, "--- r1 started: pid 101, 2026-01-02 03:04:05 ---\nweftnet router\n> ");
  EXPECT_EQ(fx.window, "weftnet router\r\n> ");
  host.OnRequest(1, R"({"op": "status"})", 0);
  EXPECT_EQ(fx.take(), std::vector<std::string>{kStatusReady});
}

TEST_F(HostTest, ExecGivesExactlyTheCommandsOutput) {
  exec(1, R"(["lr", "send 10.0.0.1 me"])");
  EXPECT_EQ(fx.takeRouter(), "lr\r");
  // The echo, the output with a log line and a test message from elsewhere among it, the prompt.
  host.OnOutput("lr\r\nT  Prefix\r\n2026/01/02 03:04:05  info Learned route  prefix=10.0.0.0/8\r\n", 0);
  host.OnOutput("Received test packet: Src: 10.0.0.9, Dst: 10.0.0.1, TTL:  3, Data:  other\r\nL  10.0.0.0/8\r\n> ", 0);
  EXPECT_EQ(fx.takeRouter(), "send 10.0.0.1 me\r");
  // A message whose source equals its destination stays in the command's output, as its printed
  // line.
  host.OnOutput("send 10.0.0.1 me\r\nReceived test packet: Src: 10.0.0.1, Dst: 10.0.0.1, TTL:  16, Data:  me\r\n> ", 0);
  EXPECT_EQ(fx.take(),
            std::vector<std::string>{
                R"({"ok": true, "outputs": ["T  Prefix\nL  10.0.0.0/8\n", "Received test packet: Src: 10.0.0.1, Dst: 10.0.0.1, TTL:  16, Data:  me\n"]})"
                "\n"});
  // The first call takes "other", so the repeat finds nothing; no prefix then takes the remaining
  // "me".
  host.OnRequest(2, R"({"op": "received", "prefix": "oth"})", 0);
  host.OnRequest(2, R"({"op": "received", "prefix": "oth"})", 0);
  host.OnRequest(2, R"({"op": "received"})", 0);
  EXPECT_EQ(fx.take(),
            (std::vector<std::string>{
                R"({"ok": true, "messages": [{"src": "10.0.0.9", "dst": "10.0.0.1", "ttl": 3, "data": "other", "time": 1712345678.5}]})"
                "\n",
                "{\"ok\": true, \"messages\": []}\n",
                R"({"ok": true, "messages": [{"src": "10.0.0.1", "dst": "10.0.0.1", "ttl": 16, "data": "me", "time": 1712345678.5}]})"
                "\n"}));
}

TEST_F(HostTest, TheOperatorsKeysWaitForTheCommand) {
  host.OnKeys("ab", 0);
  EXPECT_EQ(fx.takeRouter(), "ab");
  // The tail "> ab" still starts with the prompt, so the shell reads, and userDirty makes pump
  // clear the line first.
  host.OnOutput("ab", 0);
  exec(1, R"(["li"])");
  // The half-typed line is cleared first; keys typed while the command runs are held back.
  EXPECT_EQ(fx.takeRouter(), "\x05\x15li\r");
  // Keys typed while the batch runs are held, Enter included.
  host.OnKeys("x\r", 0);
  EXPECT_EQ(fx.takeRouter(), "");
  // The redrawn "> li" ends with the command, so the echo is found. The bare "> " then ends the
  // command, and the held keys go out.
  host.OnOutput("\r\x1b[K> li\r\neth0 up\r\n> ", 0);
  EXPECT_EQ(fx.take(), std::vector<std::string>{"{\"ok\": true, \"outputs\": [\"eth0 up\\n\"]}\n"});
  EXPECT_EQ(fx.takeRouter(), "x\r");
  // The operator's Enter: no command is typed until a line end and a prompt come out.
  exec(1, R"(["lr"])");
  EXPECT_EQ(fx.takeRouter(), "");
  host.OnOutput("x\r\n", 0);
  EXPECT_EQ(fx.takeRouter(), "");
  host.OnOutput("> ", 0);
  EXPECT_EQ(fx.takeRouter(), "lr\r");
}

// A timeout of 1.5 at time 10 gives the deadline 11.5; the batch fails at that moment, not before.
TEST_F(HostTest, ACommandWithoutAPromptFailsInTime) {
  host.OnRequest(1, R"({"op": "exec", "commands": ["sleep"], "timeout": 1.5})", 10);
  ASSERT_TRUE(host.NextDeadline());
  EXPECT_DOUBLE_EQ(*host.NextDeadline(), 11.5);
  host.CheckDeadlines(11.4);
  EXPECT_TRUE(fx.take().empty());
  host.CheckDeadlines(11.5);
  EXPECT_EQ(fx.take(), std::vector<std::string>{
                           "{\"ok\": false, \"error\": \"no prompt after 1.5 s\", \"ended\": false, \"outputs\": []}\n"});
  // With no batch and no start waiter, no deadline remains.
  EXPECT_FALSE(host.NextDeadline());
}

TEST_F(HostTest, TheEndOfTheRouter) {
  // Client 1's batch runs "exit" while client 2's waits in the queue.
  exec(1, R"(["exit", "lr"])");
  exec(2, R"(["li"])");
  EXPECT_EQ(fx.takeRouter(), "exit\r");
  host.OnRequest(3, R"({"op": "detach_on_exit"})", 0);
  // The router prints "bye" and an unfinished "partial" before it ends.
  host.OnOutput("exit\r\nbye\r\npartial", 0);
  // A wait status of 1 << 8 decodes with WEXITSTATUS as exit status 1.
  host.OnRouterEnded(1 << 8, 0);  // exit status 1
  const std::string note = "[r1 ended (exit status 1); `weftlab start --lab lab1 r1` starts it again]";
  EXPECT_TRUE(fx.window.ends_with("\r\n" + note + "\r\n"));
  // The unfinished tail reaches the log, and it is also kept as the output of "exit".
  EXPECT_TRUE(fx.log.ends_with("partial\n" + note + "\n"));
  EXPECT_EQ(fx.detached, 1);
  // The detach_on_exit reply comes first because it was answered at once.
  EXPECT_EQ(fx.take(),
            (std::vector<std::string>{
                "{\"ok\": true}\n",
                R"({"ok": false, "error": "the router ended while the command ran", "ended": true, "outputs": ["bye\npartial"]})"
                "\n",
                R"({"ok": false, "error": "the router is not running", "outputs": []})"
                "\n"}));
  host.OnRequest(1, R"({"op": "status"})", 0);
  // With pid 0, exec fails at once without queueing.
  exec(1, R"(["lr"])");
  EXPECT_EQ(fx.take(),
            (std::vector<std::string>{
                R"({"name": "r1", "relay_pid": 7, "pid": null, "running": false, "ready": false, "exit": {"status": 1}, "starts": 1, "ok": true})"
                "\n",
                R"({"ok": false, "error": "the router is not running", "outputs": []})"
                "\n"}));
  // The terminal is closed, so keys are dropped, not held.
  host.OnKeys("dropped", 0);
  EXPECT_EQ(fx.takeRouter(), "");

  // Started again: the reply waits for the prompt.
  host.OnRequest(4, R"({"op": "start", "timeout": 5})", 20);
  EXPECT_TRUE(fx.take().empty());
  host.OnOutput("> ", 21);
  EXPECT_EQ(fx.take(), std::vector<std::string>{
                           R"({"name": "r1", "relay_pid": 7, "pid": 102, "running": true, "ready": true, "exit": null, "starts": 2, "ok": true})"
                           "\n"});
  // SIGKILL passed as a raw wait status reads as killed by signal 9.
  host.OnRouterEnded(SIGKILL, 22);
  host.OnRequest(1, R"({"op": "status"})", 0);
  EXPECT_NE(fx.take().at(0).find(R"("exit": {"signal": 9})"), std::string::npos);
}

TEST_F(HostTest, StartFailures) {
  // Ends the first router with status 0, so the start below gets PID 102.
  host.OnRouterEnded(0, 0);
  fx.take();
  host.OnRequest(1, R"({"op": "start", "timeout": 2})", 10);
  // Time 12 reaches the waiter's limit with no prompt, so the waiter fails while the router keeps
  // running, not ready.
  host.CheckDeadlines(12);
  fx.failStart = true;
  // With the router running, both starts answer with its status and ok, even the one with a bad
  // timeout, and failStart is never reached.
  host.OnRequest(1, R"({"op": "start"})", 13);
  host.OnRequest(1, R"({"op": "start", "timeout": "x"})", 13);
  const std::string st = R"({"name": "r1", "relay_pid": 7, "pid": 102, "running": true, "ready": false, "exit": null, "starts": 2)";
  EXPECT_EQ(fx.take(), (std::vector<std::string>{
                           st + R"(, "ok": false, "error": "the router showed no prompt in time"})" + "\n",
                           st + R"(, "ok": true})" + "\n", st + R"(, "ok": true})" + "\n"}));
  host.OnRouterEnded(0, 14);
  fx.take();
  // With the router down, StartRouter fails with the fake's message, and the bad timeout fails
  // before any start.
  host.OnRequest(1, R"({"op": "start"})", 15);
  host.OnRequest(1, R"({"op": "start", "timeout": "x"})", 15);
  const std::string down =
      R"({"name": "r1", "relay_pid": 7, "pid": null, "running": false, "ready": false, "exit": {"status": 0}, "starts": 2)";
  EXPECT_EQ(fx.take(), (std::vector<std::string>{
                           down + R"(, "ok": false, "error": "cannot start the router: [Errno 24] Too many open files"})" + "\n",
                           down + R"(, "ok": false, "error": "bad start request"})" + "\n"}));
}

TEST_F(HostTest, BadRequests) {
  struct Case {
    std::string req, reply;
  };
  const std::string badExec = R"({"ok": false, "error": "bad exec request", "outputs": []})";
  // Each bad request gets one error reply.
  for (const Case& c : {
           Case{"[1]", R"({"ok": false, "error": "bad request: not an object"})"},
           Case{"{", R"j({"ok": false, "error": "bad request: Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"})j"},
           Case{"{}", R"({"ok": false, "error": "unknown op None"})"},
           Case{R"({"op": "st\u00e9"})", R"({"ok": false, "error": "unknown op 'st\u00e9'"})"},
           Case{R"({"op": [1, {"a": null}]})", R"({"ok": false, "error": "unknown op [1, {'a': None}]"})"},
           Case{R"({"op": "exec", "commands": []})", badExec},
           Case{R"({"op": "exec", "commands": "lr"})", badExec},
           Case{R"({"op": "exec", "commands": ["a\nb"]})", badExec},
           Case{R"({"op": "exec", "commands": ["a\u001b"]})", badExec},
           Case{R"({"op": "exec", "commands": ["\ud800"]})", badExec},
           Case{R"({"op": "exec", "commands": ["lr"], "timeout": 0})", badExec},
           Case{R"({"op": "exec", "commands": ["lr"], "timeout": "5"})", badExec},
           Case{R"({"op": "exec", "commands": ["lr"], "timeout": NaN})", badExec},
           Case{R"({"op": "received", "prefix": 1})", R"({"ok": false, "error": "bad prefix"})"},
       }) {
    SCOPED_TRACE(c.req);
    host.OnRequest(1, c.req, 0);
    EXPECT_EQ(fx.take(), std::vector<std::string>{c.reply + "\n"});
  }
  // None of the bad requests wrote to the router.
  EXPECT_EQ(fx.takeRouter(), "");
}

// Client 1 has the running batch and another one queued; client 2 has one queued.
TEST_F(HostTest, AClientThatGoesDropsItsCommands) {
  exec(1, R"(["a", "b"])");
  exec(1, R"(["c"])");
  exec(2, R"(["d"])");
  EXPECT_EQ(fx.takeRouter(), "a\r");
  // Client 1's queued batch goes, and its running batch is cut to "a".
  host.OnClientGone(1);
  // "a" ends the cut batch, so "b" is never typed and client 2's "d" follows.
  host.OnOutput("a\r\n> ", 0);
  EXPECT_EQ(fx.takeRouter(), "d\r");
  // A tab and characters beyond ASCII go through; an infinite timeout sets no deadline.
  host.OnOutput("d\r\n> ", 0);
  // The tab and é are typable; é is written as its UTF-8 bytes.
  host.OnRequest(3, R"({"op": "exec", "commands": ["e\t\u00e9"], "timeout": Infinity})", 0);
  EXPECT_EQ(fx.takeRouter(), "e\t\xC3\xA9\r");
  // Infinity passes the timeout check and gives an infinite deadline.
  EXPECT_FALSE(std::isfinite(*host.NextDeadline()));
}

}  // namespace
}  // namespace termhost
