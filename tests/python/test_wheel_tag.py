"""scripts/check-wheel-tag, which make wheel runs on the wheel it built: the
wheel must be tagged manylinux_2_28 or lower to install where the other
nearest-neighbour wheels install."""

import pathlib
import subprocess

import pytest

SCRIPT = pathlib.Path(__file__).parent.parent.parent / "scripts" / "check-wheel-tag"


@pytest.mark.parametrize(
    ("platform", "accepted"),
    [
        ("manylinux_2_24_x86_64", True),
        ("manylinux_2_28_x86_64", True),
        ("manylinux_2_28_aarch64", True),
        ("manylinux_2_29_x86_64", False),
        ("manylinux_2_34_x86_64", False),
        ("manylinux_2_100_x86_64", False),  # compared as numbers, not as text
        ("manylinux_3_0_x86_64", False),
        ("manylinux_2_17_x86_64.manylinux2014_x86_64", True),
        ("manylinux2014_x86_64", True),
        ("manylinux1_x86_64", True),
        ("manylinux_2_34_x86_64.manylinux_2_28_x86_64", True),  # the lowest tag counts
        ("linux_x86_64", False),  # not retagged
        ("musllinux_1_2_x86_64", False),
    ],
)
def test_the_tag_is_at_most_manylinux_2_28(platform, accepted):
    wheel = f"dist/kelpra-0.1.0-cp313-cp313-{platform}.whl"
    proc = subprocess.run([str(SCRIPT), "2_28", wheel], capture_output=True, text=True)
    assert (proc.returncode == 0) == accepted, proc.stdout + proc.stderr
    assert (proc.stdout if accepted else proc.stderr).startswith("wheel: ")
