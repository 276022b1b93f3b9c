"""The C++ sources follow the repository's clang-format style."""

import importlib.util
import pathlib
import subprocess
import sys

import pytest

pytestmark = pytest.mark.skipif(importlib.util.find_spec("clang_format") is None,
                                reason="clang-format is not installed")

ROOT = pathlib.Path(__file__).resolve().parents[2]
SOURCE_DIRS = ["runtime", "collaborators", "velmora_train", "tests", "bench"]


def cxx_sources():
    # build trees (bench/build holds CMake's own probe sources) are not ours
    return sorted(p for d in SOURCE_DIRS for p in (ROOT / d).rglob("*")
                  if p.suffix in (".cpp", ".hpp", ".h", ".cc") and p.is_file()
                  and "build" not in p.relative_to(ROOT).parts)


def test_cxx_sources_are_formatted():
    files = cxx_sources()
    assert files, "no C++ sources found"
    tool = [sys.executable, "-c", "import clang_format, sys; sys.exit(clang_format.clang_format())"]
    result = subprocess.run([*tool, "--dry-run", "-Werror", f"--style=file:{ROOT / '.clang-format'}",
                             *map(str, files)], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr[-4000:]
