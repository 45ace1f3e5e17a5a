#!/usr/bin/env python3
"""Lists every skipped QtTest function of the last CTest run, with its reason.

QtTest reports a skip as a pass, so CTest shows nothing of it. This reads the output that
CTest keeps for each test (Testing/Temporary/LastTest.log in the build folder) and prints
one line per skip. With --strict (the test command passes it under CI) it fails when a
skip's reason is not one the machine may lack: CI provides the daemons, Xvfb, the test
data, the models the test command makes, and root; a skip for any of those is a test that
did not run where it must.
"""

import re
import sys
from pathlib import Path

# Reasons a test may skip under CI: what no setup can give this machine. Every other
# reason fails the run there. Keep this list short and each entry explained.
ALLOWED = [
    # An instruction set or core count the processor does not have ("CPU lacks AVX-512F").
    r"^CPU lacks ",
    r"^needs two cores$",
    r"^this process may not use that many CPUs$",
    # A kernel without the seccomp filters a test sets on itself.
    r"^this kernel or architecture does not let a process refuse its own chmod calls$",
    # Real model weights: too large to fetch here; their code runs on tiny generated models.
    r"^The real Qwen2\.5-1\.5B-Instruct-4bit weights are not in a hub cache here",
    r"^The Parakeet v3 int8 model is not on disk",
    # Rows that belong to the other run of a test built twice (with and without a keychain).
    r"^keychain switched off for this run$",
    r"^runs as tst_\w+, with no Secret Service$",
]

TEST_LINE = re.compile(r"^\d+/\d+ Test: (\S+)$")
SKIP_LINE = re.compile(r"^SKIP\s+: (\S+?\(.*?\)) (.*)$")


def skips(log_text):
    """(ctest test, function and row, reason) for each skip, in log order."""
    test = "?"
    for line in log_text.splitlines():
        match = TEST_LINE.match(line)
        if match:
            test = match.group(1)
            continue
        match = SKIP_LINE.match(line)
        if match:
            yield test, match.group(1), match.group(2).strip()


def main(argv):
    strict = "--strict" in argv
    folders = [a for a in argv if not a.startswith("--")]
    log = Path(folders[0] if folders else "build") / "Testing" / "Temporary" / "LastTest.log"
    if not log.is_file():
        print(f"skip report: no {log}; did CTest run?", file=sys.stderr)
        return 1 if strict else 0
    found = list(skips(log.read_text(encoding="utf-8", errors="replace")))
    unexpected = [s for s in found if not any(re.search(p, s[2]) for p in ALLOWED)]
    print(f"\nSkipped tests: {len(found)}" + (f" ({len(unexpected)} not allowed under CI)" if unexpected else ""))
    for test, function, reason in found:
        mark = "NOT ALLOWED UNDER CI: " if (test, function, reason) in unexpected else ""
        print(f"  {mark}{test}: {function}: {reason}")
    if strict and unexpected:
        print("skip report: tests skipped for a reason CI provides (marked above)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
