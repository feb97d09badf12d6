#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs one declarative CLI case file against kvq.

A case file holds, in this order:
  # comments
  setup: <shell line>      run with bash in a fresh temporary folder (any number)
  run: <kvq arguments>     split like a shell would; "kvq" is the program under test
  as: nobody               optional: run the program as the unprivileged user nobody
  limit: memory <KiB>      optional: run the program with its address space limited to
                           that many KiB (as `ulimit -v` does), through prlimit
  env: NAME=value          optional: set in the program's environment (any number)
  exit: <status>
  stdout:                  the exact lines of stdout follow, up to the next section
  stderr:                  the exact lines of stderr follow
  check: <shell line>      run after the program; must exit 0 (any number)

In every line {tmp} stands for the temporary folder, {bin} for the program folder,
{stdout} and {stderr} for files (outside the temporary folder) that hold what the
program wrote there, for checks of output too long to list,
{modules} for the folder of refused fixture modules and {tools} for the test tools; in
expected lines {/} stands for the delimiter of the system's paths in the log ("/", or
what KESTRIX_LOG_DELIMITER says: "\\" for the Windows programs). In
expected lines, "*" matches any run of characters. A missing stdout or stderr section
means the stream is not checked.

usage: run_case.py CASE_FILE PROGRAM_DIR MODULES_DIR TOOLS_DIR
"""

import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile


def parse(path):
    case = {"setup": [], "check": [], "env": [], "as": None, "limit": None}
    section = None
    for raw in open(path, encoding="utf-8"):
        line = raw.rstrip("\n")
        if section in ("stdout", "stderr") and not re.match(r"^(setup|run|as|env|exit|stdout|stderr|check):", line):
            case[section].append(line)
            continue
        if not line.strip() or line.startswith("#"):
            continue
        key, _, value = line.partition(":")
        value = value.strip()
        if key in ("stdout", "stderr"):
            section = key
            case[key] = []
        elif key in ("setup", "check", "env"):
            section = None
            case[key].append(value)
        else:
            section = None
            case[key] = value
    for section in ("stdout", "stderr"):
        while case.get(section) and case[section][-1] == "":
            case[section].pop()
    return case


def matches(expected, actual):
    pattern = "".join(".*" if part == "*" else re.escape(part) for part in re.split(r"(\*)", expected))
    return re.fullmatch(pattern, actual, re.S) is not None


def uses_address_sanitizer(program):
    linked = subprocess.run(["ldd", program], capture_output=True, text=True).stdout
    return "libasan" in linked


def main(argv):
    case_path, bin_dir, modules_dir, tools_dir = argv[1:5]
    case = parse(case_path)
    failures = []
    with tempfile.TemporaryDirectory(prefix="kxcli-") as tmp, tempfile.TemporaryDirectory(prefix="kxout-") as out:
        os.chmod(tmp, 0o777)
        streams = {name: os.path.join(out, name) for name in ("stdout", "stderr")}
        subst = lambda text: (text.replace("{tmp}", tmp).replace("{bin}", bin_dir)
                              .replace("{modules}", modules_dir).replace("{tools}", tools_dir)
                              .replace("{stdout}", streams["stdout"]).replace("{stderr}", streams["stderr"]))
        for line in case["setup"]:
            subprocess.run(["bash", "-euc", subst(line)], cwd=tmp, stdin=subprocess.DEVNULL, check=True)
        args = shlex.split(subst(case["run"]))
        if args[0] == "kvq":
            args[0] = os.path.join(bin_dir, "kvq")
        if case["limit"]:
            kind, _, kib = case["limit"].partition(" ")
            if kind != "memory" or not kib.strip().isdigit():
                sys.exit("run_case.py: unknown limit: " + case["limit"])
            if uses_address_sanitizer(args[0]):
                # AddressSanitizer reserves terabytes of address space for its shadow
                # memory, so no program of such a build starts under the limit.
                print("passed (not run: the limit cannot apply under AddressSanitizer):",
                      os.path.basename(case_path))
                return 0
            args = ["prlimit", "--as=%d" % (int(kib) * 1024), "--"] + args
        if case["as"] == "nobody":
            args = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"] + args
        env = dict(os.environ)
        for assignment in case["env"]:
            name, _, value = subst(assignment).partition("=")
            env[name] = value
        result = subprocess.run(args, cwd=tmp, env=env, stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=120)
        for name, output in (("stdout", result.stdout), ("stderr", result.stderr)):
            with open(streams[name], "wb") as saved:
                saved.write(output)
        stdout = result.stdout.decode("utf-8", "surrogateescape").splitlines()
        stderr = result.stderr.decode("utf-8", "surrogateescape").splitlines()
        if str(result.returncode) != case["exit"]:
            failures.append("exit status %d, expected %s" % (result.returncode, case["exit"]))
        for name, actual in (("stdout", stdout), ("stderr", stderr)):
            delimiter = os.environ.get("KESTRIX_LOG_DELIMITER", "/")
            expected = ([subst(line).replace("{/}", delimiter) for line in case.get(name, [])]
                        if name in case else None)
            if expected is None:
                continue
            if len(expected) != len(actual) or not all(map(matches, expected, actual)):
                failures.append("%s differs:\n  expected:\n    %s\n  actual:\n    %s" % (
                    name, "\n    ".join(expected), "\n    ".join(actual)))
        for line in case["check"]:
            checked = subprocess.run(["bash", "-euc", subst(line)], cwd=tmp, stdin=subprocess.DEVNULL,
                                     capture_output=True, text=True)
            if checked.returncode != 0:
                failures.append("check failed: %s\n%s%s" % (line, checked.stdout, checked.stderr))
    for failure in failures:
        print(failure)
    if failures:
        print("FAILED:", case_path)
        return 1
    print("passed:", os.path.basename(case_path))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
