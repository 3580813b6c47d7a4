#!/usr/bin/env python3
"""Fails when a daemon file includes from a folder above its own.

The order is the README's: a folder may include from itself and from the
folders after it in RANKS; folders that share a rank are side by side and may
not include each other.
"""
import pathlib
import re
import sys

RANKS = [
    ["server"],
    ["control"],
    ["setup", "sources", "relay", "uplink"],
    ["backend"],
    ["state"],
    ["lifecycle", "health"],
    ["collect"],
    ["scan"],
]
RANK = {folder: i for i, row in enumerate(RANKS) for folder in row}
INCLUDE = re.compile(r'^\s*#\s*include\s+"krelo-service/([a-z_]+)/', re.M)


def main(root: pathlib.Path) -> int:
    service = root / "krelo-service"
    faults = []
    for path in sorted(service.rglob("*")):
        if path.suffix not in (".h", ".cpp") or path.parent == service:
            continue
        folder = path.relative_to(service).parts[0]
        if folder not in RANK:
            faults.append(f"{path.relative_to(root)}: folder {folder} has no place in the order")
            continue
        for target in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
            if target == folder:
                continue
            if target not in RANK or RANK[target] <= RANK[folder]:
                faults.append(f"{path.relative_to(root)}: {folder} includes from {target}")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()))
