"""The tool's sources include one way, from the bottom: the pieces os/ uses,
then os/, then the pieces every command shares, then the commands' rooms, each
on its own, then the table of commands and main. Every #include "..." counts."""

from __future__ import annotations

import re
from pathlib import Path
from typing import Dict, List, Optional, Set

SOURCES = Path(__file__).resolve().parents[2] / "programs" / "vesk"

#: Each unit may include only from the layers before its own, or from its own
#: unit (a header and its sources, a room's files among themselves).
LAYERS = [
    {"paths", "utf8"},
    {"os"},
    {"batch_plan", "command", "crc32_combine", "console", "dedup_table", "file_io", "file_tree", "operands", "options",
     "path_batch", "quoting", "thread_start", "threads"},
    {"crc", "dups", "roundtrip"},
    {"commands"},
    {"main"},
]

#: Within os/ and the shared layer a piece may use another of its layer; no
#: circle is allowed there.
OPEN_LAYERS = {1, 2}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def unit_of(relative: str) -> str:
    """A room or os/ as a whole, else the file's name without its extension."""
    parts = relative.split("/")
    if len(parts) > 1:
        return parts[0]
    return parts[0].rsplit(".", 1)[0]


def piece_of(relative: str) -> str:
    """The header a file belongs to: os/files_posix.cpp is os/files."""
    stem = relative.rsplit(".", 1)[0]
    return re.sub(r"_(posix|win32)$", "", stem)


def include_graph(folder: Path) -> Dict[str, Set[str]]:
    """For each file below `folder`, as a path relative to it, the files of
    `folder` it includes (vesk_native.h and the system's headers left out)."""
    files = sorted(p for p in folder.rglob("*") if p.suffix in {".cpp", ".hpp"})
    known = {p.relative_to(folder).as_posix() for p in files}
    return {p.relative_to(folder).as_posix(): {name for name in INCLUDE.findall(p.read_text(encoding="utf-8"))
                                               if name in known}
            for p in files}


def find_circle(graph: Dict[str, Set[str]]) -> Optional[List[str]]:
    """One circle along the edges as its nodes, the first repeated at the end; else None."""
    finished: Set[str] = set()

    def visit(node: str, trail: List[str]) -> Optional[List[str]]:
        if node in trail:
            return trail[trail.index(node):] + [node]
        if node in finished:
            return None
        for following in sorted(graph.get(node, ())):
            circle = visit(following, trail + [node])
            if circle:
                return circle
        finished.add(node)
        return None

    for start in sorted(graph):
        circle = visit(start, [])
        if circle:
            return circle
    return None


def upward_includes(graph: Dict[str, Set[str]]) -> List[str]:
    layer_of = {unit: depth for depth, layer in enumerate(LAYERS) for unit in layer}
    found = []
    for source, included in graph.items():
        own = layer_of[unit_of(source)]
        for name in sorted(included):
            theirs = layer_of[unit_of(name)]
            same_unit = unit_of(name) == unit_of(source)
            if theirs > own or (theirs == own and not same_unit and own not in OPEN_LAYERS):
                found.append(f"{source} includes {name}")
    return found


def piece_graph(graph: Dict[str, Set[str]]) -> Dict[str, Set[str]]:
    pieces: Dict[str, Set[str]] = {}
    for source, included in graph.items():
        pieces.setdefault(piece_of(source), set()).update(piece_of(name) for name in included)
    return {piece: used - {piece} for piece, used in pieces.items()}


def test_each_file_includes_only_from_its_own_unit_and_the_layers_below_it():
    graph = include_graph(SOURCES)
    assert {"main.cpp", "commands.cpp", "paths.hpp", "os/files.hpp", "roundtrip/plan.hpp"} <= graph.keys()
    layer_of = {unit for layer in LAYERS for unit in layer}
    unplaced = sorted({unit_of(source) for source in graph} - layer_of)
    assert unplaced == [], f"put {unplaced} into a layer"
    assert upward_includes(graph) == []
    # Where a layer lets its pieces use each other, they must not go round.
    circle = find_circle(piece_graph(graph))
    assert circle is None, " -> ".join(circle or [])


#: The thread tool: the only files that may start a thread.
THREAD_TOOL = {"threads.hpp", "threads.cpp", "thread_start.hpp", "thread_start.cpp"}
THREAD_START = re.compile(r"\bstd::(thread|jthread|async)\b|\b(pthread_create|CreateThread|_beginthread(ex)?)\b")


def test_no_file_but_the_thread_tool_starts_a_thread():
    starting = sorted(path.relative_to(SOURCES).as_posix() for path in SOURCES.rglob("*")
                      if path.suffix in {".cpp", ".hpp"} and path.name not in THREAD_TOOL
                      and THREAD_START.search(path.read_text(encoding="utf-8")))
    assert starting == []


def test_an_include_back_up_or_across_rooms_or_round_a_circle_is_found(tmp_path):
    for name, text in {
        "paths.hpp": '#include "os/files.hpp"\n',
        "os/files.hpp": '#include "paths.hpp"\n',
        "os/files_posix.cpp": '#include "os/files.hpp"\n#include "utf8.hpp"\n',
        "utf8.hpp": "",
        "console.hpp": '#include "quoting.hpp"\n',
        "quoting.hpp": '#include "console.hpp"\n',
        "crc/crc.hpp": '#include "dups/dups.hpp"\n#include "command.hpp"\n',
        "dups/dups.hpp": '#include <vector>\n#include "vesk_native.h"\n',
        "command.hpp": "",
    }.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text(text)
    graph = include_graph(tmp_path)
    assert graph["dups/dups.hpp"] == set()
    assert upward_includes(graph) == ["crc/crc.hpp includes dups/dups.hpp", "paths.hpp includes os/files.hpp"]
    assert find_circle(piece_graph(graph)) == ["console", "quoting", "console"]
