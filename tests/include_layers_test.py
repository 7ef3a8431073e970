#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 The Keldra developers
# SPDX-License-Identifier: Apache-2.0
"""Every #include "..." of the shipped code points down: a folder (a layer,
or a room of tools/) includes only its own headers and those of the folders
that docs/ARCHITECTURE.md says it may use, and the folders it may use make
no loop. The table is read from the note itself, so that the note and the
code say the same.

    include_layers_test.py SOURCE_DIR
"""
import os
import re
import sys

FOLDERS = ("host", "core", "plugin", "minihost", "safefile", "keyfile",
           "tools")


def may_use(note):
    """The note's table: | `folder` | `a`, `b` ... | (or | - | for none)."""
    table = {}
    for line in open(note, encoding="utf-8"):
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) < 2 or not re.fullmatch(r"`[a-z/]+`", cells[0]):
            continue
        table[cells[0].strip("`")] = set(re.findall(r"`([a-z/]+)`", cells[1]))
    return table


def folder_of(path):
    """tools/change/file_transaction.h is of tools/change; core/x.h of core."""
    return os.path.dirname(path)


def loops(table):
    """The folders on a loop of the table, or none."""
    state = {}

    def visit(folder, trail):
        if state.get(folder) == "done":
            return []
        if state.get(folder) == "open":
            return trail[trail.index(folder):] + [folder]
        state[folder] = "open"
        for used in sorted(table.get(folder, ())):
            found = visit(used, trail + [folder])
            if found:
                return found
        state[folder] = "done"
        return []

    for folder in sorted(table):
        found = visit(folder, [])
        if found:
            return found
    return []


def main():
    source = sys.argv[1]
    table = may_use(os.path.join(source, "docs", "ARCHITECTURE.md"))
    faults = []
    loop = loops(table)
    if loop:
        faults.append("the note's folders make a loop: " + " -> ".join(loop))
    for top in FOLDERS:
        for folder, _, names in os.walk(os.path.join(source, top)):
            for name in sorted(names):
                if not name.endswith((".h", ".cpp")):
                    continue
                path = os.path.join(folder, name)
                own = folder_of(os.path.relpath(path, source))
                if own not in table:
                    faults.append(f"{os.path.relpath(path, source)}: its "
                                  f"folder {own} is not in the note's table")
                    continue
                text = open(path, encoding="utf-8").read()
                for number, line in enumerate(text.splitlines(), 1):
                    m = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
                    if not m:
                        continue
                    used = folder_of(m.group(1))
                    if used != own and used not in table[own]:
                        faults.append(
                            f"{os.path.relpath(path, source)}:{number}: "
                            f"{own} includes {m.group(1)}, but may use only "
                            f"{', '.join(sorted(table[own])) or 'nothing'}")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


sys.exit(main())
