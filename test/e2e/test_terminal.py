"""The shell's line editor at a real terminal (a pseudo-terminal): the prompt, Ctrl-C, Ctrl-D,
the case-insensitive history search on Ctrl-R and Tab completion of command names.

The program driven is WEFT_REPL_DEMO (a shell with echo and exit and a history file of its own)
or, when that is not set, the router WEFT_ROUTER with a configuration that holds only a comment;
the router uses the history file that every router on the machine shares, which the test only
appends to. Without either program the tests are skipped.
"""

import os
import termios
import uuid

import pexpect
import pytest

TIMEOUT = 10  # seconds for every single wait


def _using_demo():
    demo = os.environ.get("WEFT_REPL_DEMO")
    return bool(demo) and os.path.exists(demo)


def _program(tmp_path):
    demo = os.environ.get("WEFT_REPL_DEMO")
    if demo and os.path.exists(demo):
        return demo, ["-history", str(tmp_path / "history")]
    router = os.environ.get("WEFT_ROUTER")
    if router and os.path.exists(router):
        config = tmp_path / "empty.cfg"
        config.write_text("# no interfaces\n")
        return router, ["-config", str(config)]
    pytest.skip("neither WEFT_REPL_DEMO nor WEFT_ROUTER names a program")


@pytest.fixture
def spawn(tmp_path):
    """Starts the program at a terminal; the child is killed at the end if it still runs."""
    children = []

    def start(inputrc_text=""):
        program, args = _program(tmp_path)
        inputrc = tmp_path / "inputrc"
        inputrc.write_text(inputrc_text)
        env = dict(os.environ, TERM="xterm", INPUTRC=str(inputrc))
        child = pexpect.spawn(program, args, env=env, encoding="utf-8", timeout=TIMEOUT,
                              dimensions=(24, 200))
        children.append(child)
        child.expect_exact("> ")
        return child

    yield start
    for child in children:
        if child.isalive():
            child.close(force=True)


def _status(child):
    child.expect(pexpect.EOF)
    child.close()
    return child.exitstatus


def test_prompt_and_a_command(spawn):
    child = spawn()
    child.sendline("echo hello  there")
    child.expect_exact("\r\nhello  there\r\n")
    child.expect_exact("> ")
    child.sendline("nosuchcommand")
    child.expect_exact("Invalid command: nosuchcommand\r\nCommands: \r\n")
    child.expect_exact("      echo Command test\r\n")
    child.expect_exact("> ")


def test_ctrl_c_ends_the_shell_whatever_the_line_holds(spawn):
    child = spawn()
    child.send("echo not run")
    child.expect_exact("echo not run")
    child.send("\x02\x02\x03")  # Ctrl-C with the cursor inside the text
    child.expect_exact("^C\r\n")
    assert _status(child) == 0
    assert "not run\r\n" not in child.before


def test_ctrl_d_on_an_empty_line_ends_input(spawn):
    child = spawn()
    child.send("\x04")
    child.expect_exact("^D\r\n")
    assert _status(child) == 0


def test_ctrl_d_in_text_deletes_the_character_under_the_cursor(spawn):
    child = spawn()
    child.send("echo abXc\x02\x02\x04")  # back onto X, delete it
    child.send("\r")
    child.expect_exact("\r\nabc\r\n")
    child.expect_exact("> ")
    # Deleting down to an empty line and pressing Ctrl-D once more ends input.
    child.send("ab\x01\x04\x04\x04")
    child.expect_exact("^D\r\n")
    assert _status(child) == 0


def test_ctrl_r_searches_history_ignoring_case(spawn):
    child = spawn()
    token = "MiXeD" + uuid.uuid4().hex[:8]
    child.sendline(f"echo {token}")
    child.expect_exact(f"\r\n{token}\r\n")
    child.expect_exact("> ")
    child.sendline("echo other")
    child.expect_exact("\r\nother\r\n")
    child.expect_exact("> ")

    child.send("\x12" + token.lower())
    child.expect_exact("(reverse-i-search)`")
    child.expect_exact(f"echo {token}")
    child.send("\r")
    child.expect_exact(f"\r\n{token}\r\n")
    child.expect_exact("> ")

    # Ctrl-C during a search only ends the search; the line is as it was before it.
    child.send("echo kept\x12" + token.upper())
    child.expect_exact(f"echo {token}")
    child.send("\x03")
    child.send("\r")
    child.expect_exact("\r\nkept\r\n")
    child.expect_exact("> ")


def test_tab_completes_command_names_only(spawn):
    child = spawn()
    child.send("ec\t")
    child.expect_exact("echo ")
    child.send("ok\r")
    child.expect_exact("\r\nok\r\n")
    child.expect_exact("> ")
    # Arguments are not completed as file names.
    child.send("echo /tm\t\r")
    child.expect_exact("\r\n/tm\r\n")
    child.expect_exact("> ")


def test_ctrl_s_does_not_stop_the_output(spawn):
    child = spawn()
    child.send("\x13\x07")  # Ctrl-S reaches the editor (a search, ended by Ctrl-G), not the terminal
    child.sendline("echo flowing")
    child.expect_exact("\r\nflowing\r\n")
    child.expect_exact("> ")


def test_a_hostile_inputrc_does_not_change_the_keys(spawn):
    child = spawn('set editing-mode vi\nset enable-bracketed-paste on\n"\\C-c": abort\n'
                  '"\\C-r": reverse-search-history\n')
    child.sendline("echo fine")
    child.expect_exact("\r\nfine\r\n")
    child.expect_exact("> ")
    assert "\x1b[?2004h" not in child.before
    child.send("\x12FINE")
    child.expect_exact("(reverse-i-search)`")
    child.send("\r")
    child.expect_exact("\r\nfine\r\n")
    child.expect_exact("> ")
    child.send("x\x01\x03")  # type, go to the start (an emacs key), interrupt
    child.expect_exact("^C\r\n")
    assert _status(child) == 0


def test_exit_command_ends_with_status_1(spawn):
    child = spawn()
    child.sendline("exit")
    child.expect_exact("Exiting...")
    assert _status(child) == 1


def test_a_fatal_exit_during_a_read_restores_the_terminal(spawn):
    if not _using_demo():
        pytest.skip("needs the demo's fatal command")
    child = spawn()
    child.sendline("fatal")  # a fatal log entry from another thread after 0.5 s
    child.expect_exact("> ")
    child.send("abc")  # the next line is being read when the process ends
    child.expect_exact("Fatal from another thread")
    child.expect(pexpect.EOF)
    # The master side of the pseudo-terminal reports the settings the process left behind.
    lflag = termios.tcgetattr(child.child_fd)[3]
    assert lflag & termios.ICANON and lflag & termios.ECHO and lflag & termios.ISIG
    assert _status(child) == 1
