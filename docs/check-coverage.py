#!/usr/bin/env python3
"""Fails unless the generated reference documents every function that the
library exports (the global names of its linker version script)."""
import pathlib
import re
import sys
import xml.etree.ElementTree as ET

version_script, xml_dir = map(pathlib.Path, sys.argv[1:3])
script = re.sub(r"/\*.*?\*/", "", version_script.read_text(), flags=re.S)
exported = set(re.findall(r"^\s*(\w+);", script.split("global:")[1].split("local:")[0], re.M))

documented = set()
for page in xml_dir.glob("*.xml"):
    for member in ET.parse(page).iterfind(".//memberdef[@kind='function']"):
        text = "".join(member.find("detaileddescription").itertext()).strip()
        if text:
            documented.add(member.findtext("name"))

missing = sorted(exported - documented)
if missing:
    print("FAIL: the reference does not document: " + " ".join(missing))
    sys.exit(1)
print(f"ok: the reference documents all {len(exported)} exported functions")
