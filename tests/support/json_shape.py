#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 The Keldra developers
# SPDX-License-Identifier: Apache-2.0
"""Whether a JSON document has a shape: json_shape.py SHAPE FILE.

SHAPE is JSON itself. An object stands for an object with exactly those
names, in that order, each value of the shape given; a list of one shape
for a list of at least one item, each of that shape; an empty list for an
empty list; a string for the types a value may have, "|" between them:
"str", "int", "bool" or "null". Exits 0 when the document fits, else 1
with the first place it does not."""
import json
import sys

TYPES = {
    "str": lambda v: isinstance(v, str),
    "int": lambda v: isinstance(v, int) and not isinstance(v, bool),
    "bool": lambda v: isinstance(v, bool),
    "null": lambda v: v is None,
}


def misfit(shape, value, where):
    if isinstance(shape, dict):
        if not isinstance(value, dict):
            return "%s: an object was expected, not %r" % (where, value)
        if list(value) != list(shape):
            return "%s: the names are %s, not %s" % (where, list(value),
                                                     list(shape))
        for name, inner in shape.items():
            why = misfit(inner, value[name], where + "." + name)
            if why:
                return why
        return None
    if isinstance(shape, list):
        if not isinstance(value, list):
            return "%s: a list was expected, not %r" % (where, value)
        if not shape:
            return None if not value else "%s: %r is not empty" % (where, value)
        if not value:
            return "%s: the list is empty" % where
        for i, item in enumerate(value):
            why = misfit(shape[0], item, "%s[%d]" % (where, i))
            if why:
                return why
        return None
    if not any(TYPES[t](value) for t in shape.split("|")):
        return "%s: %r is not %s" % (where, value, shape)
    return None


def main():
    shape = json.loads(sys.argv[1])
    with open(sys.argv[2], encoding="utf-8") as f:
        text = f.read()
    if text.count("\n") != 1 or not text.endswith("\n"):
        print("not one line: %r" % text)
        return 1
    why = misfit(shape, json.loads(text), "$")
    if why:
        print(why)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
