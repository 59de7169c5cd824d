"""The PE tree that the benchmarks share: a few hundred of the PE images that
Wine and MinGW-w64 install, in folders of `copied` images (of at least an
eighth of them), and the first folder copied again under another name, so that
the tree holds `copied` duplicates."""

from __future__ import annotations

import shutil
import sys
from pathlib import Path

PE_FOLDERS = [Path("/usr/lib/x86_64-linux-gnu/wine/x86_64-windows"), Path("/usr/x86_64-w64-mingw32/lib")]


def make_pe_tree(root: Path, images: int = 300, copied: int = 100) -> None:
    found = sorted(p for folder in PE_FOLDERS if folder.is_dir() for p in folder.rglob("*")
                   if p.suffix.lower() in (".dll", ".exe") and p.is_file() and not p.is_symlink())
    if len(found) < images:
        sys.exit(f"only {len(found)} PE images installed; Wine and MinGW-w64 are set-up dependencies")
    step = len(found) / images
    chosen = [found[int(i * step)] for i in range(images)]
    per_folder = max(copied, (images + 7) // 8)
    for i, source in enumerate(chosen):
        target = root / "images" / f"part{i // per_folder}" / f"{i:03}-{source.name}"
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(source, target)
    shutil.copytree(root / "images" / "part0", root / "copy of part0")
