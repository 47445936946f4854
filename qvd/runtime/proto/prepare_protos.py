#!/usr/bin/env python3
"""Copies containerd's API .proto files into the build tree in a form that
protoc's C++ generator accepts.

The files as installed carry Go-only annotations: a weak import of the gogo
extensions, containerd's fieldpath plugin import, file options such as
(gogoproto.marshaler_all) and field options such as [(gogoproto.nullable) =
false]. None of them changes the wire format, and protoc aborts on the weak
import, so they are stripped here. Everything else is copied unchanged.

usage: prepare_protos.py <source root> <output root> <relative path>...
"""
import os
import re
import sys

FOREIGN = r"\((?:gogoproto|containerd\.plugin)\.[A-Za-z_]+\)"
IMPORT_RE = re.compile(r'^\s*import\s+(weak\s+)?"([^"]+)"\s*;\s*$')
OPTION_STMT_RE = re.compile(r"^\s*option\s+" + FOREIGN + r"\s*=\s*[^;]*;\s*$")
FIELD_OPT_RE = re.compile(FOREIGN + r'\s*=\s*("(?:[^"\\]|\\.)*"|[A-Za-z0-9_.\-]+)')


def strip_field_options(line):
    out = []
    i = 0
    while True:
        start = line.find("[", i)
        if start < 0:
            out.append(line[i:])
            break
        # A comment can hold brackets; leave comments alone.
        comment = line.find("//", i)
        if 0 <= comment < start:
            out.append(line[i:])
            break
        end = line.find("]", start)
        if end < 0:
            out.append(line[i:])
            break
        inner = FIELD_OPT_RE.sub("", line[start + 1:end])
        parts = [p.strip() for p in inner.split(",") if p.strip()]
        out.append(line[i:start].rstrip() if not parts else line[i:start])
        if parts:
            out.append("[" + ", ".join(parts) + "]")
        i = end + 1
    return "".join(out)


def convert(text):
    lines = []
    for line in text.splitlines():
        m = IMPORT_RE.match(line)
        if m and ("gogoproto" in m.group(2) or "protobuf/plugin" in m.group(2)):
            continue
        if OPTION_STMT_RE.match(line):
            continue
        if re.search(FOREIGN, line):
            line = strip_field_options(line)
            if re.search(FOREIGN, line):
                raise SystemExit("prepare_protos: unhandled option: " + line.strip())
        lines.append(line)
    return "\n".join(lines) + "\n"


def main(argv):
    if len(argv) < 4:
        raise SystemExit(__doc__)
    src, dst = argv[1], argv[2]
    for rel in argv[3:]:
        with open(os.path.join(src, rel), encoding="utf-8") as f:
            text = convert(f.read())
        out = os.path.join(dst, rel)
        os.makedirs(os.path.dirname(out), exist_ok=True)
        tmp = out + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(text)
        os.replace(tmp, out)


if __name__ == "__main__":
    main(sys.argv)
