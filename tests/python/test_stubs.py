"""The type stubs: installed with the module, true to it, read by mypy."""

import os
import site
import subprocess
import sys
import textwrap

import pytest

import _zorvadb_python as zp

MODULE_DIR = os.path.dirname(os.path.abspath(zp.__file__))
SOURCE_STUB_DIR = os.path.join(os.path.dirname(__file__), "..", "..", "src", "zorvadb", "python")
INSTALLED = os.path.realpath(MODULE_DIR) in {
    os.path.realpath(d) for d in site.getsitepackages() + [site.getusersitepackages()]
}

pytest.importorskip("mypy", reason="mypy is not installed (scripts/install-deps.sh installs it)")


def _mypy(args, cwd):
    """Runs a mypy tool on the module under test, as a user's mypy would find it."""
    env = dict(os.environ)
    env.pop("MYPYPATH", None)
    if not INSTALLED:
        # A developer build named by ZORVA_PYTHON_MODULE_DIR: mypy reads
        # stubs outside site-packages only through MYPYPATH.
        beside = os.path.exists(os.path.join(MODULE_DIR, "_zorvadb_python.pyi"))
        env["MYPYPATH"] = MODULE_DIR if beside else os.path.abspath(SOURCE_STUB_DIR)
        env["PYTHONPATH"] = os.pathsep.join(p for p in [MODULE_DIR, env.get("PYTHONPATH")] if p)
    return subprocess.run([sys.executable, "-m", *args], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=240)


def test_stubs_are_installed_beside_the_module_and_as_a_stub_package():
    if not INSTALLED:
        pytest.skip("the module under test is not installed in site-packages")
    beside = os.path.join(MODULE_DIR, "_zorvadb_python.pyi")
    package = os.path.join(MODULE_DIR, "_zorvadb_python-stubs", "__init__.pyi")
    with open(beside) as a, open(package) as b:
        assert a.read() == b.read()


def test_stubtest_finds_no_difference(tmp_path):
    # Every class, method, parameter name, default and kind of the stubs
    # against the module's own text signatures; a method or argument missing
    # from either side fails.
    r = _mypy(["mypy.stubtest", "_zorvadb_python"], tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "Success: no issues found in 1 module" in r.stdout


# Lines a user writes; those marked "# error" must be rejected by mypy, the
# others accepted. stubtest passes even when mypy cannot find the stubs at
# all, so this is also the proof that they are found.
USAGE = """\
    import array
    from _zorvadb_python import CognitionStream, PainRegistry, RecallResult, SearchResult, ZorvaDB
    db = ZorvaDB("d", embedding_provider="hash", dimension=8)
    mid: str = db.store("a", "semantic", embedding=array.array("f", [0.0] * 8), tags=("x",))
    hits: list[SearchResult] = db.search([0.1] * 8, 3)
    score: float = hits[0].score
    text: str = db.recall("RECALL").text
    content = db.get_memory(mid)["content"]
    db.relate(mid, mid, "supports", 0.5, None, None)
    alerts = CognitionStream(buffer_size=10).check_alerts([(mid, "fact")])
    kind: str = alerts[0].alert_type
    warning: str = PainRegistry().check_triggers(["x"])
    n: int = db.store("a", "semantic")  # error
    db.search_text("q", k="ten")  # error
    db.store("a")  # error
    db.forget(memory="x")  # error
    RecallResult().text = "x"  # error
    db.close()
"""


def test_mypy_reads_the_stubs(tmp_path):
    code = textwrap.dedent(USAGE)
    (tmp_path / "usage.py").write_text(code)
    r = _mypy(["mypy", "--no-incremental",
               "--hide-error-context", "--no-error-summary", "usage.py"], tmp_path)
    wanted = {i + 1 for i, line in enumerate(code.splitlines()) if line.endswith("# error")}
    found = {int(line.split(":")[1]) for line in r.stdout.splitlines()
             if line.startswith("usage.py:") and ": error:" in line}
    assert found == wanted, r.stdout + r.stderr


# A vector as users pass one, checked as Python 3.11 sees the stubs (numpy
# declares __buffer__ only from 3.12 on, so a stub asking for a buffer
# rejects its arrays there); "# error" lines must be rejected.
NUMPY_USAGE = """\
    import array
    import numpy as np
    from _zorvadb_python import ZorvaDB
    db = ZorvaDB("d", dimension=8)
    db.search(np.zeros(8, dtype=np.float32), 3)
    db.store("a", "semantic", embedding=np.ones(8))
    db.search_text("a")
    db.search(array.array("d", [0.0] * 8), 3)
    db.search(memoryview(array.array("f", [0.0] * 8)), 3)
    db.search((0.5, 1, 0.25), 3)
    db.search("abcdefgh", 3)  # error
    db.search(["a"] * 8, 3)  # error
    db.store("a", "semantic", embedding=0.5)  # error
"""


def test_mypy_takes_numpy_arrays_and_sequences_of_numbers_on_python_3_11(tmp_path):
    pytest.importorskip("numpy", reason="numpy is not installed (scripts/install-deps.sh installs it)")
    code = textwrap.dedent(NUMPY_USAGE)
    (tmp_path / "vectors.py").write_text(code)
    r = _mypy(["mypy", "--no-incremental", "--python-version", "3.11",
               "--hide-error-context", "--no-error-summary", "vectors.py"], tmp_path)
    wanted = {i + 1 for i, line in enumerate(code.splitlines()) if line.endswith("# error")}
    found = {int(line.split(":")[1]) for line in r.stdout.splitlines()
             if line.startswith("vectors.py:") and ": error:" in line}
    assert found == wanted, r.stdout + r.stderr
