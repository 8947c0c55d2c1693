"""Vector lengths that do not fit the directory, and damaged data
directories, are errors that say what is wrong: never an empty answer or
an empty database."""

import fcntl
import json
import os
import shutil
import signal
import subprocess
import sys

import pytest

import _zorvadb_python as zp


def test_reopening_with_another_vector_length_is_refused(data_dir):
    db = zp.ZorvaDB(data_dir, dimension=8)
    mid = db.store("eight dimensions", "semantic")
    db.close()
    with pytest.raises(RuntimeError) as err:
        zp.ZorvaDB(data_dir)
    assert str(err.value) == ("storage error: the data directory holds 8-dimension embeddings; "
                              "the embedding provider gives 384")
    # The refusal released the directory; the right length still opens it.
    db = zp.ZorvaDB(data_dir, dimension=8)
    assert db.get_memory(mid)["content"] == "eight dimensions"
    assert [r.id for r in db.search_text("eight", 5)] == [mid]
    db.close()


def test_a_query_vector_of_the_wrong_length_is_an_error(db):
    db.store("a memory to find", "semantic")
    with pytest.raises(RuntimeError, match="^embedding dimension mismatch: got 3, expected 384$"):
        db.search([0.5] * 3, 5)
    assert len(db.search([0.5] * 384, 5)) == 1


def test_a_store_of_the_wrong_length_is_an_error(db):
    with pytest.raises(RuntimeError, match="^embedding dimension mismatch: got 3, expected 384$"):
        db.store("short vector", "semantic", embedding=[0.1, 0.2, 0.3])


def _filled(data_dir):
    db = zp.ZorvaDB(data_dir)
    ids = [db.store(f"okapi note {i}", "semantic", tags=[f"t{i % 2}"]) for i in range(20)]
    db.close()
    return ids


@pytest.mark.parametrize("name", ["bitmap.bin", "temporal.bin", "salience.bin", "hnsw.bin", "bm25.bin"])
def test_a_lost_index_snapshot_is_rebuilt(data_dir, name):
    ids = _filled(data_dir)
    os.remove(os.path.join(data_dir, "indexes", name))
    db = zp.ZorvaDB(data_dir)
    assert {r.id for r in db.search_text("okapi", 20)} == set(ids)
    db.close()


def test_a_cut_page_file_fails_the_open(data_dir):
    _filled(data_dir)
    path = os.path.join(data_dir, "pages.db")
    size = os.path.getsize(path)
    with open(path, "r+b") as f:
        f.truncate(size * 73 // 100)
    with pytest.raises(RuntimeError, match="is shorter than its header says: 21 pages expected"):
        zp.ZorvaDB(data_dir)
    assert os.path.getsize(path) == size * 73 // 100


def test_a_missing_page_file_fails_the_open(data_dir):
    _filled(data_dir)
    os.remove(os.path.join(data_dir, "pages.db"))
    with pytest.raises(RuntimeError, match="pages.db is missing but the data directory"):
        zp.ZorvaDB(data_dir)
    assert not os.path.exists(os.path.join(data_dir, "pages.db"))


# ---- A damaged primary file: refused by name, never opened as less ---------

PRIMARY = ["pages.db", "wal.log", "graph/graph.json", "graph/edges.jsonl"]

# One session of a child process: stores `count` memories, relating each to
# the one before (the last of an earlier session first), prints what it got
# acknowledged, then closes or dies by SIGKILL with nothing under way.
_SESSION = r"""
import json, os, signal, sys, uuid
sys.path[:0] = json.loads(sys.argv[4])
import _zorvadb_python as zp
data_dir, count, end = sys.argv[1], int(sys.argv[2]), sys.argv[3]
prev = sys.argv[5] if len(sys.argv) > 5 else None
db = zp.ZorvaDB(data_dir)
memories, edges = {}, []
for i in range(count):
    content = f"record {i} {uuid.uuid4().hex} {uuid.uuid4().hex}"
    mid = db.store(content, "semantic")
    memories[mid] = content
    if prev is not None:
        db.relate(prev, mid, "supports", 0.5, None, None)
        edges.append([prev, mid])
    prev = mid
print(json.dumps({"memories": memories, "edges": edges}), flush=True)
if end == "close":
    db.close()
else:
    os.kill(os.getpid(), signal.SIGKILL)
"""


def _session(data_dir, count, end, prev=None):
    args = [sys.executable, "-c", _SESSION, data_dir, str(count), end, json.dumps(sys.path)]
    out = subprocess.run(args + ([prev] if prev else []), capture_output=True, text=True)
    assert out.returncode == (0 if end == "close" else -signal.SIGKILL), out.stderr
    return json.loads(out.stdout)


@pytest.fixture(scope="module")
def damage_fixtures(tmp_path_factory):
    """Two directories and what each acknowledged: one closed cleanly, and
    one whose second session died without a close."""
    root = tmp_path_factory.mktemp("damage")
    clean = str(root / "clean")
    acked = _session(clean, 8, "close")
    unclean = str(root / "unclean")
    shutil.copytree(clean, unclean)
    last = list(acked["memories"])[-1]
    more = _session(unclean, 8, "kill", prev=last)
    both = {"memories": {**acked["memories"], **more["memories"]},
            "edges": acked["edges"] + more["edges"]}
    return {"clean": (clean, acked), "unclean": (unclean, both)}


def _record_ends(name, data):
    """Offsets where a whole record of the file ends (0 included)."""
    if name == "pages.db":
        return range(0, len(data) + 1, 65536)
    if name == "wal.log":
        ends, pos = [0], 0
        while pos + 4 <= len(data):
            n = int.from_bytes(data[pos:pos + 4], "little")
            if n < 17:  # the zeros of the room after the log
                break
            pos += 4 + n + 4
            ends.append(pos)
        return ends
    if name == "graph/edges.jsonl":
        return [0] + [i + 1 for i, b in enumerate(data) if b == ord("\n")]
    # graph.json is one line: where a JSON object or list ends.
    return [0] + [i + 1 for i, b in enumerate(data) if b in b"}]"]


# What a crash in the middle of an append leaves behind the last whole record.
TORN_TAILS = {"wal.log": b"\x40\x00\x00\x00\x07\x00", "graph/edges.jsonl": b'{"AddEdge":{"sour'}


def _log_end(name, data):
    """Where the records of a file end: a log may go on with room (zeros
    written ahead for the records to come), which is no record."""
    if name == "wal.log":
        return _record_ends(name, data)[-1]
    if name == "graph/edges.jsonl":
        return len(data.rstrip(b"\0"))
    return len(data)


def _damage(path, name, how):
    if how == "deleted":
        os.remove(path)
        return
    with open(path, "rb") as f:
        data = f.read()
    data = data[:_log_end(name, data)]
    if how == "torn by a crash":
        # An append writes where the records end, into the room if any.
        with open(path, "r+b") as f:
            f.seek(len(data))
            f.write(TORN_TAILS[name])
        return
    keep = {"emptied": 0, "cut in half": len(data) // 2}.get(how)
    if keep is None:  # cut at a record boundary in the middle
        keep = max(e for e in _record_ends(name, data) if e <= len(data) // 2)
    with open(path, "r+b") as f:
        f.truncate(keep)


def _files(d):
    out = {}
    for base, _, names in os.walk(d):
        for n in names:
            p = os.path.join(base, n)
            with open(p, "rb") as f:
                out[os.path.relpath(p, d)] = f.read()
    return out


def _lock_is_free(d):
    with open(os.path.join(d, "LOCK"), "rb") as f:
        try:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return False
        fcntl.flock(f, fcntl.LOCK_UN)
        return True


# What each damage must lead to: "refused" (an error naming the file, every
# file as it was) or "opened" (every acknowledged memory and edge there).
# After a clean close wal.log holds no change pages.db lacks and edges.jsonl
# is empty; after a death both hold what the session acknowledged.
DAMAGE_CASES = [
    (state, name, how, "opened" if state == "clean" and name in ("wal.log", "graph/edges.jsonl")
     else "refused")
    for state in ["clean", "unclean"]
    for name in PRIMARY
    for how in ["deleted", "emptied", "cut in half", "cut at a record boundary"]
] + [
    # A crash mid-append is never taken for damage.
    (state, name, "torn by a crash", "opened")
    for state in ["clean", "unclean"]
    for name in TORN_TAILS
]


@pytest.mark.parametrize("state,name,how,expected", DAMAGE_CASES)
def test_a_damaged_primary_file_is_refused_or_loses_nothing(damage_fixtures, tmp_path, state, name,
                                                             how, expected):
    source, acked = damage_fixtures[state]
    d = str(tmp_path / "data")
    shutil.copytree(source, d)
    path = os.path.join(d, name)
    _damage(path, name, how)
    before = _files(d)
    try:
        db = zp.ZorvaDB(d)
    except RuntimeError as e:
        print(f"\n{state:8} {name:18} {how:25} refused: {e}")
        assert expected == "refused", str(e)
        assert path in str(e)
        assert "from a backup" in str(e)
        assert _files(d) == before
        assert _lock_is_free(d)
        return
    print(f"\n{state:8} {name:18} {how:25} opened with every memory and edge")
    try:
        assert expected == "opened"
        for mid, content in acked["memories"].items():
            assert db.get_memory(mid)["content"] == content
        for source_id, target in acked["edges"]:
            assert acked["memories"][target] in db.recall(f"TRAVERSE {source_id} DEPTH 1").text
    finally:
        db.close()
