"""A full disk costs no acknowledged write: on a small tmpfs filled by
stores, the store that does not fit fails with the disk-full error naming
its file, the directory opens and reads everything on the full disk, and
once space is freed it takes writes again and keeps them across a reopen.

Needs root to mount the tmpfs (CI runs as root); skipped otherwise.
"""
import os
import shutil
import subprocess
import uuid

import pytest

import _zorvadb_python as zp

SIZE = "4m"
ROOM_LEFT = 256 * 1024  # what the filler leaves for the stores to fill


@pytest.fixture
def small_fs(tmp_path):
    mnt = tmp_path / "mnt"
    mnt.mkdir()
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    if shutil.which("mount") is None:
        pytest.skip("no mount command")
    p = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={SIZE}", "tmpfs", str(mnt)],
                       capture_output=True, text=True)
    if p.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {p.stderr.strip() or p.returncode}")
    try:
        yield str(mnt)
    finally:
        # Lazy: a handle a failed test left open must not keep the mount.
        subprocess.run(["umount", "-l", str(mnt)], capture_output=True)


def _free(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize


class Acked:
    """What the database acknowledged (memories and edges), and the
    contents of stores that raised, which must not be there."""

    def __init__(self):
        self.memories = {}
        self.edges = []
        self.refused = []

    def check(self, db):
        for mid, content in self.memories.items():
            assert db.get_memory(mid)["content"] == content, mid
            assert mid in [r.id for r in db.search_text(content, 5)], mid
        for tag in ("filled", "roomy"):
            text = db.recall(f"RECALL memories WHERE tag = {tag} LIMIT 10000").text
            for mid, content in self.memories.items():
                if content.endswith(tag):
                    assert content in text, mid
        for a, b in self.edges:
            assert self.memories[b] in db.recall(f"TRAVERSE {a} DEPTH 1").text, (a, b)
        for content in self.refused:
            for r in db.search_text(content, 5):
                assert db.get_memory(r.id)["content"] != content, "a store that raised is there"


def _store(db, acked, i):
    """Stores memory i, related to the one before; raises what the store
    or the relate raised, having noted only what was acknowledged."""
    tag = ("filled", "roomy")[i % 2]
    content = f"full disk note {i} {uuid.uuid4().hex} {tag}"
    try:
        mid = db.store(content, "semantic", tags=[tag])
    except RuntimeError:
        acked.refused.append(content)
        raise
    acked.memories[mid] = content
    if len(acked.memories) > 1:
        prev = list(acked.memories)[-2]
        db.relate(prev, mid, "supports", 0.5, None, None)
        acked.edges.append((prev, mid))
    return mid


def _assert_disk_full(err, data_dir):
    msg = str(err)
    assert "No space left on device" in msg or "os error 28" in msg, msg
    assert data_dir in msg, msg  # names the file it could not write


def _fill(mnt):
    """A database filled until a store fails: returns (data dir, filler
    path, what was acknowledged, the error). The handle is closed; the
    close may raise on the full disk, and the test says what it expects."""
    data_dir = os.path.join(mnt, "data")
    acked = Acked()
    db = zp.ZorvaDB(data_dir)
    for i in range(5):
        _store(db, acked, i)
    filler = os.path.join(mnt, "filler")
    with open(filler, "wb") as f:
        chunk = b"\0" * 65536
        while _free(mnt) > ROOM_LEFT:
            f.write(chunk)
            f.flush()
    error = None
    for i in range(5, 20000):
        try:
            _store(db, acked, i)
        except RuntimeError as e:
            error = e
            break
    assert error is not None, "the file system never filled up"
    # The handle that hit the full disk still reads all it acknowledged.
    acked.check(db)
    try:
        db.close()
    except RuntimeError as e:
        _assert_disk_full(e, data_dir)
    return data_dir, filler, acked, error


def test_a_store_on_a_full_disk_fails_with_the_error_naming_the_file(small_fs):
    data_dir, _, acked, error = _fill(small_fs)
    _assert_disk_full(error, data_dir)
    assert len(acked.memories) > 5


def test_a_full_disk_opens_reads_everything_and_takes_writes_once_freed(small_fs):
    data_dir, filler, acked, _ = _fill(small_fs)
    # Space still full: the open and every read work.
    db = zp.ZorvaDB(data_dir)
    acked.check(db)
    # A write either fits or fails with the disk-full error; it never
    # costs what is there.
    try:
        _store(db, acked, 100000)
    except RuntimeError as e:
        _assert_disk_full(e, data_dir)
    acked.check(db)
    try:
        db.close()
    except RuntimeError as e:
        _assert_disk_full(e, data_dir)
    os.remove(filler)
    db = zp.ZorvaDB(data_dir)
    acked.check(db)
    for i in range(200000, 200020):
        _store(db, acked, i)
    db.close()
    db = zp.ZorvaDB(data_dir)
    acked.check(db)
    db.close()


def test_a_close_on_a_full_disk_leaves_a_directory_that_opens_whole_with_space(small_fs):
    data_dir, filler, acked, _ = _fill(small_fs)
    os.remove(filler)
    db = zp.ZorvaDB(data_dir)
    acked.check(db)
    for i in range(300000, 300020):
        _store(db, acked, i)
    db.close()
    db = zp.ZorvaDB(data_dir)
    acked.check(db)
    db.close()
