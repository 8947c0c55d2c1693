"""Shared fixtures of the Python tests.

The tests import the installed module (``pip install .``). For a developer
build, point ZORVA_PYTHON_MODULE_DIR at the folder that holds
_zorvadb_python.abi3.so to test that build instead.
"""

import os
import sys

_override = os.environ.get("ZORVA_PYTHON_MODULE_DIR")
if _override:
    sys.path.insert(0, _override)

import pytest  # noqa: E402

import _zorvadb_python as zp  # noqa: E402


@pytest.fixture
def module():
    return zp


@pytest.fixture
def db(tmp_path):
    handle = zp.ZorvaDB(str(tmp_path / "data"))
    yield handle
    handle.close()


@pytest.fixture
def data_dir(tmp_path):
    return str(tmp_path / "data")
