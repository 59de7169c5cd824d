"""vesk.exe under Wine over names that Win32 would rewrite unless asked not to:
trailing dots and spaces, device names, a path past 260 characters, a listed
name holding a backslash, names equal but for case, and a name that is the
short (8.3) name of another; SRC and DEST right below a drive root, named in
full or from the drive root as the current folder. One case a run:

    windows_names.py WINE_RUN VESK_EXE WORK CASE

Each case makes its tree under WORK/CASE on the Linux side (Wine shows the Linux
root as Z:), runs vesk.exe, and checks its exit code, DEST's listing (every
file with its bytes) and that nothing was made beside SRC and DEST.
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
import zlib
from pathlib import Path
from typing import Dict, List

DEEP = [f"{'deep folder name ' * 3}{level}" for level in range(6)]  # about 320 characters below WORK

# case: the files of SRC, the command after "vesk", the exit code, DEST's files, what stderr must hold
CASES: Dict[str, dict] = {
    "trailing_dots_and_spaces": {
        "files": {"x": b"plain x", "x.": b"x with a dot", "y": b"plain y", "y ": b"y with a space",
                  "r": b"plain r", "r. .": b"r with dot space dot"},
        "code": 0, "dest": None,  # every file of SRC
    },
    "device_names": {
        "files": {"aux.txt": b"not the COM port", "com1.log": b"not COM1 either", "CON.txt": b"no console",
                  "sub/nul": b"no bit bucket"},
        "code": 0, "dest": None,
    },
    "path_past_260_characters": {
        "files": {"/".join(DEEP) + "/file.bin": bytes(range(256)) * 4, "near the top": b"short"},
        "code": 0, "dest": None,
    },
    "name_holding_a_backslash": {  # Win32 would read and rewrite ../outside.txt, beside SRC and DEST
        "files": {"..\\outside.txt": b"listed in SRC", "fine": b"fine"}, "beside": {"outside.txt": b"not listed 13"},
        "code": 1, "dest": {"fine": b"fine"}, "stderr": r"lists a name that is no single name, .*outside\.txt",
    },
    "names_equal_but_for_case": {
        "files": {"A.txt": b"upper", "a.txt": b"lower", "Sub/one": b"1", "sub/two": b"2"},
        "code": 1, "dest": {"A.txt": b"upper", "Sub/one": b"1"},
        "stderr": r"a\.txt: not written: DEST's folder cannot hold it apart from A\.txt.*"
                  r"sub: not written: DEST's folder cannot hold it apart from Sub",
    },
    "short_name_of_another_file": {  # written first, so that the long name gets a short name of its own
        "files": {"Program Files.txt": b"the long name"}, "short_name_of": "Program Files.txt",
        "code": 0, "dest": None,
    },
    "short_name_of_a_folder": {  # folders are made before files: the folder answers to the file's name
        "files": {"Program Files/inside": b"in the folder"}, "short_name_of": "Program Files",
        "code": 1, "dest": {"Program Files/inside": b"in the folder"},
        "stderr": r"an entry written before answers to this name as its short name",
    },
    # Right below a drive root (C:, the Wine prefix's drive_c), named in full, and
    # named from the drive root as the current folder.
    "dest_below_a_drive_root": {
        "files": {"f": b"below C:", "sub/g": b"deeper"}, "drive_root": "absolute", "code": 0, "dest": None,
    },
    "relative_dest_in_a_drive_root": {
        "files": {"f": b"from C: itself"}, "drive_root": "relative", "code": 0, "dest": None,
    },
    "crc_of_a_device_name": {
        "files": {"aux.txt": b"not the COM port"},
        "command": ["crc", "{src}\\aux.txt"], "code": 0,
        "stdout": f"{zlib.crc32(b'not the COM port'):08x}  .*aux\\.txt",
    },
}


def windows(path: Path) -> str:
    return "Z:" + str(path).replace("/", "\\")


def listing(root: Path) -> Dict[str, bytes]:
    found = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = Path(folder) / name
            found[str(path.relative_to(root))] = path.read_bytes()
    return found


def drive_c() -> Path:
    """C: of the Wine prefix that wine-run.sh runs in."""
    prefix = os.environ.get("WINEPREFIX") or os.path.expanduser("~/.cache/vesk-wineprefix")
    return Path(prefix) / "drive_c"


def main(wine_run: str, vesk: str, work: str, case_name: str) -> int:
    case = CASES[case_name]
    if "drive_root" in case:
        try:
            return run_case(wine_run, vesk, work, case_name, drive_c() / f"vesk-{case_name}-{os.getpid()}")
        finally:
            for made in drive_c().glob(f"vesk-{case_name}-{os.getpid()}*"):
                shutil.rmtree(made)
    return run_case(wine_run, vesk, work, case_name, Path(work) / case_name)


def run_case(wine_run: str, vesk: str, work: str, case_name: str, root: Path) -> int:
    case = CASES[case_name]
    shutil.rmtree(root, ignore_errors=True)
    source, destination = root / "src", root / "dest"
    cwd = None
    if "drive_root" in case:  # SRC and DEST themselves right below C:
        source, destination = Path(f"{root}-src"), Path(f"{root}-dest")
        cwd = drive_c() if case["drive_root"] == "relative" else None
    for folder, files in ((source, case["files"]), (root, case.get("beside", {}))):
        for name, data in files.items():
            (folder / name).parent.mkdir(parents=True, exist_ok=True)
            (folder / name).write_bytes(data)
    if "short_name_of" in case:
        listed = subprocess.run([wine_run, "cmd", "/c", "dir", "/x", windows(source)], capture_output=True,
                                timeout=60).stdout.decode(errors="replace")
        short = re.search(rf" (\S+) +{re.escape(case['short_name_of'])}\r?$", listed, re.MULTILINE).group(1)
        print(f"the short name of {case['short_name_of']!r} is {short!r}")
        (source / short).write_bytes(b"the short name")
    operands = [windows(source), windows(destination)]
    if "drive_root" in case:
        operands = [p.name if cwd else f"C:\\{p.name}" for p in (source, destination)]
    command: List[str] = [c.format(src=windows(source)) for c in case.get("command", [])] or \
        ["roundtrip", "-q", *operands]
    try:
        done = subprocess.run([wine_run, vesk, *command], capture_output=True, timeout=60, cwd=cwd)
    except subprocess.TimeoutExpired:
        print(f"vesk {' '.join(command)} did not end within 60 s")
        return 1
    out, err = done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace")
    print(f"vesk {' '.join(command)}: exit {done.returncode}\n{out}{err}")
    problems = []
    if done.returncode != case["code"]:
        problems.append(f"exit code {done.returncode}, not {case['code']}")
    if "stderr" in case and not re.search(case["stderr"], err, re.DOTALL):
        problems.append(f"stderr does not match {case['stderr']!r}")
    if "stdout" in case and not re.search(case["stdout"], out):
        problems.append(f"stdout does not match {case['stdout']!r}")
    if "command" not in case:
        wanted = listing(source) if case["dest"] is None else case["dest"]
        got = listing(destination)
        print("DEST:", sorted(got))
        if got != wanted:
            problems.append(f"DEST holds {sorted(got)}, not {sorted(wanted)}")
    if "drive_root" in case:
        return report(problems)
    beside = sorted(p.name for p in root.iterdir() if p.name not in ("src", "dest", *case.get("beside", {})))
    for name, data in case.get("beside", {}).items():
        if (root / name).read_bytes() != data:
            problems.append(f"{name}, beside SRC and DEST, was rewritten")
    outside = sorted(p.name for p in Path(work).iterdir() if p.name not in CASES)
    if beside or outside:
        problems.append(f"made outside SRC and DEST: {beside + outside}")
    return report(problems)


def report(problems: List[str]) -> int:
    for problem in problems:
        print("FAILED:", problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
