#!/usr/bin/env python3
"""Writes ops/register_all.cpp: one declaration and one call per op unit
found under ops/, in ascending byte order of key (upper-case keys first)."""
import pathlib
import re

root = pathlib.Path(__file__).resolve().parent.parent
keys = set()
for unit in root.glob("ops/*/*.cpp"):
    keys.update(re.findall(r"\bvoid\s+(?:tshost::)?ts_register_(\w+)\s*\(\s*(?:tshost::)?Registry\s*&",
                           unit.read_text()))
keys = sorted(keys, key=lambda k: k.encode())

lines = ["// The op library, one registration line per op, in ascending byte order of key.",
         "// Regenerate with scripts/gen_register_all.py after adding an op unit.", "",
         '#include "runtime/op_interface.h"', "", "namespace tshost {", ""]
lines += [f"void ts_register_{k}(Registry& registry);" for k in keys]
lines += ["", "void ts_register_all(Registry& registry) {"]
lines += [f"    ts_register_{k}(registry);" for k in keys]
lines += ["}", "", "}  // namespace tshost", ""]
(root / "ops" / "register_all.cpp").write_text("\n".join(lines))
print(f"{len(keys)} ops")
