#!/usr/bin/env python3
"""Writes the start page's text table CHU from the Markdown text tables.

The tables are the ones whose header is "| key |" followed by two-letter
language codes (a "role" column may stand between): one row per key, each
language's text in double quotes, trailing blanks included. They are copied
byte for byte; nothing is retyped.

    sinh_bang_chu.py TABLES.md PAGE.html           rewrite the block in the page
    sinh_bang_chu.py TABLES.md PAGE.html --check   exit 1 when the page differs
    sinh_bang_chu.py --from-page PAGE.html         print the page's table as JSON

The block sits between the lines "// <bang-chu>" and "// </bang-chu>"; what
stands between "var CHU = " and the final ";" is plain JSON, so tests read it
back with any JSON parser.
"""
import json
import re
import sys

LANGUAGES = ["vi", "en", "zh", "id", "th", "ru", "es", "pt"]
KEYS = ["noi", "mat", "y", "thu", "cd", "cuoi", "luu", "hong"]
BEGIN = "// <bang-chu>"
END = "// </bang-chu>"

HEADER = re.compile(r"^\| key \|((?: [^|]+ \|)+)$")
ROW = re.compile(r"^\| `([a-z]+)` \|(.*)\|$")
QUOTED = re.compile(r'"([^"]*)"')


def read_tables(markdown):
    table = {}
    columns = None
    for line in markdown.splitlines():
        header = HEADER.match(line)
        if header:
            names = [c.strip() for c in header.group(1).split("|") if c.strip()]
            codes = [c for c in names if c != "role"]
            columns = codes if codes and all(re.fullmatch(r"[a-z]{2}", c) for c in codes) else None
            continue
        if columns is None:
            continue
        if line.startswith("|---"):
            continue
        row = ROW.match(line)
        if not row:
            columns = None
            continue
        key, cells = row.group(1), QUOTED.findall(row.group(2))
        if len(cells) != len(columns):
            sys.exit(f"row {key!r}: {len(cells)} quoted texts for columns {columns}")
        for code, text in zip(columns, cells):
            if key in table.setdefault(code, {}):
                sys.exit(f"{code}.{key} given twice")
            table[code][key] = text
    if sorted(table) != sorted(LANGUAGES):
        sys.exit(f"languages found: {sorted(table)}, expected {LANGUAGES}")
    for code in LANGUAGES:
        if sorted(table[code]) != sorted(KEYS):
            sys.exit(f"{code}: keys {sorted(table[code])}, expected {KEYS}")
    return {code: {key: table[code][key] for key in KEYS} for code in LANGUAGES}


def block(table, indent):
    lines = [indent + BEGIN + " written by tests/tools/sinh_bang_chu.py from the text tables; do not edit",
             indent + "var CHU = {"]
    for i, code in enumerate(LANGUAGES):
        comma = "," if i + 1 < len(LANGUAGES) else ""
        lines.append(f"{indent}  {json.dumps(code)}: {json.dumps(table[code], ensure_ascii=False)}{comma}")
    lines.append(indent + "};")
    lines.append(indent + END)
    return "\n".join(lines)


BLOCK = re.compile(r"^([ \t]*)" + re.escape(BEGIN) + r".*?^[ \t]*" + re.escape(END) + r"[^\n]*$", re.S | re.M)


def page_table(page):
    found = BLOCK.search(page)
    if not found:
        sys.exit("no text-table block in the page")
    body = found.group(0)
    start = body.index("var CHU = ") + len("var CHU = ")
    return json.loads(body[start:body.rindex("};") + 1])


def main(argv):
    if len(argv) == 3 and argv[1] == "--from-page":
        with open(argv[2], encoding="utf-8") as f:
            print(json.dumps(page_table(f.read()), ensure_ascii=False))
        return 0
    if len(argv) not in (3, 4) or (len(argv) == 4 and argv[3] != "--check"):
        sys.exit(__doc__)
    with open(argv[1], encoding="utf-8") as f:
        table = read_tables(f.read())
    with open(argv[2], encoding="utf-8") as f:
        page = f.read()
    found = BLOCK.search(page)
    if not found:
        sys.exit("no text-table block in the page")
    updated = page[:found.start()] + block(table, found.group(1)) + page[found.end():]
    if len(argv) == 4:
        if updated != page:
            print("the page's text table differs from the text tables; run without --check", file=sys.stderr)
            return 1
        return 0
    if updated != page:
        with open(argv[2], "w", encoding="utf-8") as f:
            f.write(updated)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
