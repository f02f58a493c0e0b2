"""The stubs of both extensions against the extensions and two checkers.

- stubtest compares every name, signature and default of the kelpra-stubs
  package with the built module kelpra, and every name of kelpra_index's
  stub with kelpra_index (nanobind's functions show no signature to it);
- kelpra_index's stub is nanobind.stubgen's output for the signatures the
  extension declares (scripts/index-stubs), so those cannot drift either;
- mypy and basedpyright check tests/typing/usage.py (kelpra) and
  index_usage.py (kelpra_index): they must flag exactly the lines marked
  `# error` (calls that raise at run time), `# unknown name` (a metric name
  that PyFlat takes as euclidean, which the stubs narrow away) or
  `# wrong type` (an annotation the results contradict), and accept every
  other line;
- the same files run for real: every `# error` line raises and every other
  line runs without raising, so the stubs refuse only what the modules refuse
  or take silently as another metric.
"""

import json
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).parent.parent.parent
TYPING = ROOT / "tests" / "typing"
USAGE = TYPING / "usage.py"
USAGES = [USAGE, TYPING / "index_usage.py"]
MARK = re.compile(r"#\s*(error|unknown name|wrong type)\s*$")
usages = pytest.mark.parametrize("usage", USAGES, ids=[u.name for u in USAGES])


def marked_lines(usage, mark=None):
    lines = usage.read_text().splitlines()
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


def test_stubtest_matches_kelpra_index(tmp_path):
    proc = run([sys.executable, "-m", "mypy.stubtest", "kelpra_index", "--mypy-config-file", os.devnull,
                "--allowlist", str(TYPING / "index-stubtest-allowlist.txt")], cwd=tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_kelpra_index_stub_is_the_generators_output():
    import kelpra_index
    installed = pathlib.Path(kelpra_index.__file__).parent / "_core.pyi"
    proc = run([sys.executable, str(ROOT / "scripts" / "index-stubs"), "/dev/stdout"])
    assert proc.returncode == 0, proc.stderr
    committed = (ROOT / "python" / "kelpra_index" / "_core.pyi").read_text()
    assert proc.stdout == committed, "run scripts/index-stubs to write the stub again"
    assert installed.read_text() == committed


@usages
def test_mypy_flags_exactly_the_marked_lines(tmp_path, usage):
    proc = run([sys.executable, "-m", "mypy", "--strict", "--no-error-summary",
                "--cache-dir", str(tmp_path / "cache"), "--config-file", os.devnull, str(usage)])
    flagged = {int(m.group(1)) for m in re.finditer(r"^[^:]+:(\d+): error:", proc.stdout, re.M)}
    assert flagged == marked_lines(usage), proc.stdout + proc.stderr


def test_kelpra_shard_passes_mypy_strict(tmp_path):
    package = pathlib.Path(__file__).parent.parent.parent / "python" / "kelpra_shard"
    proc = run([sys.executable, "-m", "mypy", "--strict", "--no-error-summary",
                "--cache-dir", str(tmp_path / "cache"), "--config-file", os.devnull, str(package)])
    assert proc.returncode == 0, proc.stdout + proc.stderr


@usages
def test_basedpyright_flags_exactly_the_marked_lines(usage):
    exe = shutil.which("basedpyright", path=os.path.dirname(sys.executable))
    if exe is None:
        pytest.skip("basedpyright is not installed beside this interpreter")
    proc = run([exe, "--outputjson", "--pythonpath", sys.executable,
                "--project", str(TYPING / "pyrightconfig.json"), str(usage)])
    report = json.loads(proc.stdout)
    flagged = {d["range"]["start"]["line"] + 1
               for d in report["generalDiagnostics"] if d["severity"] == "error"}
    assert flagged == marked_lines(usage), proc.stdout


@usages
def test_the_usage_file_runs_as_its_marks_say(usage):
    lines = usage.read_text().splitlines()
    failing = marked_lines(usage, "error")
    namespace = {"__name__": "usage"}
    for number, line in enumerate(lines, 1):
        if number not in failing:
            continue
        # Everything before the first failing line runs as one program.
        break
    exec(compile("\n".join(lines[: number - 1]), str(usage), "exec"), namespace)
    for number in range(number, len(lines) + 1):
        source = lines[number - 1]
        if not source.strip() or source.lstrip().startswith("#"):
            continue
        code = compile("\n" * (number - 1) + source, str(usage), "exec")
        if number in failing:
            with pytest.raises((TypeError, ValueError, OverflowError)):
                exec(code, namespace)
        else:
            exec(code, namespace)
