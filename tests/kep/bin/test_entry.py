import subprocess

from conftest import binary


def test_version_prints_the_hub_version():
    for flag in ("--version", "-v"):
        out = subprocess.run([binary("nvhub"), flag], capture_output=True, text=True, timeout=10)
        assert out.returncode == 0
        assert out.stdout == "nvhub 0.12.6\n"
