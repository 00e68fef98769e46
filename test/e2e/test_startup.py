"""Start-up of the router program: flags, exit statuses, the usage text, configuration errors and
the general shell commands, driven through pipes."""

import pytest

DEFAULTS = (
    "  -config string\n"
    "    \tConfiguration file\n"
    "  -log-level string\n"
    '    \tDebug level (default "warn")\n'
)
USAGE = "Usage of build/router:\n" + DEFAULTS
NO_CONFIG = DEFAULTS + "Error: no config file given\n"

# A network description without interfaces: the router starts without binding anything.
EMPTY_CONFIG = "# no interfaces, no routing\n"

WORKED_EXAMPLE = [
    "#router with two networks, RIP towards 10.10.1.2",
    "interface if0 10.1.0.1/24 127.0.0.1:5000",
    "interface if1 10.10.1.1/24 127.0.0.1:5001",
    "",
    "neighbor 10.1.0.10 at 127.0.0.1:6001 via if0",
    "neighbor 10.10.1.2 at 127.0.0.1:5100 via if1",
    "",
    "routing rip",
    "rip originate prefix 10.1.0.0/24",
    "rip originate prefix 10.10.1.1/24",
    "rip advertise-to 10.10.1.2",
    "route 192.168.0.0/16 via 10.1.0.10",
]


@pytest.fixture
def empty_config(write_config):
    return write_config(EMPTY_CONFIG)


@pytest.mark.parametrize(
    "args", [["-h"], ["-help"], ["--h"], ["--help"], ["-log-level", "info", "--help", "-nope"]]
)
def test_help_prints_usage(run_router, args):
    r = run_router(args, argv0="build/router")
    assert (r.status, r.stdout, r.stderr) == (0, "", USAGE)


@pytest.mark.parametrize(
    "args, message",
    [
        (["-port", "5000"], "flag provided but not defined: -port"),
        (["--port=5000"], "flag provided but not defined: -port"),
        (["-Config", "r1.cfg"], "flag provided but not defined: -Config"),
        (["-HELP"], "flag provided but not defined: -HELP"),
        (["-config"], "flag needs an argument: -config"),
        (["-config", "r1.cfg", "--log-level"], "flag needs an argument: -log-level"),
        (["---config", "r1.cfg"], "bad flag syntax: ---config"),
        (["-=r1.cfg"], "bad flag syntax: -=r1.cfg"),
        (["--=r1.cfg"], "bad flag syntax: --=r1.cfg"),
    ],
)
def test_flag_errors(run_router, args, message):
    r = run_router(args, argv0="build/router")
    assert (r.status, r.stdout, r.stderr) == (2, "", message + "\n" + USAGE)


@pytest.mark.parametrize(
    "args",
    [
        [],
        ["-config="],
        ["-config", ""],
        ["-log-level", "debug"],
        ["extra", "-config", "{cfg}"],  # a plain argument ends the flags
        ["--", "-config", "{cfg}"],
        ["-config", "{cfg}", "-config="],  # the last value counts
        ["-log-level", "verbose"],  # both wrong: the missing path is reported
    ],
)
def test_missing_config(run_router, empty_config, args):
    r = run_router([a.replace("{cfg}", empty_config) for a in args])
    assert (r.status, r.stdout, r.stderr) == (2, "", NO_CONFIG)


@pytest.mark.parametrize(
    "level, info_written",
    [
        ("debug", True),
        ("INFO", True),
        ("Info", True),
        ("warn", False),
        ("Warning", False),
        ("ERROR", False),
        ("fatal", False),
    ],
)
def test_log_level_names(run_router, empty_config, level, info_written):
    r = run_router(["-config", empty_config, "-log-level", level])
    assert r.status == 0, r.stderr
    assert ("Starting repl..." in r.stderr) == info_written
    if not info_written:
        assert r.stderr == ""


def test_log_level_given_twice_takes_the_last(run_router, empty_config):
    r = run_router(["-log-level", "error", "--config=" + empty_config, "--log-level=info"])
    assert r.status == 0, r.stderr
    assert "Starting repl..." in r.stderr


@pytest.mark.parametrize("level", ["verbose", "", "warn ", "3"])
def test_bad_log_level_is_reported_before_the_config_is_read(run_router, tmp_path, level):
    r = run_router(["-config", str(tmp_path / "missing.cfg"), "-log-level=" + level])
    assert (r.status, r.stdout, r.stderr) == (2, "", "invalid log level\n")


@pytest.mark.parametrize(
    "line, text, message",
    [
        (3, "interface if1 10.10.1.1/24", "Parse error on line 3:  EOF"),
        (4, "gateway 10.1.0.254", "Parse error on line 4:  Unrecognized token gateway"),
        (5, "neighbor 10.1.0.10 at 127.0.0.1:6001", "Parse error on line 5:  unexpected EOF"),
        (5, "neighbor 10.1.0.10 to 127.0.0.1:6001 via if0", "Parse error on line 5:  input does not match format"),
        (8, "routing ospf", "Parse error on line 8:  Invalid routing type:  ospf"),
        (9, "rip originate prefix 10.2.0.0/24", "Parse error on line 9:  No matching prefix 10.2.0.0/24 in config"),
        (11, "rip advertise-to 10.10.1.9", "Parse error on line 11:  RIP neighbor 10.10.1.9 is not a neighbor IP"),
    ],
)
def test_config_errors(run_router, write_config, line, text, message):
    lines = list(WORKED_EXAMPLE)
    lines[line - 1] = text
    r = run_router(["-config", write_config("\n".join(lines) + "\n")])
    assert (r.status, r.stdout, r.stderr) == (2, "", message + "\n")


def test_missing_config_file(run_router, tmp_path):
    r = run_router(["-config", str(tmp_path / "missing.cfg"), "-log-level", "debug"])
    assert (r.status, r.stdout, r.stderr) == (2, "", "Unable to open file\n")


def test_directory_as_config_reads_as_empty(run_router, tmp_path):
    # A directory opens but yields no lines: a router without interfaces, ended by end of input.
    r = run_router(["-config", str(tmp_path)], stdin="echo up\n")
    assert r.status == 0, r.stderr
    assert "up\n" in r.stdout


# The shell's usage lines for the commands the program itself defines; the router's own commands
# follow them.
GENERAL_USAGE = "      echo Command test\n      exit Terminate this program\n"


@pytest.mark.parametrize(
    "stdin, want",
    [
        ("", "> "),
        ("echo hello  world   x\n", "> hello  world   x\n> "),
        ("echo\n", "> \n> "),
        ("  echo   padded \t\n", ">   padded\n> "),
        ("echo one\necho two", "> one\n> two\n> "),  # a last line without a line end still runs
    ],
)
def test_shell_echo_and_end_of_input(run_router, empty_config, stdin, want):
    r = run_router(["-config", empty_config], stdin=stdin)
    assert (r.status, r.stdout, r.stderr) == (0, want, "")


def test_shell_exit_ends_with_status_1(run_router, empty_config):
    r = run_router(["-config", empty_config], stdin="echo before\nexit now\necho after\n")
    assert (r.status, r.stdout, r.stderr) == (1, "> before\n> Exiting...", "")


@pytest.mark.parametrize(
    "line, head",
    [
        ("help", ""),
        ("help me please", ""),
        ("frobnicate", "Invalid command: frobnicate\nCommands: \n"),
        ("HELP", "Invalid command: HELP\nCommands: \n"),
    ],
)
def test_shell_help_and_invalid_commands(run_router, empty_config, line, head):
    r = run_router(["-config", empty_config], stdin=line + "\n")
    assert r.status == 0, r.stderr
    assert r.stdout.startswith("> " + head + GENERAL_USAGE), r.stdout
    assert r.stdout.endswith("\n> ")
    assert " help " not in r.stdout
