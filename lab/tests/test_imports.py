"""Imports point one way: the import graph of the weftlab package, and of the benchmarks and
end-to-end tests that use it, read from the source (imports inside functions and importlib loads of
a constant name included), has no cycle."""

import ast
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
PACKAGE = REPO / "lab" / "weftlab"
# Folders of scripts that import each other by bare name (their folder is on sys.path).
SCRIPT_DIRS = [REPO / "bench", REPO / "test" / "e2e", REPO / "test" / "soak"]


def package_modules() -> dict[str, Path]:
    out = {}
    for path in sorted(PACKAGE.rglob("*.py")):
        parts = ["weftlab", *path.relative_to(PACKAGE).with_suffix("").parts]
        if parts[-1] == "__init__":
            parts.pop()
        out[".".join(parts)] = path
    return out


def script_modules() -> dict[str, Path]:
    return {f"{d.relative_to(REPO)}/{p.stem}": p for d in SCRIPT_DIRS for p in sorted(d.glob("*.py"))}


def imported(path: Path, name: str, known: set[str]) -> set[str]:
    """The modules of known that the file imports, anywhere in it."""
    is_package = path.name == "__init__.py"
    here = name if is_package else name.rpartition(".")[0]
    script_dir = None if name.startswith("weftlab") else name.rpartition("/")[0]
    out: set[str] = set()

    def add(target: str, names: list[str]) -> None:
        found = False
        for n in names:
            if f"{target}.{n}" in known:
                out.add(f"{target}.{n}")
                found = True
        if not found and target in known:
            out.add(target)
        if script_dir is not None and f"{script_dir}/{target}" in known:
            out.add(f"{script_dir}/{target}")

    for node in ast.walk(ast.parse(path.read_text(), str(path))):
        if isinstance(node, ast.Import):
            for alias in node.names:
                add(alias.name, [])
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                parent = here.split(".")[: len(here.split(".")) - node.level + 1]
                base = ".".join(parent + ([base] if base else []))
            add(base, [a.name for a in node.names])
        elif isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute) and \
                node.func.attr == "import_module" and node.args and isinstance(node.args[0], ast.Constant):
            target = node.args[0].value
            add(here + target if target.startswith(".") else target, [])
    out.discard(name)
    return out


def import_graph() -> dict[str, set[str]]:
    modules = package_modules() | script_modules()
    known = set(modules)
    return {name: imported(path, name, known) for name, path in modules.items()}


def find_cycle(graph: dict[str, set[str]]) -> list[str] | None:
    state: dict[str, int] = {}  # 1: on the path, 2: done
    path: list[str] = []

    def visit(n: str) -> list[str] | None:
        state[n] = 1
        path.append(n)
        for m in sorted(graph.get(n, ())):
            if state.get(m) == 1:
                return path[path.index(m):] + [m]
            if m not in state:
                found = visit(m)
                if found:
                    return found
        path.pop()
        state[n] = 2
        return None

    for n in sorted(graph):
        if n not in state:
            found = visit(n)
            if found:
                return found
    return None


def without(graph: dict[str, set[str]], prefix: str) -> dict[str, set[str]]:
    return {n: {m for m in deps if not m.startswith(prefix)} for n, deps in graph.items() if not n.startswith(prefix)}


def test_no_import_cycle_in_weftlab_and_the_tests():
    graph = import_graph()
    # The graph is really read: the command line reaches the lab file through the running lab.
    assert {"weftlab.runcli", "weftlab.lifecycle", "weftlab.model", "test/e2e/test_lab", "bench/bench"} <= set(graph)
    assert "weftlab.lifecycle" in graph["weftlab.runcli"] and "weftlab.running" in graph["weftlab.lifecycle"]
    cycle = find_cycle(without(graph, "bench/"))
    assert cycle is None, "import cycle: " + " -> ".join(cycle)


def test_no_import_cycle_in_the_benchmarks():
    cycle = find_cycle(import_graph())
    assert cycle is None, "import cycle: " + " -> ".join(cycle)


def test_a_cycle_is_found():
    src = {"a": {"b"}, "b": {"c"}, "c": {"a"}, "d": {"a"}}
    assert find_cycle(src) == ["a", "b", "c", "a"]
    assert find_cycle({"a": {"b"}, "b": set()}) is None
