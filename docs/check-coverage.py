#!/usr/bin/env python3
"""Fails unless the generated reference documents every function that the
library exports (the global names of its linker version script), each with
a paragraph on its thread safety ("Thread safety: ..."). Doxygen itself
warns about undocumented arguments and return values."""
import pathlib
import re
import sys
import xml.etree.ElementTree as ET

version_script, xml_dir = map(pathlib.Path, sys.argv[1:3])
script = re.sub(r"/\*.*?\*/", "", version_script.read_text(), flags=re.S)
exported = set(re.findall(r"^\s*(\w+);", script.split("global:")[1].split("local:")[0], re.M))

documented, unsafe = set(), set()
for page in xml_dir.glob("*.xml"):
    for member in ET.parse(page).iterfind(".//memberdef[@kind='function']"):
        name = member.findtext("name")
        text = "".join(member.find("detaileddescription").itertext())
        if text.strip():
            documented.add(name)
        if not re.search(r"Thread safety[^:.]*:", text):
            unsafe.add(name)

missing = sorted(exported - documented)
silent = sorted((exported & documented) & unsafe)
if missing:
    print("FAIL: the reference does not document: " + " ".join(missing))
if silent:
    print("FAIL: no \"Thread safety:\" paragraph for: " + " ".join(silent))
if missing or silent:
    sys.exit(1)
print(f"ok: the reference documents all {len(exported)} exported functions")
