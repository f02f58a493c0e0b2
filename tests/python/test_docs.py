"""Every ```python block of README.md and docs/*.md runs, so the docs cannot
drift from the module.

The convention, for whoever writes the docs:

- Each ```python block is a program of its own: it runs in a fresh
  interpreter (this one's executable), from an empty temporary directory, and
  shares nothing with the blocks before it. Imports and data go in the block.
- A block whose first line starts with `>>> ` is a doctest session: every
  output shown under a `>>>` line must be printed exactly (ELLIPSIS and
  NORMALIZE_WHITESPACE are on; a `# doctest: +SKIP` line is not run).
- Any other block runs as a script and passes when it exits with status 0;
  what it claims is stated with `assert`, and a figure it prints is shown in
  a comment beside the print.
- A block must finish within BLOCK_TIMEOUT seconds and clean up what it
  starts (processes, clusters, files outside its directory).
- Blocks in other languages (```sh, ```text) are not run.
"""

import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
DOCS = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
BLOCK = re.compile(r"^```python\n(.*?)^```", re.M | re.S)
BLOCK_TIMEOUT = 300


def _blocks():
    for path in DOCS:
        text = path.read_text()
        for m in BLOCK.finditer(text):
            line = text.count("\n", 0, m.start()) + 1
            source = m.group(1)
            # A block that uses kelpra_shard starts a local Ray cluster.
            marks = [pytest.mark.ray_cluster] if "kelpra_shard" in source else []
            yield pytest.param(path, source, id=f"{path.relative_to(ROOT)}:{line}", marks=marks)


def test_the_docs_have_python_blocks():
    assert len(list(_blocks())) >= 5


@pytest.mark.parametrize("path, source", list(_blocks()))
def test_block_runs(path, source, tmp_path):
    if source.lstrip().startswith(">>> "):
        script = tmp_path / "session.txt"
        script.write_text(source)
        cmd = [sys.executable, "-m", "doctest", "-o", "ELLIPSIS", "-o", "NORMALIZE_WHITESPACE", str(script)]
    else:
        script = tmp_path / "block.py"
        script.write_text(source)
        cmd = [sys.executable, str(script)]
    proc = subprocess.run(cmd, cwd=tmp_path, capture_output=True, text=True, timeout=BLOCK_TIMEOUT,
                          stdin=subprocess.DEVNULL)
    assert proc.returncode == 0, f"{path.name} block failed:\n{proc.stdout}\n{proc.stderr}"
