"""The binding's modules import one way: the leaves, loader, dedup, library,
packing, extracting and verifying on top, and the package that re-exports them. Every import counts,
also one inside a function or under TYPE_CHECKING."""

from __future__ import annotations

import ast
from pathlib import Path
from typing import Dict, List, Optional, Set

import vesk_native

PACKAGE = Path(vesk_native.__file__).resolve().parent

#: Each module may import only from the layers before its own.
LAYERS = [
    {"_version", "_convert", "errors", "results"},
    {"loader", "names", "options"},
    {"dedup", "records", "placing"},
    {"library"},
    {"packing", "extracting", "verifying"},
    {"__init__"},
]


def sibling_imports(source: str, package: str, modules: Set[str]) -> Set[str]:
    """The modules of `package` that `source` imports; a name taken from the
    package itself (``from . import pack``) counts as ``__init__``."""

    def module_of(first: Optional[str], name: str) -> str:
        if first is not None:
            return first
        return name if name in modules else "__init__"

    found: Set[str] = set()
    for node in ast.walk(ast.parse(source)):
        if isinstance(node, ast.ImportFrom):
            if node.level == 1:
                parts = node.module.split(".") if node.module else []
            elif node.level == 0 and node.module and node.module.split(".")[0] == package:
                parts = node.module.split(".")[1:]
            else:
                continue
            found.update(module_of(parts[0] if parts else None, alias.name) for alias in node.names)
        elif isinstance(node, ast.Import):
            for alias in node.names:
                parts = alias.name.split(".")
                if parts[0] == package:
                    found.add(parts[1] if len(parts) > 1 else "__init__")
    return found


def import_graph(folder: Path) -> Dict[str, Set[str]]:
    modules = {path.stem for path in folder.glob("*.py")}
    return {path.stem: sibling_imports(path.read_text(encoding="utf-8"), folder.name, modules) - {path.stem}
            for path in sorted(folder.glob("*.py"))}


def find_circle(graph: Dict[str, Set[str]]) -> Optional[List[str]]:
    """One circle of imports as the modules along it, first repeated at the end; else None."""
    finished: Set[str] = set()

    def visit(module: str, trail: List[str]) -> Optional[List[str]]:
        if module in trail:
            return trail[trail.index(module):] + [module]
        if module in finished:
            return None
        for imported in sorted(graph.get(module, ())):
            circle = visit(imported, trail + [module])
            if circle:
                return circle
        finished.add(module)
        return None

    for start in sorted(graph):
        circle = visit(start, [])
        if circle:
            return circle
    return None


def test_each_module_imports_only_from_the_layers_below_it():
    """Strict layers leave no room for a circle; when one forms, it is named
    along with the imports that break the layers, so the fix is plain."""
    layer_of = {module: depth for depth, layer in enumerate(LAYERS) for module in layer}
    graph = import_graph(PACKAGE)
    assert {"library", "packing", "extracting", "dedup"} <= graph.keys()
    assert graph.keys() <= layer_of.keys(), f"put {sorted(graph.keys() - layer_of.keys())} into a layer"
    upward = [f"{module} imports {imported}" for module, imports in graph.items()
              for imported in sorted(imports) if layer_of[imported] >= layer_of[module]]
    circle = find_circle(graph)
    assert (upward, circle) == ([], None), " -> ".join(circle or [])


def test_a_circle_is_found_through_imports_in_functions_and_type_checking_blocks(tmp_path):
    folder = tmp_path / "pkg"
    folder.mkdir()
    (folder / "__init__.py").write_text("from .a import A\n")
    (folder / "a.py").write_text("from .b import helper\nclass A: ...\n")
    (folder / "b.py").write_text("def helper():\n    from . import c\n    return c\n")
    (folder / "c.py").write_text("from typing import TYPE_CHECKING\nif TYPE_CHECKING:\n"
                                 "    import pkg.a\n")
    (folder / "d.py").write_text("from pkg import A\n")
    graph = import_graph(folder)
    assert graph["d"] == {"__init__"}
    assert find_circle(graph) == ["a", "b", "c", "a"]
    del graph["c"]
    assert find_circle(graph) is None
