#!/usr/bin/env python3
"""Doxygen input filter: rewrites the GLib-style doc comments of a public
header into Doxygen markup on the fly, so the headers themselves stay in
the style GLib's own readers know. Every comment keeps its number of
lines, so Doxygen's warnings point at the right part of the header."""
import pathlib
import re
import sys

NAME_LINE = re.compile(r"^\s*\*\s+[A-Za-z_]\w*:\s*$")
PARAM = re.compile(r"^(\s*\*\s+)@(\w+|\.\.\.):\s*(.*)$")
RETURNS = re.compile(r"^(\s*\*\s+)Returns:\s*(.*)$")
ANNOTATIONS = re.compile(r"^((?:\([^()]*\)\s*)+):\s*")
DIRECTIONS = {"(out)": "[out]", "(inout)": "[in,out]", "(in)": "[in]"}


def split_annotations(text):
    """'(out) (nullable): where' -> (['(out)', '(nullable)'], 'where')"""
    match = ANNOTATIONS.match(text)
    if not match:
        return [], text
    return re.findall(r"\([^()]*\)", match.group(1)), text[match.end():]


def markup(text):
    text = text.replace("<", "\\<").replace(">", "\\>")
    text = re.sub(r"@(\w+)", r"@p \1", text)
    text = re.sub(r"[#%](\w+)", r"\1", text)
    return re.sub(r"(Thread safety[^:]*:)", r"<b>\1</b>", text)


def prose(text):
    """Escapes what Doxygen would read as markup and turns GLib's
    references into Doxygen's, outside double quotes only: Doxygen prints
    quoted text as it stands."""
    parts = text.split('"')
    parts[::2] = map(markup, parts[::2])
    return '"'.join(parts)


def convert_line(line):
    match = PARAM.match(line)
    if match:
        lead, name, text = match.groups()
        notes, text = split_annotations(text)
        direction = "".join(DIRECTIONS.get(n, "") for n in notes)
        notes = " ".join(n for n in notes if n not in DIRECTIONS)
        return lead + " ".join(filter(None, [f"@param{direction}", name,
                                             notes, prose(text)]))
    match = RETURNS.match(line)
    if match:
        lead, text = match.groups()
        notes, text = split_annotations(text)
        return lead + " ".join(filter(None, ["@return", *notes, prose(text)]))
    return prose(line)


def convert_comment(comment):
    """GLib's order is name, arguments, text, Returns:; the reference reads
    better as text, arguments, return value, with the text's first sentence
    as the brief. The comment keeps its number of lines."""
    lines = comment.split("\n")
    body = lines[1:-1]
    if not body or not NAME_LINE.match(body[0]):
        return comment
    body = body[1:]
    params = []
    while body and body[0].strip() != "*":
        params.append(body.pop(0))
    returns = next((i for i, line in enumerate(body) if RETURNS.match(line)),
                   len(body))
    text, tail = body[:returns], body[returns:]
    while text and text[0].strip() == "*":
        text.pop(0)
    while text and text[-1].strip() == "*":
        text.pop()
    ordered = text + [" *"] + params + [" *"] + tail
    padding = [" *"] * (len(lines) - 2 - len(ordered))
    converted = [convert_line(line) for line in ordered]
    return "\n".join([lines[0]] + padding + converted + [lines[-1]])


def move_members(comment, declaration):
    """GLib documents struct fields and enum values in the type's comment;
    Doxygen wants them at the members, so each goes into a trailing
    comment on its member's line."""
    lines = comment.split("\n")
    members = {}
    name = None
    for i, line in enumerate(lines):
        match = PARAM.match(line)
        if match:
            name = match.group(2)
            members[name] = match.group(3)
        elif name and line.strip() not in ("*", "*/"):
            members[name] += " " + line.strip().lstrip("* ")
        else:
            name = None
            continue
        lines[i] = " *"
    for name, text in members.items():
        declaration = re.sub(rf"(\b{name}\b[^\n]*)",
                             lambda m: f"{m.group(1)} /**< {prose(text)} */",
                             declaration, count=1)
    return "\n".join(lines), declaration


def convert_block(match):
    comment, declaration = match.group(1), match.group(2) or ""
    if declaration:
        comment, declaration = move_members(comment, declaration)
    return convert_comment(comment) + declaration


def convert(path, source):
    # The header's opening one-line comment describes the file.
    name = pathlib.Path(path).name
    source = re.sub(r"\A/\* (libtarven: .*?) \*/",
                    lambda m: f"/** @file {name} {m.group(1)} */", source)
    return re.sub(r"(/\*\*\n.*?\*/)(\s*typedef\s+(?:struct|enum)\b[^{;]*\{.*?\}[^;]*;)?",
                  convert_block, source, flags=re.S)


with open(sys.argv[1], encoding="utf-8") as header:
    sys.stdout.write(convert(sys.argv[1], header.read()))
