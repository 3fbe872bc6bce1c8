#!/usr/bin/python3
"""Turns the translation sources (JSON) into constant C++ tables.

    generate_tables.py --data DIR --out HEADER --namespace NS
                       [--languages FILE] [--support-chat-handle HANDLE] [--sets-only]

DIR holds keys.json (the key catalogue: the keys of the main, short and lines sets),
one file per language code in main/, short/ and lines/ (a key with "" is an empty
entry, an absent key has no entry), and the fixed tables languages.json, tray.json
and support_hours.json (left out with --sets-only, for test fixtures).

The header holds each set's entries ordered by key length with a start index per
length, so a lookup compares only keys of the asked length. Every byte outside
printable ASCII is written as a three-digit octal escape: unlike hexadecimal escapes,
which swallow every hex digit that follows, it can never run into the next character.

The token {support_chat} in a text becomes HANDLE (the build's support chat handle).

Any fault in a source (malformed JSON, invalid UTF-8, a duplicate key, a key outside
the catalogue, a value that is not text) stops the build with a line naming the file
and the key.
"""
import argparse
import json
import os
import sys

SUPPORT_CHAT_TOKEN = "{support_chat}"
LINES_LANGUAGES = ["ru", "en", "zh"]
TRAY_FIELDS = ["status_connected", "status_disconnected", "connected_tip", "disconnected_tip",
               "connect_item", "disconnect_item", "open_item", "quit_item", "title"]
SUPPORT_FIELDS = ["hours", "asleep", "write_now"]


class SourceError(Exception):
    pass


class Pairs(list):
    """A JSON object as the list of its (key, value) pairs, in file order."""


def fail(path, message):
    raise SourceError(f"{path}: {message}")


def load(path):
    """The JSON value of a source file; objects as lists of pairs, so that a key that
    occurs twice is seen."""
    with open(path, "rb") as f:
        raw = f.read()
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as e:
        fail(path, f"{key_holding_invalid_utf8(raw) or f'byte {e.start}'}: invalid UTF-8")

    def pairs(items):
        seen = set()
        for key, _ in items:
            if key in seen:
                fail(path, f"duplicate key {key!r}")
            seen.add(key)
        return Pairs(items)

    try:
        return json.loads(text, object_pairs_hook=pairs)
    except json.JSONDecodeError as e:
        fail(path, f"malformed JSON at line {e.lineno}, column {e.colno}: {e.msg}")


def key_holding_invalid_utf8(raw):
    """The first key whose key or text holds the bytes that are not UTF-8 ("key 'x'"),
    or None when the file does not read as JSON even so."""
    def walk(node):
        if isinstance(node, list):
            for item in node:
                if isinstance(item, tuple):
                    key, value = item
                    if not is_utf8(key) or (isinstance(value, str) and not is_utf8(value)):
                        return f"key {key.encode('utf-8', 'surrogateescape').decode('utf-8', 'replace')!r}"
                    item = value
                found = walk(item)
                if found:
                    return found
        return None

    try:
        return walk(json.loads(raw.decode("utf-8", "surrogateescape"), object_pairs_hook=list))
    except ValueError:
        return None


def is_utf8(text):
    try:
        text.encode("utf-8")
        return True
    except UnicodeEncodeError:
        return False


def check_text(path, where, value):
    if not isinstance(value, str):
        fail(path, f"{where}: the value is not a text")
    try:
        # An escaped lone surrogate (\ud800) reads fine but has no UTF-8 form.
        value.encode("utf-8")
    except UnicodeEncodeError:
        fail(path, f"{where}: invalid UTF-8 (a lone surrogate)")
    return value


def text_object(path, value):
    if not isinstance(value, Pairs):
        fail(path, "a JSON object is required")
    return value


def read_catalogue(data):
    path = os.path.join(data, "keys.json")
    tree = dict(text_object(path, load(path)))
    sets = {}
    for name in ("main", "short", "lines"):
        keys = tree.get(name)
        if not isinstance(keys, list) or not all(isinstance(k, str) for k in keys):
            fail(path, f"{name}: a list of keys is required")
        if len(set(keys)) != len(keys):
            fail(path, f"{name}: a key is listed twice")
        sets[name] = keys
    if set(sets["main"]) & set(sets["short"]):
        fail(path, "a key is in both the main and the short set")
    outside = [k for k in sets["lines"] if k not in sets["main"]]
    if outside:
        fail(path, f"lines keys outside the main set: {outside}")
    return sets


def read_languages(path):
    rows = load(path)
    if (not isinstance(rows, list) or isinstance(rows, Pairs)
            or not all(isinstance(r, list) and len(r) == 2 for r in rows)):
        fail(path, "a list of [code, display name] pairs is required")
    for code, name in rows:
        check_text(path, "code", code)
        check_text(path, f"{code}: display name", name)
    return rows


def read_set(data, set_name, codes, catalogue, handle):
    """{code: [(key, text)]} of one key set."""
    folder = os.path.join(data, set_name)
    tables = {}
    if not os.path.isdir(folder):
        return tables
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        code, ext = os.path.splitext(name)
        if ext != ".json":
            continue
        if code not in codes:
            fail(path, f"{code!r} is not a language code")
        entries = []
        for key, text in text_object(path, load(path)):
            check_text(path, f"key {key!r}", text)
            if key not in catalogue:
                fail(path, f"key {key!r} is not in the catalogue of the {set_name} set")
            if SUPPORT_CHAT_TOKEN in text:
                if key != "err_log_saved" or text.count(SUPPORT_CHAT_TOKEN) != 1:
                    fail(path, f"key {key!r}: {SUPPORT_CHAT_TOKEN} belongs once in err_log_saved only")
                text = text.replace(SUPPORT_CHAT_TOKEN, handle)
            elif key == "err_log_saved":
                fail(path, f"key {key!r}: {SUPPORT_CHAT_TOKEN} is missing")
            entries.append((key, text))
        tables[code] = entries
    return tables


def read_fixed(path, codes, fields):
    tree = text_object(path, load(path))
    if [code for code, _ in tree] != codes:
        fail(path, "one entry per language code, in the language table's order, is required")
    rows = []
    for code, row in tree:
        row = dict(text_object(path, row))
        if sorted(row) != sorted(fields):
            fail(path, f"{code}: the fields {fields} are required")
        rows.append([check_text(path, f"{code}.{f}", row[f]) for f in fields])
    return rows


def literal(text):
    out = []
    for byte in text.encode("utf-8"):
        if 0x20 <= byte < 0x7F and byte not in b'"\\?':
            out.append(chr(byte))
        else:
            out.append(f"\\{byte:03o}")
    return f'std::string_view{{"{"".join(out)}", {len(text.encode("utf-8"))}}}'


def key_table(lines, name, entries):
    """Emits the entries of one table by key length; returns the KeyTable expression."""
    if not entries:
        return "KeyTable{}"
    entries = sorted(entries, key=lambda e: (len(e[0]), e[0]))
    longest = max(len(k) for k, _ in entries)
    starts = [0] * (longest + 2)
    for key, _ in entries:
        starts[len(key) + 1] += 1
    for n in range(1, len(starts)):
        starts[n] += starts[n - 1]
    lines.append(f"inline constexpr Entry {name}_entries[] = {{")
    for key, text in entries:
        lines.append(f"    {{{literal(key)}, {literal(text)}}},")
    lines.append("};")
    lines.append(f"inline constexpr std::uint16_t {name}_starts[] = {{{', '.join(map(str, starts))}}};")
    return f"KeyTable{{{name}_entries, {name}_starts}}"


def key_list(lines, name, keys):
    lines.append(f"inline constexpr std::string_view {name}[] = {{")
    lines.extend(f"    {literal(k)}," for k in keys)
    lines.append("};")


def generate(args):
    data = args.data
    languages = read_languages(args.languages or os.path.join(data, "languages.json"))
    codes = [code for code, _ in languages]
    catalogue = read_catalogue(data)
    sets = {name: read_set(data, name, codes, catalogue[name], args.support_chat_handle)
            for name in ("main", "short", "lines")}
    for code in sets["lines"]:
        if code not in LINES_LANGUAGES:
            fail(os.path.join(data, "lines", code + ".json"), "lines texts exist for ru, en and zh only")

    out = [
        "// Generated by src/i18n/generate_tables.py from the translation sources; do not edit.",
        "#pragma once",
        "#include <cstdint>",
        "#include <string_view>",
        "",
        '#include "src/i18n/tables.h"',
        "",
        f"namespace {args.namespace} {{",
        "using kuvo::i18n::Entry;",
        "using kuvo::i18n::KeyTable;",
        "",
    ]
    tables = {}
    for set_name in ("main", "short", "lines"):
        row_codes = LINES_LANGUAGES if set_name == "lines" else codes
        tables[set_name] = [key_table(out, f"{set_name}_{code}", sets[set_name].get(code, []))
                            for code in row_codes]
    for set_name in ("main", "short", "lines"):
        key_list(out, f"{set_name}_keys", catalogue[set_name])
    out.append("inline constexpr kuvo::i18n::Catalogue catalogue{")
    for set_name in ("main", "short", "lines"):
        out.append(f"    {{{', '.join(tables[set_name])}}},")
    out.append("    main_keys, short_keys, lines_keys,")
    out.append("};")

    if not args.sets_only:
        out.append("inline constexpr kuvo::i18n::LanguageRow languages[] = {")
        out.extend(f"    {{{literal(c)}, {literal(n)}}}," for c, n in languages)
        out.append("};")
        for struct, file, fields in (("TrayTexts", "tray.json", TRAY_FIELDS),
                                     ("SupportHoursTexts", "support_hours.json", SUPPORT_FIELDS)):
            rows = read_fixed(os.path.join(data, file), codes, fields)
            name = os.path.splitext(file)[0]
            out.append(f"inline constexpr kuvo::i18n::{struct} {name}[] = {{")
            out.extend("    {" + ", ".join(literal(t) for t in row) + "}," for row in rows)
            out.append("};")
    out.append(f"}}  // namespace {args.namespace}")
    return "\n".join(out) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--data", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--namespace", required=True)
    parser.add_argument("--languages")
    parser.add_argument("--support-chat-handle", default="@support")
    parser.add_argument("--sets-only", action="store_true")
    args = parser.parse_args()
    try:
        header = generate(args)
    except SourceError as e:
        print(f"generate_tables: {e}", file=sys.stderr)
        return 1
    old = None
    if os.path.exists(args.out):
        with open(args.out, encoding="utf-8") as f:
            old = f.read()
    if old != header:  # an unchanged header rebuilds nothing
        os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
        with open(args.out + ".tmp", "w", encoding="utf-8") as f:
            f.write(header)
        os.replace(args.out + ".tmp", args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
