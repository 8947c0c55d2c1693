"""Calls that wait (on the engine, storage sync or an embedding provider)
release the interpreter lock: other Python threads keep running, several
threads may use one object at once, and close during a call waits for it
(the object's borrow keeps the engine in place until the call is over)."""

import threading
import time
import uuid

import pytest

import _zorvadb_python as zp


class Ticker(threading.Thread):
    """Counts while it gets the interpreter lock."""

    def __init__(self):
        super().__init__(daemon=True)
        self.count = 0
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            self.count += 1
            time.sleep(0.0005)


def ticks_during(call):
    """How often a ticker thread ticked while call() ran, and its outcome."""
    ticker = Ticker()
    ticker.start()
    while ticker.count == 0:
        time.sleep(0.001)
    before = ticker.count
    try:
        outcome = call()
    except RuntimeError as e:
        outcome = e
    after = ticker.count
    ticker.done.set()
    ticker.join()
    return after - before, outcome


def test_a_slow_embedding_provider_does_not_stop_other_threads(slow_provider):
    db, endpoint = slow_provider
    ticks, outcome = ticks_during(lambda: db.store("needs the hosted provider", "semantic"))
    # The provider's three attempts all failed, after their pauses.
    assert isinstance(outcome, RuntimeError)
    assert endpoint.connections() == 3
    assert ticks >= 20
    # The failed call left the object usable.
    mid = db.store("given vector", "semantic", embedding=[0.5] * 1536)
    assert db.get_memory(mid)["content"] == "given vector"


def test_calls_run_beside_a_waiting_one_and_close_waits_for_it(slow_provider):
    db, endpoint = slow_provider
    results = {}

    def slow():
        try:
            db.search_text("needs the hosted provider")
        except RuntimeError as e:
            results["slow"] = str(e)

    worker = threading.Thread(target=slow)
    worker.start()
    endpoint.wait_for_connection()
    # Other calls on the same object run meanwhile.
    mid = db.store("stored while another call waits", "semantic", embedding=[0.25] * 1536)
    assert db.get_memory(mid)["content"] == "stored while another call waits"
    assert worker.is_alive()
    # The waiting call holds its shared borrow: close waits for it to end
    # (its provider gives up after about four seconds) instead of taking the
    # engine away from under it.
    db.close()
    assert not worker.is_alive()
    assert "slow" in results and "database is closed" not in results["slow"]
    with pytest.raises(RuntimeError, match="^database is closed$"):
        db.get_memory(mid)


def test_close_under_steady_load_succeeds(tmp_path):
    """Threads keep calling methods that release the interpreter lock; close
    from another thread gets in, and every later call says the database is
    closed."""
    db = zp.ZorvaDB(str(tmp_path / "data"), dimension=32)
    for i in range(50):
        db.store(f"memory {i} about topic {i % 7}", "semantic")
    calls = [0] * 4
    errors = [[] for _ in range(4)]
    started = threading.Barrier(5)

    def load(t):
        started.wait()
        while True:
            try:
                db.search_text(f"topic {calls[t] % 7}", k=5)
                db.store(f"load {t} {calls[t]}", "semantic")
                calls[t] += 1
            except RuntimeError as e:
                errors[t].append(str(e))
                return

    workers = [threading.Thread(target=load, args=(t,)) for t in range(4)]
    for w in workers:
        w.start()
    started.wait()
    while min(calls) < 5:
        time.sleep(0.001)
    db.close()
    for w in workers:
        w.join()
    assert errors == [["database is closed"]] * 4
    with pytest.raises(RuntimeError, match="^database is closed$"):
        db.search_text("topic 1")
    # What the load stored before the close is on disk.
    reopened = zp.ZorvaDB(str(tmp_path / "data"), dimension=32)
    try:
        assert reopened.rebuild_indexes() == 50 + sum(calls)
    finally:
        reopened.close()


@pytest.mark.parametrize("call", ["search_multi", "rebuild_indexes", "process_turn"])
def test_a_long_engine_call_does_not_stop_other_threads(tmp_path, call):
    db = zp.ZorvaDB(str(tmp_path / "data"), dimension=64)
    try:
        for i in range(300):
            db.store(f"memory {i} about topic {i % 17} and {uuid.uuid4().hex}", "semantic")
        queries = [f"topic {i % 17} question {i}" for i in range(3000)]
        filler = " ".join(f"word{j % 997}" for j in range(2000))
        # (calls, number of engine calls): between two calls the ticker may
        # get one tick even from a call that never lets go of the lock, so
        # only several ticks per call show the lock released inside it.
        calls = {
            "search_multi": (lambda: db.search_multi(queries, k=5), 1),
            "rebuild_indexes": (lambda: [db.rebuild_indexes() for _ in range(10)], 10),
            # Long messages, so each turn lasts well beyond the ticker's period
            # (a turn of 400 words is over in about 2 ms, which left the count
            # within a few ticks of the bar; 2,000 words take about 7 ms).
            "process_turn": (lambda: [db.process_turn(q + " " + filler, "noted", turn_id=i + 1)
                                      for i, q in enumerate(queries[:40])], 40),
        }
        run, count = calls[call]
        ticks, outcome = ticks_during(run)
        assert not isinstance(outcome, RuntimeError), outcome
        assert ticks >= 3 * count
    finally:
        db.close()


def test_concurrent_calls_on_one_object_stay_correct(db):
    threads, per_thread = 8, 25
    stored = [[] for _ in range(threads)]
    turns = [[] for _ in range(threads)]
    errors = []
    start = threading.Barrier(threads)

    def work(t):
        try:
            start.wait()
            for i in range(per_thread):
                content = f"thread {t} item {i} {uuid.uuid4().hex}"
                mid = db.store(content, "semantic", tags=[f"t{t}"])
                stored[t].append((mid, content))
                assert db.get_memory(mid)["content"] == content
                hits = db.search_text(content, k=3, tags=[f"t{t}"])
                assert hits and all(h.id in {m for m, _ in stored[t]} for h in hits)
                if i % 5 == 0:
                    r = db.process_turn(f"turn of thread {t} number {i} {uuid.uuid4().hex}")
                    turns[t].append(r["episodic_id"])
                    assert r["stored_ids"] == [r["episodic_id"]]
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(f"thread {t}: {e!r}")

    workers = [threading.Thread(target=work, args=(t,)) for t in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert errors == []
    for t in range(threads):
        for mid, content in stored[t]:
            memory = db.get_memory(mid)
            assert memory["content"] == content and memory["tags"] == [f"t{t}"]
        for eid in turns[t]:
            assert db.get_memory(eid)["memory_type"] == "Episodic"
    total = threads * per_thread + sum(len(t) for t in turns)
    assert db.rebuild_indexes() == total
