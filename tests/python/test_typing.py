"""The kelpra-stubs package against the extension and against two checkers.

- stubtest compares every name, signature and default of the stubs with the
  built module;
- mypy and basedpyright check tests/typing/usage.py: they must flag exactly
  the lines marked `# error` (calls that raise at run time), `# unknown name`
  (a metric name that PyFlat takes as euclidean, which the stubs narrow away)
  or `# wrong type` (an annotation the results contradict), and accept every
  other line;
- the same file runs for real: every `# error` line raises and every other
  line runs without raising, so the stubs refuse only what the module refuses
  or takes silently as another metric.
"""

import json
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

USAGE = pathlib.Path(__file__).parent.parent / "typing" / "usage.py"
MARK = re.compile(r"#\s*(error|unknown name|wrong type)\s*$")


def marked_lines(mark=None):
    lines = USAGE.read_text().splitlines()
    return {i for i, line in enumerate(lines, 1)
            if (m := MARK.search(line)) and (mark is None or m.group(1) == mark)}


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=600, **kw)


# The one difference the stubs make on purpose: PyHNSW's metric defaults to
# None at run time, where None always raises, and is required in the stubs.
INTENDED_DIFFERENCES = {
    'kelpra.PyHNSW.__new__ is inconsistent, runtime parameter "metric" has a default value'
    " but stub parameter does not",
}


def test_stubtest_matches_the_module(tmp_path):
    proc = run([sys.executable, "-m", "mypy.stubtest", "kelpra", "--concise",
                "--mypy-config-file", os.devnull], cwd=tmp_path)
    assert set(proc.stdout.splitlines()) == INTENDED_DIFFERENCES, proc.stdout + proc.stderr


def test_mypy_flags_exactly_the_marked_lines(tmp_path):
    proc = run([sys.executable, "-m", "mypy", "--strict", "--no-error-summary",
                "--cache-dir", str(tmp_path / "cache"), "--config-file", os.devnull, str(USAGE)])
    flagged = {int(m.group(1)) for m in re.finditer(r"^[^:]+:(\d+): error:", proc.stdout, re.M)}
    assert flagged == marked_lines(), proc.stdout + proc.stderr


def test_kelpra_shard_passes_mypy_strict(tmp_path):
    package = pathlib.Path(__file__).parent.parent.parent / "python" / "kelpra_shard"
    proc = run([sys.executable, "-m", "mypy", "--strict", "--no-error-summary",
                "--cache-dir", str(tmp_path / "cache"), "--config-file", os.devnull, str(package)])
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_basedpyright_flags_exactly_the_marked_lines():
    exe = shutil.which("basedpyright", path=os.path.dirname(sys.executable))
    if exe is None:
        pytest.skip("basedpyright is not installed beside this interpreter")
    proc = run([exe, "--outputjson", "--pythonpath", sys.executable,
                "--project", str(USAGE.parent / "pyrightconfig.json"), str(USAGE)])
    report = json.loads(proc.stdout)
    flagged = {d["range"]["start"]["line"] + 1
               for d in report["generalDiagnostics"] if d["severity"] == "error"}
    assert flagged == marked_lines(), proc.stdout


def test_the_usage_file_runs_as_its_marks_say():
    lines = USAGE.read_text().splitlines()
    failing = marked_lines("error")
    namespace = {"__name__": "usage"}
    for number, line in enumerate(lines, 1):
        if number not in failing:
            continue
        # Everything before the first failing line runs as one program.
        break
    exec(compile("\n".join(lines[: number - 1]), str(USAGE), "exec"), namespace)
    for number in range(number, len(lines) + 1):
        source = lines[number - 1]
        if not source.strip() or source.lstrip().startswith("#"):
            continue
        code = compile("\n" * (number - 1) + source, str(USAGE), "exec")
        if number in failing:
            with pytest.raises((TypeError, ValueError, OverflowError)):
                exec(code, namespace)
        else:
            exec(code, namespace)
