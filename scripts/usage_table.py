#!/usr/bin/env python3
"""Prints the option and flag table of `korvex --help` as Markdown.

Usage: scripts/usage_table.py path/to/korvex > table.md
"""
import re
import subprocess
import sys


def main():
    exe = sys.argv[1] if len(sys.argv) > 1 else "build/korvex"
    text = subprocess.run([exe, "--help"], capture_output=True, text=True).stderr
    text += subprocess.run([exe, "--help"], capture_output=True, text=True).stdout
    lines = text.splitlines()
    try:
        start = lines.index("Parameters:")
    except ValueError:
        sys.exit("no parameter listing in the help output")
    rows, section, cur = [], "", None
    for line in lines[start + 1:]:
        if line.startswith("Flags:"):
            section = "flags"
            continue
        m = re.match(r"^ \[(.+)\]$", line)
        if m:
            section = m.group(1)
            continue
        m = re.match(r"^  (\S+)=(\S+)$", line) or re.match(r"^  (-\w)(?:  \[(.+)\])?$", line)
        if m and not line.startswith("  --"):
            if line.strip().startswith("-"):
                cur = {"name": m.group(1), "section": m.group(2) or "", "type": "flag",
                       "default": "", "options": "", "text": []}
            else:
                cur = {"name": m.group(1), "section": section, "type": m.group(2),
                       "default": "", "options": "", "text": []}
            rows.append(cur)
            continue
        if line.startswith("  --"):
            cur = None
            continue
        if cur is None or not line.startswith("        "):
            continue
        body = line.strip()
        if body.startswith("type: "):
            continue
        if body.startswith("default: "):
            cur["default"] = body[len("default: "):]
        elif body.startswith("options: "):
            cur["options"] = body[len("options: "):].replace(",", ", ")
        else:
            cur["text"].append(body)
    print("| option | section | type | default | allowed | meaning |")
    print("|---|---|---|---|---|---|")
    for r in rows:
        meaning = r["text"][0] if r["text"] else ""
        meaning = meaning.replace("|", "\\|")
        print(f"| `{r['name']}` | {r['section']} | {r['type']} | {r['default']} | {r['options']} | {meaning} |")


if __name__ == "__main__":
    main()
