"""The README's lab sections run as written: every lab file in them loads and generates without a
problem, and every `./weftlab ...` command in their shell blocks and transcripts names a real
command with arguments its parser takes (parsed, never run)."""

import re
import shlex
from pathlib import Path

import pytest

from weftlab import cli, gen, linkcmd, lint, model

README = Path(__file__).resolve().parents[2] / "README.md"
# Words that end one command of a shell line and begin the next (or a file name).
SEPARATORS = {";", "&&", "||", "|", "&", ">", ">>", "<", "2>"}


def lab_sections() -> str:
    """The README from its "## Labs" heading to the next heading of that level."""
    text = README.read_text()
    start = text.index("\n## Labs")
    end = text.index("\n## ", start + 1)
    return text[start:end]


def blocks() -> list[tuple[str, str, int]]:
    """(language, text, line) of each fenced block of the lab sections."""
    text = lab_sections()
    first = README.read_text().index(text)
    out = []
    for m in re.finditer(r"^```(\w*)\n(.*?)^```$", text, re.M | re.S):
        out.append((m.group(1), m.group(2), README.read_text()[:first + m.start()].count("\n") + 1))
    return out


def lab_files() -> list[tuple[str, int]]:
    return [(body, line) for lang, body, line in blocks()
            if lang == "toml" and re.search(r"^\[(lab|routers\.)", body, re.M)]


def command_lines() -> list[tuple[str, int]]:
    """The shell lines: every line of a sh block, and the "$ " lines of a transcript."""
    out = []
    for lang, body, line in blocks():
        for k, text in enumerate(body.splitlines()):
            if lang == "sh":
                out.append((text, line + 1 + k))
            elif lang == "" and text.startswith("$ "):
                out.append((text[2:], line + 1 + k))
    return out


def commands(line: str) -> list[list[str]]:
    """The simple commands of a shell line, each as its words (comments, pipes, lists and
    redirections taken apart)."""
    lex = shlex.shlex(line, posix=True, punctuation_chars=";&|<>")
    lex.whitespace_split = True
    lex.commenters = "#"
    out: list[list[str]] = [[]]
    for word in lex:
        if word in SEPARATORS:
            out.append([])
        else:
            out[-1].append(word)
    return [c for c in out if c]


def test_the_lab_sections_have_examples():
    assert len(lab_files()) >= 2
    assert sum(1 for line, _ in command_lines() for c in commands(line) if c[0] == "./weftlab") >= 20


@pytest.mark.parametrize("text, line", lab_files(), ids=[f"line{n}" for _, n in lab_files()])
def test_lab_file_loads_and_generates(text, line):
    lab = model.loads(text, default_name=f"readme{line}", where=f"README.md:{line}")
    configs, manifest = gen.generate(lab)
    problems = [p for p in lint.lint_texts({f"{n}.cfg": t for n, t in configs.items()}, manifest) if not p.warning]
    assert problems == []


@pytest.mark.parametrize("text, line", command_lines(), ids=[f"line{n}" for _, n in command_lines()])
def test_command_parses(text, line):
    parser = cli.build_parser()
    for words in commands(text):
        # Run from a checkout, weftlab is ./weftlab: bare `weftlab` is not on PATH there.
        assert words[0] != "weftlab", f"README.md:{line}: `{' '.join(words)}` needs ./weftlab"
        if words[0] != "./weftlab":
            continue
        try:
            args = parser.parse_args(words[1:])
        except SystemExit:
            pytest.fail(f"README.md:{line}: weftlab does not take `{' '.join(words)}`")
        if args.command == "link":
            linkcmd.parse_words(args.a, args.b, args.words)


@pytest.mark.parametrize("line, want", [
    ("./weftlab kill r4; ./weftlab start r4   # both", [["./weftlab", "kill", "r4"], ["./weftlab", "start", "r4"]]),
    ("./weftlab link r1 r2 oneway 'r1>r2' down", [["./weftlab", "link", "r1", "r2", "oneway", "r1>r2", "down"]]),
    ("./weftlab check --json > result.json", [["./weftlab", "check", "--json"], ["result.json"]]),
    ("./weftlab a && weftlab b | c -r -", [["./weftlab", "a"], ["weftlab", "b"], ["c", "-r", "-"]]),
])
def test_shell_lines_come_apart(line, want):
    assert commands(line) == want
