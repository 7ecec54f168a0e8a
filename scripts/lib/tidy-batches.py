#!/usr/bin/env python3
"""Runs clang-tidy over the sources of some folders, several files at a time.

Most of clang-tidy's time goes into parsing and matching the Qt headers, the
same for every file, so the files of one target (same compile flags) are
checked together: one translation unit that includes each of them. Files
whose file-local names clash in one unit are split apart until they compile.

  tidy-batches.py --root DIR --build DIR --config FILE [--jobs N] FOLDER...

Prints each finding once (file:line:col: message [check]) and exits 1 when
there is any, 2 when a file could not be checked at all.
"""
import argparse
import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile

BATCH_FILES = 12

DIAG = re.compile(r"^(/[^:]+):(\d+):(\d+): (warning|error|fatal error): (.*) \[([\w.,-]+)\]$")

# gcc's own options and what only the build needs: warnings are the
# compiler's business, sanitizers and debug info change nothing here.
DROP_EXACT = {"-fcoroutines", "-g", "-c"}
DROP_WITH_VALUE = {"-o", "-MF", "-MT", "-MQ"}
DROP_PREFIX = ("-W", "-fsanitize", "-fno-sanitize", "-MD", "-MMD")


def flags_of(entry):
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    out, skip = [], False
    for a in args[1:]:
        if skip:
            skip = False
        elif a in DROP_WITH_VALUE:
            skip = True
        elif a in DROP_EXACT or a.startswith(DROP_PREFIX) or a == entry["file"]:
            pass
        else:
            out.append(a)
    return tuple(out)


UNITY_INCLUDE = re.compile(r'^#include "(.+)"$')


def sources_of(path):
    """The sources a compile command stands for: a unity batch of the build
    (CMake's Unity/unity_N_cxx.cxx) stands for the files it includes."""
    if os.sep + "Unity" + os.sep not in path or not path.endswith(".cxx"):
        return [path]
    with open(path, encoding="utf-8") as f:
        found = [m.group(1) for m in map(UNITY_INCLUDE.match, f.read().splitlines()) if m]
    return [os.path.normpath(p) for p in found]


def batches(root, build, folders):
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        db = json.load(f)
    prefixes = tuple(os.path.join(root, d.strip("/")) + os.sep for d in folders)
    groups, seen = {}, set()
    for e in db:
        path = os.path.normpath(os.path.join(e["directory"], e["file"]))
        flags = flags_of(dict(e, file=e["file"]))
        for source in sources_of(path):
            if not source.startswith(prefixes) or source in seen:
                continue
            seen.add(source)
            groups.setdefault((e["directory"], flags), []).append(source)
    for (directory, flags), files in sorted(groups.items()):
        files.sort()
        for i in range(0, len(files), BATCH_FILES):
            yield directory, flags, files[i : i + BATCH_FILES]


def run_batch(work, index, config, header_filter, directory, flags, files):
    unit = os.path.join(work, "batch%d.cpp" % index)
    with open(unit, "w", encoding="utf-8") as f:
        f.writelines('#include "%s"\n' % p for p in files)
    # Findings are judged here, so that the include lines of the unit itself
    # (a .cpp included on purpose) are no error.
    cmd = ["clang-tidy", "--quiet", "--config-file=" + config, "--header-filter=" + header_filter]
    cmd += ["--warnings-as-errors=-*", unit, "--"]
    cmd += list(flags) + ["-w"]
    proc = subprocess.run(cmd, cwd=directory, capture_output=True, text=True)
    findings, broken, erring = set(), False, set()
    for line in proc.stdout.splitlines():
        m = DIAG.match(line)
        if not m or m.group(1) == unit:
            continue
        if m.group(6) == "clang-diagnostic-error" or m.group(4) == "fatal error":
            broken = True
            erring.add(m.group(1))
        findings.add("%s:%s:%s: %s [%s]" % (m.group(1), m.group(2), m.group(3), m.group(5), m.group(6)))
    if proc.returncode != 0 and not broken:
        # clang-tidy itself failed (a bad option, a missing file): never a pass.
        broken = True
        findings.add("clang-tidy failed on %s: %s" % (", ".join(files), proc.stderr.strip()[-2000:]))
    return findings, broken, [f for f in files if f in erring]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--build", required=True)
    ap.add_argument("--config", required=True)
    ap.add_argument("--jobs", type=int, default=os.cpu_count())
    ap.add_argument("folders", nargs="+")
    opt = ap.parse_args()
    root = os.path.realpath(opt.root)
    config = os.path.realpath(opt.config)
    header_filter = "^" + re.escape(root) + "/(" + "|".join(re.escape(d.strip("/")) for d in opt.folders) + ")/"

    findings, unchecked, checked, counter = set(), [], 0, 0
    with tempfile.TemporaryDirectory() as work, concurrent.futures.ThreadPoolExecutor(opt.jobs) as pool:
        pending = {}

        def submit(directory, flags, files):
            nonlocal counter
            counter += 1
            fut = pool.submit(run_batch, work, counter, config, header_filter, directory, flags, files)
            pending[fut] = (directory, flags, files)

        for b in batches(root, os.path.realpath(opt.build), opt.folders):
            submit(*b)
        while pending:
            done, _ = concurrent.futures.wait(pending, return_when=concurrent.futures.FIRST_COMPLETED)
            for fut in done:
                directory, flags, files = pending.pop(fut)
                got, broken, erring = fut.result()
                if broken and len(files) > 1:
                    # Files clash in one unit (a file-local name defined
                    # twice) or one does not compile: the files the errors
                    # are in go apart from the others, or else each half.
                    if erring and len(erring) < len(files):
                        first = [f for f in files if f not in erring]
                        second = erring
                    else:
                        first, second = files[: len(files) // 2], files[len(files) // 2 :]
                    submit(directory, flags, first)
                    submit(directory, flags, second)
                    continue
                findings |= got
                checked += len(files)
                if broken:
                    unchecked += files

    rel = lambda s: s[len(root) + 1 :] if s.startswith(root + "/") else s
    for line in sorted(findings):
        print(rel(line))
    print("clang-tidy: %d files checked in %d units, %d findings" % (checked, counter, len(findings)), file=sys.stderr)
    if unchecked:
        print("clang-tidy: could not compile " + " ".join(rel(f) for f in unchecked), file=sys.stderr)
        return 2
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
