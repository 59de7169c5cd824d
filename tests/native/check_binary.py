#!/usr/bin/env python3
"""Checks the built library's export table (and, for a DLL, its imports).

usage: check_binary.py pe|elf LIBRARY EXPORT_LIST.def TOOL
  pe:  TOOL is the MinGW objdump; the DLL must name itself vesk_native.dll,
       export exactly the .def list and import only KERNEL32.dll and msvcrt.dll.
  elf: TOOL is nm; the shared object must define exactly the .def list as
       dynamic function symbols.
Either way the library holds the test seams' queries (its symbol table names
them) but none of their setters: nothing that ships can turn a seam on.
"""
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from objdump_reader import read_pe  # noqa: E402

ALLOWED_IMPORTS = {"kernel32.dll", "msvcrt.dll"}


def expected_exports(def_path):
    names, in_exports = set(), False
    for line in open(def_path, encoding="ascii"):
        word = line.split(";")[0].strip()
        if not word:
            continue
        if word.upper() == "EXPORTS":
            in_exports = True
        elif in_exports:
            names.add(word.split()[0])
    return names


def seam_problems(symbols):
    """What the demangled symbol listing `symbols` says against the seams."""
    if "test_seams::pool_refuses" not in symbols:
        return ["its symbol table does not name the seams' queries, so their setters cannot be looked for"]
    setters = sorted({word.split("(")[0] for line in symbols.splitlines() for word in line.split()
                      if "test_seams::set_" in word})
    return [f"holds test seam setters: {setters}"] if setters else []


def check_pe(dll, objdump):
    headers = read_pe(objdump, dll)
    symbols = subprocess.run([objdump, "-t", "-C", dll], check=True, capture_output=True, text=True).stdout
    problems = seam_problems(symbols)
    if headers.export_name != "vesk_native.dll":
        problems.append(f"export directory name is {headers.export_name!r}")
    imports = {name.lower() for name in headers.imports}
    if imports - ALLOWED_IMPORTS:
        problems.append(f"unexpected imports: {sorted(imports - ALLOWED_IMPORTS)}")
    return headers.exports, problems


def check_elf(so, nm):
    text = subprocess.run([nm, "-D", "--defined-only", so], check=True, capture_output=True, text=True).stdout
    exports = {parts[2] for parts in (l.split() for l in text.splitlines()) if len(parts) == 3 and parts[1] in "TW"}
    symbols = subprocess.run([nm, "-C", "--defined-only", so], check=True, capture_output=True, text=True).stdout
    return exports, seam_problems(symbols)


def main():
    kind, library, def_path, tool = sys.argv[1:5]
    exports, problems = (check_pe if kind == "pe" else check_elf)(library, tool)
    wanted = expected_exports(def_path)
    if exports != wanted:
        problems.append(f"exports differ: missing {sorted(wanted - exports)}, extra {sorted(exports - wanted)}")
    for problem in problems:
        print(f"{library}: {problem}")
    print(f"{len(exports)} exports checked: {' '.join(sorted(exports))}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
