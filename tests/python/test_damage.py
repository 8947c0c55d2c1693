"""Vector lengths that do not fit the directory, and damaged data
directories, are errors that say what is wrong: never an empty answer or
an empty database."""

import os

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
