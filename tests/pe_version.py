#!/usr/bin/python3
"""Prints what a Windows exe says it is, one NAME=VALUE line each, sorted: the fixed version
numbers and every string of the VERSIONINFO resource (as Explorer's Properties, Details shows
them), and the version of the application manifest's assemblyIdentity. Read with Debian's
python3-pefile, not with Windows' own calls, so that it runs on Linux.

Usage: pe_version.py EXE
"""
import re
import sys

import pefile


def main(path):
    pe = pefile.PE(path)
    lines = []
    if hasattr(pe, "VS_FIXEDFILEINFO"):
        fixed = pe.VS_FIXEDFILEINFO[0]

        def dotted(ms, ls):
            return "%d.%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)

        lines.append("fixed.FileVersion=" + dotted(fixed.FileVersionMS, fixed.FileVersionLS))
        lines.append("fixed.ProductVersion=" +
                     dotted(fixed.ProductVersionMS, fixed.ProductVersionLS))
    for info in getattr(pe, "FileInfo", [[]])[0]:
        if info.Key == b"StringFileInfo":
            for table in info.StringTable:
                for name, value in table.entries.items():
                    lines.append("%s.%s=%s" % (table.LangID.decode(), name.decode(),
                                                value.decode()))
        elif info.Key == b"VarFileInfo":
            for var in info.Var:
                for name, value in var.entry.items():
                    lines.append("%s=%s" % (name.decode(), value))
    resources = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    for kind in resources.entries if resources else []:
        if kind.id != pefile.RESOURCE_TYPE["RT_MANIFEST"]:
            continue
        for name in kind.directory.entries:
            for lang in name.directory.entries:
                data = pe.get_data(lang.data.struct.OffsetToData, lang.data.struct.Size)
                found = re.search(rb"<assemblyIdentity[^>]*\sversion=\"([^\"]*)\"", data)
                lines.append("manifest.version=" + (found.group(1).decode() if found else ""))
    print("\n".join(sorted(lines)))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: pe_version.py EXE")
    main(sys.argv[1])
