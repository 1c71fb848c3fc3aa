#!/usr/bin/env python3
"""Turns messages.tsv into the message-table blob of zqSrvMsg.so and the header of message-id constants.

The blob has the message-table layout the catalog reads: a block count, one {lowest id, highest id, offset}
record per run of consecutive ids, then entries {u16 length, u16 flags = 1, UTF-16LE text, NUL, zero padding
to a multiple of 4}. Everything is little-endian.
"""
import argparse
import os
import struct
import sys

SEVERITY_BITS = {"information": 1, "warning": 2, "error": 3}


def fail(where, text):
    sys.exit(f"{where}: {text}")


def read_table(path):
    categories, messages, names = [], [], set()
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            where = f"{path}:{number}"
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            cols = line.split("\t")
            if len(cols) != 5:
                fail(where, "expected 5 tab-separated columns")
            kind, ident, severity, name, text = cols
            if len(text) < 2 or text[0] != '"' or text[-1] != '"':
                fail(where, "text must stand in double quotes")
            text = text[1:-1]
            if not name.isidentifier() or name.upper() != name:
                fail(where, f"bad constant name {name!r}")
            if (kind, name) in names:
                fail(where, f"duplicate name {name}")
            names.add((kind, name))
            value = int(ident, 0)
            if kind == "category":
                if not 1 <= value <= 0xFFFF:
                    fail(where, "category id out of range")
                categories.append((value, name, text + "%0\r\n"))
            elif kind == "message":
                if severity not in SEVERITY_BITS:
                    fail(where, f"unknown severity {severity!r}")
                if value >> 30 != SEVERITY_BITS[severity]:
                    fail(where, "severity bits of the id disagree with the severity column")
                if value & 0x3FFF0000:
                    fail(where, "bits 29-16 of a message id must be 0")
                messages.append((value, name, text + "\r\n"))
            else:
                fail(where, f"unknown kind {kind!r}")
    codes = {}
    for value, name, _ in messages:
        code = value & 0xFFFF
        if code in codes:
            fail(path, f"code {code:#x} used by {codes[code]} and {name}")
        codes[code] = name
    ids = [v for v, _, _ in categories + messages]
    if len(set(ids)) != len(ids):
        fail(path, "duplicate id")
    return categories, messages


def entry_bytes(text):
    data = text.encode("utf-16-le") + b"\0\0"
    data += b"\0" * ((-(len(data) + 4)) % 4)
    return struct.pack("<HH", len(data) + 4, 1) + data


def build_blob(entries):
    entries = sorted(entries)
    runs = []
    for ident, text in entries:
        if runs and runs[-1][-1][0] + 1 == ident:
            runs[-1].append((ident, text))
        else:
            runs.append([(ident, text)])
    offset = 4 + 12 * len(runs)
    head = struct.pack("<I", len(runs))
    body = b""
    for run in runs:
        head += struct.pack("<III", run[0][0], run[-1][0], offset + len(body))
        for _, text in run:
            body += entry_bytes(text)
    return head + body


def write_if_changed(path, content):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == content:
                return
    except OSError:
        pass
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(content)
    os.replace(tmp, path)


def header_text(categories, messages):
    lines = [
        "// Generated from messages/messages.tsv by messages/gen_messages.py; edit the table, not this file.",
        "#pragma once",
        "",
        "// Event-log categories.",
    ]
    lines += [f"inline constexpr unsigned int ZQ_CAT_{n} = {v};" for v, n, _ in categories]
    lines += ["", "// Event-log message ids."]
    lines += [f"inline constexpr unsigned int ZQ_MSG_{n} = 0x{v:08x}u;" for v, n, _ in messages]
    lines += ["", f"inline constexpr unsigned int ZQ_MESSAGE_COUNT = {len(messages)};",
              f"inline constexpr unsigned int ZQ_CATEGORY_COUNT = {len(categories)};", ""]
    return "\n".join(lines)


def data_text(blob):
    rows = [", ".join(f"0x{b:02x}" for b in blob[i:i + 16]) for i in range(0, len(blob), 16)]
    return ("// Generated from messages/messages.tsv by messages/gen_messages.py.\n"
            f"#define ZQ_MESSAGE_TABLE_SIZE {len(blob)}\n"
            "#define ZQ_MESSAGE_TABLE_BYTES \\\n    " + ", \\\n    ".join(rows) + "\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--table", required=True)
    parser.add_argument("--header")
    parser.add_argument("--data")
    args = parser.parse_args()
    categories, messages = read_table(args.table)
    if args.header:
        write_if_changed(args.header, header_text(categories, messages))
    if args.data:
        blob = build_blob([(v, t) for v, _, t in categories + messages])
        write_if_changed(args.data, data_text(blob))


if __name__ == "__main__":
    main()
