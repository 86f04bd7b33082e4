#!/usr/bin/env python3
"""Prints the build outputs a filtered ctest run needs, one a line, so that scripts/test.sh -R PATTERN
builds only the test programs it runs.

Usage: scripts/test-targets.py BUILD_DIR [CTEST ARGUMENTS...]

Exit status 0 with the outputs (paths relative to BUILD_DIR, as ninja names them) when the selection is
certain; exit status 3 when the whole build is needed instead. The answer is "everything" whenever it
cannot be known from the configured build alone:
  - a test program of the build does not exist yet (GoogleTest names are read from the programs, so a
    program never built has no test names to match);
  - a selected test is not a program of this build (a script, node, cpack) or needs a fixture;
  - no test matches (the names may be in programs that are not built yet).
GoogleTest names come from the test programs' own sources: a test program whose own objects are out of
date may gain or lose names, so it is built as well. Test programs whose libraries alone changed keep
their names and are left alone unless selected.
"""
import json
import os
import re
import subprocess
import sys

EVERYTHING = 3


def ctest_tests(build_dir, args):
    # --show-only runs GoogleTest's discovery for programs newer than their test list, as a real run does.
    out = subprocess.run(["ctest", "--test-dir", build_dir, "--show-only=json-v1", *args],
                         check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
    return json.loads(out).get("tests", [])


def linked_programs(build_dir):
    """Absolute path -> output name (relative to the build folder) of every program the build links."""
    out = subprocess.run(["ninja", "-C", build_dir, "-t", "targets", "all"],
                         check=True, stdout=subprocess.PIPE, text=True).stdout
    programs = {}
    for line in out.splitlines():
        path, _, rule = line.rpartition(": ")
        if re.match(r"C(XX)?_EXECUTABLE_LINKER__", rule):
            programs[os.path.normpath(os.path.join(build_dir, path))] = path
    return programs


def property_value(test, name):
    for prop in test.get("properties", []):
        if prop.get("name") == name:
            return prop.get("value")
    return None


def programs_of(test, programs):
    """The build outputs a test runs, or None when the test is not simply programs of this build."""
    command = test.get("command") or []
    if not command or property_value(test, "FIXTURES_REQUIRED"):
        return None
    environment = property_value(test, "ENVIRONMENT") or []
    found = set()
    for token in [*command, *environment]:
        # Programs also arrive as VAR=PATH (the environment kelmora_add_test sets through cmake -E env).
        for part in {token, token.split("=", 1)[-1]}:
            path = os.path.normpath(part) if os.path.isabs(part) else None
            if path in programs:
                found.add(programs[path])
    program = os.path.normpath(command[0])
    # kelmora_add_test starts its programs through `cmake -E env VAR=VALUE... PROGRAM`.
    through_env = os.path.basename(program).startswith("cmake") and command[1:3] == ["-E", "env"]
    if program in programs or (through_env and found):
        return found
    return None


def main():
    if len(sys.argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    build_dir = os.path.abspath(sys.argv[1])
    args = sys.argv[2:]
    programs = linked_programs(build_dir)
    every = ctest_tests(build_dir, [])
    if any(t.get("name", "").endswith("_NOT_BUILT") for t in every):
        return EVERYTHING
    selected = ctest_tests(build_dir, args)
    if not selected:
        return EVERYTHING
    needed = set()
    for test in selected:
        found = programs_of(test, programs)
        if found is None:
            return EVERYTHING
        needed |= found

    # Test programs left out whose own objects would be rebuilt: their test names may change.
    others = set()
    for test in every:
        others |= programs_of(test, programs) or set()
    others -= needed
    if others:
        dry = subprocess.run(["ninja", "-C", build_dir, "-n", *sorted(others)],
                             check=True, stdout=subprocess.PIPE, text=True).stdout
        dirty = set(re.findall(r"/CMakeFiles/([^/\s]+)\.dir/", dry))
        for output in others:
            name = os.path.basename(output)
            if name in dirty or os.path.splitext(name)[0] in dirty:
                needed.add(output)

    print("\n".join(sorted(needed)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
