#!/usr/bin/env python3
"""The platform's resource compiler on the script cases (script_cases.py), without windres: a case that
must stop stops at its script's file and line and writes no table; every other case builds. What a
built case means is compared with windres by scripts/windows-check.sh."""
import contextlib
import io
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import script_cases  # noqa: E402
from script_cases import rc_table  # noqa: E402

INCLUDE = os.path.join(HERE, "..", "..", "include")


def compile_case(case, folder, target):
    """Runs the compiler's command line on the case: (script, table path, exit code, error text)."""
    script = case.write(folder)
    out = os.path.join(folder, f"{target}.cc")
    errors = io.StringIO()
    with contextlib.redirect_stderr(errors):
        code = rc_table.main(["--include", INCLUDE, "--target", target, "-o", out, script])
    return script, out, code, errors.getvalue()


class ScriptCases(unittest.TestCase):
    def test_a_line_it_does_not_build_stops_naming_its_file_and_line(self):
        for case in script_cases.CASES:
            if case.stop is None:
                continue
            for target in case.targets:
                with self.subTest(case=case.name, target=target), tempfile.TemporaryDirectory() as folder:
                    script, out, code, errors = compile_case(case, folder, target)
                    self.assertEqual(code, 1, errors)
                    self.assertTrue(errors.startswith(f"rc_table: {script}:{case.stop}: "), errors)
                    self.assertFalse(os.path.exists(out))

    def test_every_other_case_builds(self):
        for case in script_cases.CASES:
            if case.stop is not None:
                continue
            for target in case.targets:
                with self.subTest(case=case.name, target=target), tempfile.TemporaryDirectory() as folder:
                    _, out, code, errors = compile_case(case, folder, target)
                    self.assertEqual(code, 0, errors)
                    self.assertTrue(os.path.getsize(out) > 0)

    def test_conditions_keep_the_branches_that_hold(self):
        for case in script_cases.CASES:
            if case.kept is None:
                continue
            for target in case.targets:
                with self.subTest(case=case.name, target=target), tempfile.TemporaryDirectory() as folder:
                    pp = rc_table.Preprocessor([], INCLUDE, {}, target)
                    strings = [t.text for t in pp.tokens(case.write(folder)) if t.kind == "str"]
                    self.assertEqual(strings, case.kept)


if __name__ == "__main__":
    unittest.main(verbosity=2)
