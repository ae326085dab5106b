#!/usr/bin/env python3
"""Resolves tests/support/op_catalog.cpp after merging op branches: for each key
it keeps the fullest entry found in the given revisions."""
import re
import subprocess
import sys

PATH = "tests/support/op_catalog.cpp"


def entries(text):
    found = {}
    i = 0
    while (j := text.find('{.key = "', i)) >= 0:
        depth, k = 0, j
        while True:
            if text[k] == "{":
                depth += 1
            elif text[k] == "}":
                depth -= 1
                if depth == 0:
                    break
            k += 1
        entry = text[j:k + 1]
        found[re.match(r'\{\.key = "([^"]+)"', entry).group(1)] = entry
        i = k + 1
    return found


best = {}
for rev in sys.argv[1:]:
    text = subprocess.run(["git", "show", f"{rev}:{PATH}"], capture_output=True, text=True, check=True).stdout
    for key, entry in entries(text).items():
        if key not in best or len(entry) > len(best[key]):
            best[key] = entry
text = subprocess.run(["git", "show", f"{sys.argv[1]}:{PATH}"], capture_output=True, text=True, check=True).stdout
start = text.index("catalog = {\n") + len("catalog = {\n")
end = text.index("\n    };\n    return catalog;")
body = "\n".join(f"        {best[k]}," for k in sorted(best, key=lambda k: k.encode()))
open(PATH, "w").write(text[:start] + body + text[end:])
print(f"{len(best)} entries")
