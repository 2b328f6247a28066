#!/usr/bin/env python3
"""Prints the slowest tests of a JUnit file that ctest wrote (--output-junit)."""
import sys
import xml.etree.ElementTree as ElementTree


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: slowest_tests.py JUNIT_FILE COUNT")
    path, count = sys.argv[1], int(sys.argv[2])
    cases = ElementTree.parse(path).getroot().iter("testcase")
    timed = sorted(((float(case.get("time", 0)), case.get("name", "?"),
                     case.get("status", "")) for case in cases), reverse=True)
    print(f"slowest {min(count, len(timed))} of {len(timed)} tests ({path}):")
    for seconds, name, status in timed[:count]:
        note = "" if status in ("", "run") else f"  [{status}]"
        print(f"  {seconds:8.2f} s  {name}{note}")


if __name__ == "__main__":
    main()
