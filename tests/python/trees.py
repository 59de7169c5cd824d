"""Small file trees for the pack and extract tests, and what a folder holds afterwards."""

from __future__ import annotations

import hashlib
from pathlib import Path
from typing import Dict, List, Tuple


def put(path: Path, data: bytes) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    return path


def contents(folder: Path) -> Dict[str, bytes]:
    """Every file under `folder` by its relative name ('/' between parts)."""
    return {p.relative_to(folder).as_posix(): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}


def temporaries(folder: Path) -> List[Path]:
    """The extractor's temporary files left under `folder`: there must be none."""
    return sorted(folder.rglob(".vesk-*.part"))


def expected_duplicates(paths: List[Path]) -> Dict[int, int]:
    """Independent of the library: each non-empty file whose SHA-256 an earlier one has."""
    first: Dict[Tuple[int, bytes], int] = {}
    duplicates = {}
    for i, path in enumerate(paths):
        data = path.read_bytes()
        if data:
            seen = first.setdefault((len(data), hashlib.sha256(data).digest()), i)
            if seen != i:
                duplicates[i] = seen
    return duplicates
