#!/usr/bin/env python3
"""Turns catalogue.tsv into the C++ table the errors library compiles in.

Usage: gen_catalogue.py <catalogue.tsv> <output.inc> <ids.inc>

The second output lists the ids alone, for the header whose id type checks
each id written in the code when it is compiled.

The table is data, so it lives in the .tsv and nobody edits sentences in C++.
This script only checks the shape of each line (four fields, nothing that
would break the C++ literal); what the entries must satisfy as a whole (ids,
steps, no duplicates) is checked by the library's tests against the compiled
table, where a mistake anywhere on the way would show.
"""

import sys


def cpp_string(text):
    out = ['"']
    for ch in text:
        if ch == "\\":
            out.append("\\\\")
        elif ch == '"':
            out.append('\\"')
        elif ch == "?":
            # Keeps "??x" from ever reading as a trigraph.
            out.append("\\?")
        elif ord(ch) < 0x20 or ord(ch) == 0x7F:
            raise ValueError("control character U+%04X" % ord(ch))
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def main(argv):
    if len(argv) != 4:
        sys.stderr.write("usage: gen_catalogue.py <catalogue.tsv> <output.inc> <ids.inc>\n")
        return 2
    src, dst, ids_dst = argv[1], argv[2], argv[3]
    rows = []
    ids = []
    with open(src, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            fields = line.split("\t")
            if len(fields) != 4:
                sys.stderr.write("%s:%d: want 4 tab-separated fields, got %d\n" % (src, number, len(fields)))
                return 1
            entry_id, step, flags, sentence = fields
            if flags not in ("", "phaseb"):
                sys.stderr.write("%s:%d: unknown flag %r\n" % (src, number, flags))
                return 1
            if not entry_id or not step or not sentence:
                sys.stderr.write("%s:%d: empty field\n" % (src, number))
                return 1
            try:
                ids.append("  %s," % cpp_string(entry_id))
                rows.append("  {%s, %s, %s, %s}," % (
                    cpp_string(entry_id), cpp_string(step), cpp_string(sentence),
                    "true" if flags == "phaseb" else "false"))
            except ValueError as e:
                sys.stderr.write("%s:%d: %s\n" % (src, number, e))
                return 1
    body = "// Generated from catalogue.tsv by gen_catalogue.py; edit the .tsv instead.\n"
    body += "\n".join(rows) + "\n"
    with open(dst, "w", encoding="utf-8") as f:
        f.write(body)
    ids_body = "// Generated from catalogue.tsv by gen_catalogue.py; edit the .tsv instead.\n"
    ids_body += "\n".join(sorted(ids)) + "\n"
    with open(ids_dst, "w", encoding="utf-8") as f:
        f.write(ids_body)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
