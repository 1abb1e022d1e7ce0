#!/usr/bin/env python3
"""Writes a page's text table CHU from the Markdown text tables.

Two shapes of table are read. One has the header "| key |" followed by
two-letter language codes (a "role" column may stand between): one row per
key, each language's text in double quotes. The other has the header
"| code |" followed by the keys in backticks: one row per language code. Texts
are copied byte for byte, trailing blanks included; nothing is retyped.

    sinh_bang_chu.py TABLES.md PAGE.html [--keys K1,K2,...] [--check]
        rewrite the block in the page (with --check: exit 1 when it differs)
    sinh_bang_chu.py --from-page PAGE.html         print the page's table as JSON

--keys names the page's keys, in order (default: the start page's); only the
tables of those keys are read.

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
ROW = re.compile(r"^\| `([a-z_]+)` \|(.*)\|$")
CODE_HEADER = re.compile(r"^\| code \|((?: `[a-z_]+` \|)+)$")
CODE_ROW = re.compile(r"^\| ([a-z]{2}) \|(.*)\|$")
QUOTED = re.compile(r'"([^"]*)"')


def read_tables(markdown, keys):
    table = {}

    def put(code, key, text):
        if key in table.setdefault(code, {}):
            sys.exit(f"{code}.{key} given twice")
        table[code][key] = text

    columns = None  # a key table: its language codes
    code_keys = None  # a code table: its keys
    for line in markdown.splitlines():
        header = HEADER.match(line)
        if header:
            names = [c.strip() for c in header.group(1).split("|") if c.strip()]
            codes = [c for c in names if c != "role"]
            columns = codes if codes and all(re.fullmatch(r"[a-z]{2}", c) for c in codes) else None
            code_keys = None
            continue
        header = CODE_HEADER.match(line)
        if header:
            names = [c.strip().strip("`") for c in header.group(1).split("|") if c.strip()]
            code_keys = names if sorted(names) == sorted(keys) else None
            columns = None
            continue
        if line.startswith("|---"):
            continue
        if columns is not None:
            row = ROW.match(line)
            if not row:
                columns = None
                continue
            key, cells = row.group(1), QUOTED.findall(row.group(2))
            if key not in keys:
                continue
            if len(cells) != len(columns):
                sys.exit(f"row {key!r}: {len(cells)} quoted texts for columns {columns}")
            for code, text in zip(columns, cells):
                put(code, key, text)
        elif code_keys is not None:
            row = CODE_ROW.match(line)
            if not row:
                code_keys = None
                continue
            code, cells = row.group(1), QUOTED.findall(row.group(2))
            if len(cells) != len(code_keys):
                sys.exit(f"row {code!r}: {len(cells)} quoted texts for keys {code_keys}")
            for key, text in zip(code_keys, cells):
                put(code, key, text)
    if sorted(table) != sorted(LANGUAGES):
        sys.exit(f"languages found: {sorted(table)}, expected {LANGUAGES}")
    for code in LANGUAGES:
        if sorted(table[code]) != sorted(keys):
            sys.exit(f"{code}: keys {sorted(table[code])}, expected {keys}")
    return {code: {key: table[code][key] for key in keys} for code in LANGUAGES}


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
    args = list(argv[1:])
    check = "--check" in args
    if check:
        args.remove("--check")
    keys = KEYS
    if "--keys" in args:
        at = args.index("--keys")
        if at + 1 >= len(args):
            sys.exit(__doc__)
        keys = [k for k in args[at + 1].split(",") if k]
        del args[at:at + 2]
    if len(args) != 2:
        sys.exit(__doc__)
    with open(args[0], encoding="utf-8") as f:
        table = read_tables(f.read(), keys)
    with open(args[1], encoding="utf-8") as f:
        page = f.read()
    found = BLOCK.search(page)
    if not found:
        sys.exit("no text-table block in the page")
    updated = page[:found.start()] + block(table, found.group(1)) + page[found.end():]
    if check:
        if updated != page:
            print("the page's text table differs from the text tables; run without --check", file=sys.stderr)
            return 1
        return 0
    if updated != page:
        with open(args[1], "w", encoding="utf-8") as f:
            f.write(updated)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
