#!/usr/bin/env python3
"""Lists a test program's cases as CTest tests (run by CTest before it runs any test).

Each case is a test of its own, as gtest_discover_tests makes them; with --group-light, the cases that
scripts/test-costs.txt knows as light (under --light seconds) run together as one test of the program
instead: starting a sanitized test program costs more than most of its cases, and a whole-suite run
pays it once per program instead of once per case. Cases the record does not know run alone.
"""
import argparse
import subprocess
import sys


def bracket(text):
    return "[==[" + text + "]==]"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--name", required=True)
    ap.add_argument("--timeout", required=True)
    ap.add_argument("--costs", required=True)
    ap.add_argument("--light", type=float, default=2.0)
    ap.add_argument("--group-light", action="store_true")
    ap.add_argument("--out", required=True)
    a = ap.parse_args()

    listed = subprocess.run([a.exe, "--gtest_list_tests"], capture_output=True, text=True)
    if listed.returncode != 0:
        sys.stderr.write(f"{a.exe} --gtest_list_tests failed ({listed.returncode}):\n{listed.stdout}{listed.stderr}")
        return 1
    cases, suite = [], None
    for line in listed.stdout.splitlines():
        if not line.strip() or line.startswith("Running main()"):
            continue
        if not line.startswith(" "):
            suite = line.split()[0]
        elif suite:
            cases.append(suite + line.split()[0])

    costs = {}
    try:
        with open(a.costs) as f:
            for line in f:
                p = line.split()
                if len(p) == 3:
                    costs[p[0]] = float(p[2])
    except OSError:
        pass

    light = [c for c in cases if a.group_light and c in costs and costs[c] < a.light]
    single = [c for c in cases if c not in set(light)]
    props = f"PROPERTIES TIMEOUT {a.timeout} SKIP_REGULAR_EXPRESSION {bracket(chr(92) + '[  SKIPPED ' + chr(92) + ']')}"
    # A group is never marked skipped for one skipped case: the others' failures must show.
    group_props = f"PROPERTIES TIMEOUT {a.timeout}"
    out = []
    for c in single:
        out.append(f"add_test({bracket(c)} {bracket(a.exe)} {bracket('--gtest_filter=' + c)} "
                   f"{bracket('--gtest_also_run_disabled_tests')})")
        out.append(f"set_tests_properties({bracket(c)} {props})")
    if len(light) == 1:
        light, single = [], single + light
        c = single[-1]
        out.append(f"add_test({bracket(c)} {bracket(a.exe)} {bracket('--gtest_filter=' + c)} "
                   f"{bracket('--gtest_also_run_disabled_tests')})")
        out.append(f"set_tests_properties({bracket(c)} {props})")
    if light:
        group = f"{a.name}.LightCases"
        out.append(f"add_test({bracket(group)} {bracket(a.exe)} {bracket('--gtest_filter=' + ':'.join(light))})")
        cost = sum(costs[c] for c in light)
        out.append(f"set_tests_properties({bracket(group)} {group_props} COST {cost:.1f})")
    with open(a.out, "w") as f:
        f.write("\n".join(out) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
