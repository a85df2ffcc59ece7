#!/usr/bin/env python3
"""Generates src/text/unicode_tables.inc from the Unicode Character Database.

The quoted text form escapes characters that are not printable or that are
grapheme-extending. This script turns UnicodeData.txt and
DerivedCoreProperties.txt into two sorted tables of inclusive code point
ranges, which src/text/unicode_properties.cpp searches.

Printable: every assigned code point except the general categories Cc, Cf, Zl,
Zp, Zs (U+0020 SPACE excepted), Co and Cs. Unassigned code points (Cn, the
noncharacters included) are not printable.

Usage:
  gen_unicode_tables.py [--ucd-dir DIR] [--output FILE]

The output is deterministic, so rerunning with the same database leaves the
checked-in file unchanged. The build itself never runs this script; the CMake
target `regen-unicode-tables` does, on request.
"""

import argparse
import os
import re
import sys

NOT_PRINTABLE_CATEGORIES = {"Cc", "Cf", "Zl", "Zp", "Zs", "Co", "Cs"}
MAX_CODE_POINT = 0x10FFFF
RANGES_PER_LINE = 4


def read_general_categories(path):
    """Returns {code point: general category} for every assigned code point."""
    categories = {}
    range_start = None
    with open(path, encoding="utf-8") as lines:
        for line in lines:
            line = line.strip()
            if not line:
                continue
            fields = line.split(";")
            code_point = int(fields[0], 16)
            name = fields[1]
            category = fields[2]
            # Large blocks (ideographs, Hangul, surrogates, private use) appear
            # as a pair of lines naming the first and the last code point.
            if name.endswith(", First>"):
                range_start = (code_point, category)
                continue
            if name.endswith(", Last>"):
                if range_start is None or range_start[1] != category:
                    sys.exit(f"{path}: unmatched range end at {code_point:04X}")
                for c in range(range_start[0], code_point + 1):
                    categories[c] = category
                range_start = None
                continue
            categories[code_point] = category
    if range_start is not None:
        sys.exit(f"{path}: range starting at {range_start[0]:04X} has no end")
    return categories


def read_property(path, property_name):
    """Returns the set of code points that have `property_name`, and the
    database version named in the file's first line."""
    version_match = None
    members = set()
    with open(path, encoding="utf-8") as lines:
        for line in lines:
            if version_match is None:
                version_match = re.match(r"# DerivedCoreProperties-(\d+\.\d+\.\d+)\.txt", line)
                if version_match is None:
                    sys.exit(f"{path}: first line does not name the Unicode version")
            data = line.split("#", 1)[0].strip()
            if not data:
                continue
            code_points, name = (field.strip() for field in data.split(";"))
            if name != property_name:
                continue
            first, _, last = code_points.partition("..")
            members.update(range(int(first, 16), int(last or first, 16) + 1))
    if not members:
        sys.exit(f"{path}: no code point has {property_name}")
    return members, version_match.group(1)


def to_ranges(members):
    """Sorted inclusive (first, last) ranges covering exactly `members`."""
    ranges = []
    for c in sorted(members):
        if ranges and ranges[-1][1] == c - 1:
            ranges[-1][1] = c
        else:
            ranges.append([c, c])
    return ranges


def format_table(name, description, ranges):
    lines = [f"// {description}", f"// {len(ranges)} ranges.",
             f"inline constexpr CodePointRange {name}[] = {{"]
    for i in range(0, len(ranges), RANGES_PER_LINE):
        row = ranges[i:i + RANGES_PER_LINE]
        lines.append("    " + " ".join(f"{{0x{first:06X}, 0x{last:06X}}}," for first, last in row))
    lines.append("};")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ucd-dir", default="/usr/share/unicode",
                        help="directory holding UnicodeData.txt and DerivedCoreProperties.txt")
    parser.add_argument("--output", default=os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "src", "text", "unicode_tables.inc"))
    args = parser.parse_args()

    categories = read_general_categories(os.path.join(args.ucd_dir, "UnicodeData.txt"))
    grapheme_extend, version = read_property(
        os.path.join(args.ucd_dir, "DerivedCoreProperties.txt"), "Grapheme_Extend")

    printable = {
        c for c, category in categories.items()
        if category not in NOT_PRINTABLE_CATEGORIES or c == 0x20
    }
    if max(printable) > MAX_CODE_POINT or max(grapheme_extend) > MAX_CODE_POINT:
        sys.exit("code point above U+10FFFF in the database")

    text = "\n".join([
        f"// Generated from the Unicode Character Database {version} by tools/gen_unicode_tables.py;",
        "// do not edit. Regenerate with `cmake --build <build-dir> --target regen-unicode-tables`",
        "// or `python3 tools/gen_unicode_tables.py --ucd-dir /usr/share/unicode`.",
        "//",
        "// Included by unicode_properties.cpp, which defines CodePointRange {first, last}.",
        "",
        f"inline constexpr const char* kUnicodeVersion = \"{version}\";",
        "",
        format_table(
            "kPrintableRanges",
            "Assigned code points outside Cc, Cf, Zl, Zp, Zs (but U+0020), Co and Cs.",
            to_ranges(printable)),
        "",
        format_table("kGraphemeExtendRanges", "Grapheme_Extend=Yes.",
                     to_ranges(grapheme_extend)),
        "",
    ])
    with open(args.output, "w", encoding="utf-8", newline="\n") as out:
        out.write(text)


if __name__ == "__main__":
    main()
