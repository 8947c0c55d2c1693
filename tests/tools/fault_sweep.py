#!/usr/bin/env python3
"""Fault sweep over the Python module: a failed file call never costs an
acknowledged write, and a call that raised did not take effect.

  fault_sweep.py sweep [options]          every point (or a sample), prints a
                                          JSON report; exit 1 on any loss or
                                          "error => not done" violation
  fault_sweep.py count [--end close|kill] the file calls one clean workload
                                          makes, by kind
  fault_sweep.py workload DIR ACKS END    (child, run under the shim)
  fault_sweep.py check DIR ACKS           (child, run without the shim)

The full sweep, by hand, from the repository root (3,532 points: about 22
minutes with --jobs 4 on a busy 8-core machine; --jobs as many cores as
are free):

  python3 -m pip install --no-deps --target /tmp/zorva-mod .
  PYTHONPATH=/tmp/zorva-mod python3 tests/tools/fault_sweep.py sweep --jobs 8

Options of sweep: --kinds write,fsync,rename,open,ftruncate --errnos
EIO,ENOSPC --modes once,sticky --ends close,kill (the comma lists to cover;
all by default), --sample K (K points drawn evenly over each kind, errno,
mode and end; 0 = all), --seed S (which points a sample takes),
--jobs J, --keep DIR (keeps the data directory of every point that found
something there), --out FILE (the report as JSON).

A point is (kind, N, errno, mode, end): tests/tools/fault_shim.c, preloaded
into a workload process, fails the Nth call of that kind on a path under
the point's data directory with that errno, only that once or from N on.
The workload opens a fresh directory and makes stores (some with their own
embedding, some tagged), relates, forgets and conversation turns, closes,
reopens and does more of the same twice; it ends with a close or with a
SIGKILL of itself (end). Every call is written to a side file outside the
data directory, flushed before the call starts and after it returns, with
its result: acknowledged, or the error it raised. A failed open is retried
once; when that fails too the workload stops. A call that raises does not
stop it.

A failed fsync drops nothing by itself, while on Linux it drops the
file's unsynced pages, which the next crash then loses even when a later
fsync succeeds. So at fsync points the shim also logs every change to a
file and every sync of it, and before the check the driver takes away each
file's changes between its last good sync and a failed one, as that crash
would (drop_lost_writes; the report's "dropped" counts the bytes). A
directory's failed sync is not modelled so: the entries it covers stay.

Then a fresh process without the shim opens the directory and checks what
the side file says:
  losses (the sweep's goal is 0)
    - every acknowledged memory (stores and turns' episodic memories, less
      acknowledged forgets) is readable by get_memory with its content,
      found by search with its own vector when it was stored with one, else
      by search_text with its content, and listed by a recall of all
      memories and by one of its tag;
    - every acknowledged edge between two such memories is traversable
      (recall "TRAVERSE id DEPTH 1" shows the target), also where a forget
      of one of them raised and left it there;
    - every acknowledged forget is gone from get_memory, the search and
      the recalls;
    - no memory a search or a recall lists is unreadable;
    - the directory opens at all (a directory that does not open loses
      every acknowledged memory: each is counted);
    - the workload itself did not die (a crash or an abort).
  "error => not done" violations, counted apart: a store or turn that
  raised left its memory; a relate that raised left its edge; a forget
  that raised left the memory gone, or there but not whole (not readable
  or not found), or no longer forgettable (the checker forgets it at the
  end); the directory a failed first open left does not open.

The count of calls of each kind comes from one clean run of the workload
(the count command) and sets each kind's range of N; the workload's threads
make the order vary a little between runs, so a point is "the Nth call",
not one fixed place in the code. Each point's report names the file whose
call failed first (from the shim's log).
"""
import argparse
import json
import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import traceback
from collections import Counter
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
SHIM_SOURCE = os.path.join(HERE, "fault_shim.c")
KINDS = ["write", "fsync", "rename", "open", "ftruncate"]
ERRNOS = ["EIO", "ENOSPC"]
MODES = ["once", "sticky"]
ENDS = ["close", "kill"]
DIM = 384  # the default hash embedder's vector length
CHILD_TIMEOUT = 120


# ---- the workload (child, under the shim) --------------------------------

def word(n):
    """A word of letters only, unique to n, that no other content holds."""
    letters = []
    n = n * 7919 + 104729
    for _ in range(7):
        letters.append(chr(ord("a") + n % 26))
        n //= 26
    return "zq" + "".join(letters)


def vector(seed):
    rng = random.Random(seed)
    v = [rng.gauss(0.0, 1.0) for _ in range(DIM)]
    norm = sum(x * x for x in v) ** 0.5
    return [x / norm for x in v]


TAGS = ["alpha", "beta", "gamma"]
TYPES = ["semantic", "episodic", "procedural"]


def workload(d, acks_path, end):
    import _zorvadb_python as zp

    acks = open(acks_path, "a")
    serial = [0]

    def note(rec):
        acks.write(json.dumps(rec) + "\n")
        acks.flush()

    def call(op, args, fn):
        """Runs one call, noting it before it starts and its outcome after."""
        serial[0] += 1
        rec = {"op": op, "n": serial[0], **args}
        note({"begin": serial[0]})
        try:
            result = fn()
        except Exception as e:  # noqa: BLE001 - every error is recorded
            rec.update(ok=False, error=f"{type(e).__name__}: {e}"[:300])
            note(rec)
            return None, False
        rec["ok"] = True
        if op == "store":
            rec["id"] = result
        elif op == "turn":
            rec["id"] = result.get("episodic_id") if isinstance(result, dict) else None
        note(rec)
        return result, True

    rng = random.Random(4242)
    live = []      # ids acknowledged and not forgotten (as far as the workload knows)
    pairs = set()  # every relate attempted, so none repeats
    n = [0]

    def open_db():
        db, ok = call("open", {}, lambda: zp.ZorvaDB(d))
        if not ok:
            db, ok = call("open", {"retry": True}, lambda: zp.ZorvaDB(d))
        return db if ok else None

    def store(db):
        n[0] += 1
        k = n[0]
        content = f"fault sweep note {word(k)} number {k} about {rng.choice(TAGS)} things"
        args = {"content": content, "word": word(k), "type": TYPES[k % 3]}
        kw = {}
        if k % 3 == 0:
            args["vec"] = k
            kw["embedding"] = vector(k)
        if k % 2 == 0:
            args["tags"] = [TAGS[k % 3]]
            kw["tags"] = args["tags"]
        mid, ok = call("store", args, lambda: db.store(content, TYPES[k % 3], **kw))
        if ok:
            live.append(mid)

    def relate(db):
        if len(live) < 2:
            return
        for _ in range(20):
            a, b = rng.sample(live, 2)
            if (a, b) not in pairs:
                break
        else:
            return
        pairs.add((a, b))
        call("relate", {"source": a, "target": b},
             lambda: db.relate(a, b, rng.choice(["supports", "related", "caused"]), 0.5, None,
                               None))

    def forget(db):
        if len(live) < 3:
            return
        mid = live.pop(rng.randrange(len(live) - 1))  # never the newest: it may be related next
        call("forget", {"id": mid}, lambda: db.forget(mid))

    def turn(db):
        n[0] += 1
        k = n[0]
        user = f"fault sweep user says {word(k)} number {k}"
        assistant = f"fault sweep assistant answers {k}"
        result, ok = call("turn", {"word": word(k), "turn_id": k,
                                   "content": f"User: {user}\nAssistant: {assistant}"},
                          lambda: db.process_turn(user, assistant, turn_id=k))
        if ok and isinstance(result, dict) and result.get("episodic_id"):
            live.append(result["episodic_id"])

    def close(db):
        call("close", {}, db.close)

    sessions = [
        [store, store, store, relate, store, store, turn, relate, store, forget, relate, turn],
        [store, relate, store, forget, turn, store, relate, relate, store],
        [store, relate, turn, store, forget, relate, store, relate],
    ]
    for i, plan in enumerate(sessions):
        db = open_db()
        if db is None:
            break
        for step in plan:
            step(db)
        last = i == len(sessions) - 1
        if not last or end == "close":
            close(db)
    note({"done": True})
    acks.close()
    if end == "kill":
        os.kill(os.getpid(), signal.SIGKILL)


# ---- the check (child, without the shim) ---------------------------------

def read_acks(path):
    calls, begun, done = [], set(), False
    with open(path) as f:
        for line in f:
            if not line.endswith("\n"):
                break
            rec = json.loads(line)
            if "begin" in rec:
                begun.add(rec["begin"])
            elif "done" in rec:
                done = True
            else:
                begun.discard(rec["n"])
                calls.append(rec)
    return calls, begun, done


def check(d, acks_path):
    """Returns {"losses": [[kind, detail]], "violations": [[kind, detail]],
    "acked": count of memories that must be there}."""
    import _zorvadb_python as zp

    calls, _, _ = read_acks(acks_path)
    losses, violations = [], []
    memories = {}       # id -> the store or turn record that acknowledged it
    forgotten, failed_forgets = set(), set()
    edges, failed_edges = set(), set()
    failed_writes = []  # stores and turns that raised
    for c in calls:
        if c["op"] in ("store", "turn"):
            if c["ok"] and c.get("id"):
                memories[c["id"]] = c
            elif not c["ok"]:
                failed_writes.append(c)
        elif c["op"] == "forget":
            (forgotten if c["ok"] else failed_forgets).add(c["id"])
        elif c["op"] == "relate":
            (edges if c["ok"] else failed_edges).add((c["source"], c["target"]))
    present = {m: c for m, c in memories.items() if m not in forgotten}

    try:
        db = zp.ZorvaDB(d)
    except Exception as e:  # noqa: BLE001
        msg = f"{type(e).__name__}: {e}"[:300]
        if present:  # each acknowledged memory is lost
            losses += [["directory does not open", msg]] * len(present)
        else:  # the open that made it raised, or nothing was acknowledged
            violations.append(["directory does not open (nothing acknowledged)", msg])
        return {"losses": losses, "violations": violations, "acked": len(present)}

    listed = set()  # every id a search listed: each must be readable

    def searched(c):
        """The ids the search that should find c's memory lists: by its own
        vector when it was stored with one, else by its text."""
        if "vec" in c:
            ids = [r.id for r in db.search(vector(c["vec"]), 5)]
        else:
            ids = [r.id for r in db.search_text(c["content"], 5)]
        listed.update(ids)
        return ids

    def readable(mid):
        try:
            return db.get_memory(mid), None
        except Exception as e:  # noqa: BLE001
            return None, f"{type(e).__name__}: {e}"[:200]

    def recall_text(query):
        try:
            return db.recall(query).text
        except Exception as e:  # noqa: BLE001
            losses.append(["recall failed", f"{query}: {type(e).__name__}: {e}"[:200]])
            return ""

    everything = recall_text("RECALL memories LIMIT 1000")
    by_tag = {t: recall_text(f"RECALL memories WHERE tag = {t} LIMIT 1000") for t in TAGS}

    def traversable(a, b):
        text = recall_text(f"TRAVERSE {a} DEPTH 1")
        return memories[b]["content"] in text

    def whole(mid, c, errors=None):
        """The ways mid's memory falls short of whole: [] when it is. The
        read's error goes to errors when given."""
        short = []
        got, err = readable(mid)
        if err is not None:
            short.append("unreadable (not found)" if "not found" in err
                         else "unreadable (other error)")
            if errors is not None:
                errors.append(err)
        elif got.get("content") != c["content"]:
            short.append("altered")
        if mid not in searched(c):
            short.append("not found by its vector" if "vec" in c else "not found by search_text")
        if c["content"] not in everything:
            short.append("not listed by recall")
        for t in c.get("tags", []):
            if c["content"] not in by_tag[t]:
                short.append("not listed by its tag")
        return short

    # ---- losses ----
    for mid, c in present.items():
        if mid in failed_forgets:
            continue  # judged below: it must be whole, not counted as a loss
        what = "turn memory" if c["op"] == "turn" else "memory"
        errors = []
        for how in whole(mid, c, errors):
            detail = f"{mid}: {errors[0]}" if how.startswith("unreadable") else mid
            losses.append([f"{what} {how}", detail])

    for mid in forgotten:
        c = memories.get(mid)
        if readable(mid)[1] is None:
            losses.append(["forgotten memory readable", mid])
        if c is None:
            continue
        if mid in searched(c):
            losses.append(["forgotten memory listed by search", mid])
        if c["content"] in everything or any(c["content"] in by_tag[t] for t in c.get("tags", [])):
            losses.append(["forgotten memory listed by recall", mid])

    def stands(m):
        """m must be there: acknowledged, not forgotten, and (when its forget
        raised) not gone, which is judged below."""
        return m in present and (m not in failed_forgets or readable(m)[1] is None)

    # An edge of a memory whose forget raised is as acknowledged as any.
    for a, b in sorted(edges):
        if stands(a) and stands(b) and not traversable(a, b):
            losses.append(["edge lost", f"{a} -> {b}"])

    # ---- error => not done ----
    listed.update(r.id for r in db.search_text("fault sweep note", 1000))
    listed.update(r.id for r in db.search_text("fault sweep user says", 1000))
    contents = {}
    for mid in sorted(listed):
        got, err = readable(mid)
        if err is not None:
            losses.append(["listed by search but unreadable", f"{mid}: {err}"])
        else:
            contents[mid] = got.get("content", "")
    # A recall lists contents, not ids: those of the memories the workload
    # knows by id.
    for mid, c in sorted(memories.items()):
        if mid not in listed and c["content"] in everything:
            _, err = readable(mid)
            if err is not None:
                losses.append(["listed by recall but unreadable", f"{mid}: {err}"])
    for c in failed_writes:
        there = [m for m, text in contents.items() if c["word"] in text]
        if there or c["word"] in everything:
            violations.append([f"{c['op']} raised but its memory is there",
                               there[0] if there else c["word"]])
    for a, b in sorted(failed_edges - edges):
        if stands(a) and stands(b) and traversable(a, b):
            violations.append(["relate raised but the edge is there", f"{a} -> {b}"])
    forgettable = []
    for mid in sorted(failed_forgets & set(present)):
        short = whole(mid, present[mid])
        gone = ["unreadable (not found)", "not listed by recall",
                "not found by its vector" if "vec" in present[mid] else "not found by search_text"]
        if all(g in short for g in gone):
            violations.append(["forget raised but the memory is gone", mid])
            continue
        if short:
            violations.append(["forget raised and left the memory half there",
                               f"{mid}: {', '.join(short)}"])
        forgettable.append(mid)
    # A memory whose forget raised can still be forgotten, wholly.
    for mid in forgettable:
        try:
            db.forget(mid)
        except Exception as e:  # noqa: BLE001
            violations.append(["forget raised and the memory cannot be forgotten after",
                               f"{mid}: {type(e).__name__}: {e}"[:200]])
    try:
        db.close()
    except Exception as e:  # noqa: BLE001
        losses.append(["checker's close failed", f"{type(e).__name__}: {e}"[:200]])
    return {"losses": losses, "violations": violations, "acked": len(present)}


# ---- the driver -----------------------------------------------------------

def drop_lost_writes(d, log_path):
    """Takes away what the failed syncs of the shim's write log lost: every
    change to a file between its last good sync and a failed one (the
    kernel drops those pages at a failed fsync, so the next crash loses
    them even when a later sync succeeds). Each such file under d is
    rebuilt from its logged changes less the lost ones (every file of the
    workload began empty under the log). Returns the bytes of lost writes
    taken away from files still there."""
    head = struct.Struct("<B7xQQqQ")
    with open(log_path, "rb") as f:
        data = f.read()
    events, pos = {}, 0
    while pos < len(data):
        if pos + head.size > len(data):
            raise ValueError(f"{log_path} ends in the middle of a record")
        t, dev, ino, value, length = head.unpack_from(data, pos)
        pos += head.size
        payload = data[pos:pos + length]
        pos += length
        if chr(t) == "O":
            events[(dev, ino)] = []  # a new file starts on this inode
        else:
            events.setdefault((dev, ino), []).append((chr(t), value, payload))
    lost_by_file = {}
    for key, evs in events.items():
        pending, lost = [], set()
        for i, (t, value, _) in enumerate(evs):
            if t in "WT":
                pending.append(i)
            elif t == "S":
                if not value:
                    lost.update(pending)
                pending = []
        if lost:
            lost_by_file[key] = lost
    if not lost_by_file:
        return 0
    paths = {}
    for base, _, names in os.walk(d):
        for name in names:
            p = os.path.join(base, name)
            st = os.lstat(p)
            paths[(st.st_dev, st.st_ino)] = p
    dropped = 0
    for key, lost in lost_by_file.items():
        path = paths.get(key)
        if path is None:
            continue  # replaced or removed since: nothing of it is read
        buf = bytearray()
        for i, (t, value, payload) in enumerate(events[key]):
            if i in lost:
                dropped += len(payload)
                continue
            if t == "W":
                end = value + len(payload)
                if len(buf) < end:
                    buf.extend(bytes(end - len(buf)))
                buf[value:end] = payload
            elif t == "T":
                del buf[value:]
                buf.extend(bytes(value - len(buf)))
        with open(path, "r+b") as f:
            f.write(buf)
            f.truncate(len(buf))
    return dropped


def build_shim(out_dir):
    out = os.path.join(out_dir, "fault_shim.so")
    cc = os.environ.get("CC", "cc")
    subprocess.run([cc, "-shared", "-fPIC", "-O2", "-o", out, SHIM_SOURCE, "-ldl"], check=True,
                   capture_output=True)
    return out


def child_env(extra=None):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    for k in [k for k in env if k.startswith("FAULT_")] + ["LD_PRELOAD"]:
        env.pop(k, None)
    # No model files, no chat service: the default hash embedder only.
    for k in [k for k in env if k.startswith("ZORVADB_")]:
        env.pop(k, None)
    env.update(extra or {})
    return env


def run_child(args, env):
    try:
        p = subprocess.run([sys.executable, __file__] + args, env=env, capture_output=True,
                           text=True, timeout=CHILD_TIMEOUT)
        return p.returncode, p.stdout, p.stderr
    except subprocess.TimeoutExpired as e:
        return "timeout", e.stdout or "", e.stderr or ""


def read_counts(path):
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 8 * len(KINDS):
        return {k: 0 for k in KINDS}
    return dict(zip(KINDS, struct.unpack(f"<{len(KINDS)}q", data[:8 * len(KINDS)])))


def run_point(shim, root, point, keep=None):
    kind, n, errno_name, mode, end = point
    pdir = tempfile.mkdtemp(prefix=f"{kind}-{n}-{errno_name}-{mode}-{end}-", dir=root)
    d = os.path.join(pdir, "data")
    acks = os.path.join(pdir, "acks.jsonl")
    log = os.path.join(pdir, "shim.log")
    env = child_env({"LD_PRELOAD": shim, "FAULT_PREFIX": d, "FAULT_OPS": kind,
                     "FAULT_N": str(n), "FAULT_ERRNO": errno_name, "FAULT_MODE": mode,
                     "FAULT_LOG": log, "FAULT_COUNT_FILE": os.path.join(pdir, "counts.bin")})
    wlog = os.path.join(pdir, "writes.log")
    if kind == "fsync":
        env["FAULT_WRITE_LOG"] = wlog
    result = {"point": list(point), "losses": [], "violations": [], "failed": None, "dropped": 0}
    rc, _, err = run_child(["workload", d, acks, end], env)
    if kind == "fsync" and os.path.exists(wlog):
        result["dropped"] = drop_lost_writes(d, wlog)
    expected_rc = -signal.SIGKILL if end == "kill" else 0
    calls, begun, done = read_acks(acks) if os.path.exists(acks) else ([], set(), False)
    if os.path.exists(log):
        with open(log) as f:
            first = f.readline().split()
        if len(first) >= 4:
            result["failed"] = os.path.relpath(first[3], d) if first[3].startswith(d) else first[3]
    result["errors"] = [[c["op"], c["error"]] for c in calls if not c["ok"]]
    if rc != expected_rc or not done:
        tail = err.strip().splitlines()[-3:] if err else []
        result["losses"].append(["workload died", f"rc={rc} {' | '.join(tail)}"[:400]])
    rc, out, err = run_child(["check", d, acks], child_env())
    if rc != 0:
        result["losses"].append(["checker died", f"rc={rc} {err.strip()[-400:]}"])
    else:
        rep = json.loads(out.strip().splitlines()[-1])
        result["losses"] += rep["losses"]
        result["violations"] += rep["violations"]
        result["acked"] = rep["acked"]
    if os.path.exists(wlog):
        os.remove(wlog)  # large, and read once
    if (result["losses"] or result["violations"]) and keep:
        dest = os.path.join(keep, os.path.basename(pdir))
        shutil.copytree(pdir, dest, dirs_exist_ok=True)
        result["kept"] = dest
    shutil.rmtree(pdir, ignore_errors=True)
    return result


def count_calls(shim, root, end):
    pdir = tempfile.mkdtemp(prefix="count-", dir=root)
    d = os.path.join(pdir, "data")
    counts_file = os.path.join(pdir, "counts.bin")
    env = child_env({"LD_PRELOAD": shim, "FAULT_PREFIX": d, "FAULT_N": "0",
                     "FAULT_COUNT_FILE": counts_file})
    rc, _, err = run_child(["workload", d, os.path.join(pdir, "acks.jsonl"), end], env)
    expected_rc = -signal.SIGKILL if end == "kill" else 0
    if rc != expected_rc:
        raise RuntimeError(f"the clean workload failed (rc={rc}): {err[-2000:]}")
    calls, _, _ = read_acks(os.path.join(pdir, "acks.jsonl"))
    failed = [c for c in calls if not c["ok"]]
    if failed:
        raise RuntimeError(f"the clean workload had failures: {failed[:3]}")
    counts = read_counts(counts_file)
    shutil.rmtree(pdir, ignore_errors=True)
    return counts


def plan_points(counts_by_end, kinds, errnos, modes, ends, sample, seed):
    """Every point, or `sample` of them spread evenly over the combinations
    (each combination's Ns evenly spaced, starting at a seeded offset)."""
    combos = [(k, e, m, end) for k in kinds for e in errnos for m in modes for end in ends
              if counts_by_end[end][k] > 0]
    points = []
    if not sample:
        for k, e, m, end in combos:
            points += [(k, n, e, m, end) for n in range(1, counts_by_end[end][k] + 1)]
        return points
    rng = random.Random(seed)
    per = max(1, sample // max(1, len(combos)))
    for k, e, m, end in combos:
        total = counts_by_end[end][k]
        take = min(per, total)
        step = total / take
        offset = rng.random() * step
        ns = sorted({min(total, 1 + int(offset + i * step)) for i in range(take)})
        points += [(k, n, e, m, end) for n in ns]
    return points


def summarize(results, counts_by_end):
    losses, violations, by_file, failures = Counter(), Counter(), Counter(), Counter()
    by_fault = {}  # "kind errno mode end" -> [points, with loss, lost, with violation]
    points_with_loss = points_with_violation = 0
    for r in results:
        for kind, _ in r["losses"]:
            losses[kind] += 1
        for kind, _ in r["violations"]:
            violations[kind] += 1
        if r["losses"]:
            points_with_loss += 1
            by_file[f"{r['point'][0]} {r['failed']}"] += 1
        if r["violations"]:
            points_with_violation += 1
        if r["failed"] is not None:
            failures[f"{r['point'][0]} {r['failed']}"] += 1
        kind, _, errno_name, mode, end = r["point"]
        row = by_fault.setdefault(f"{kind} {errno_name} {mode} {end}", [0, 0, 0, 0])
        row[0] += 1
        row[1] += bool(r["losses"])
        row[2] += len(r["losses"])
        row[3] += bool(r["violations"])
    return {
        "calls_per_workload": counts_by_end,
        "points": len(results),
        "points_with_loss": points_with_loss,
        "points_with_violation": points_with_violation,
        "lost": sum(losses.values()),
        "losses_by_kind": dict(losses.most_common()),
        "violations": sum(violations.values()),
        "violations_by_kind": dict(violations.most_common()),
        "by_fault_points_lossy_lost_violating": by_fault,
        "points_with_loss_by_failed_file": dict(by_file.most_common()),
        "injected_failures_by_file": dict(failures.most_common()),
    }


def sweep(kinds=KINDS, errnos=ERRNOS, modes=MODES, ends=ENDS, sample=0, seed=1, jobs=None,
          keep=None, root=None, progress=True):
    """Runs the sweep; returns (summary, per-point results)."""
    jobs = jobs or os.cpu_count() or 2
    own_root = root is None
    root = root or tempfile.mkdtemp(prefix="fault-sweep-")
    try:
        shim = build_shim(root)
        counts_by_end = {end: count_calls(shim, root, end) for end in ends}
        points = plan_points(counts_by_end, kinds, errnos, modes, ends, sample, seed)
        if progress:
            print(f"{len(points)} points; calls per workload {counts_by_end}", file=sys.stderr,
                  flush=True)
        results, started = [], time.time()
        with ThreadPoolExecutor(jobs) as pool:
            for i, r in enumerate(pool.map(lambda p: run_point(shim, root, p, keep), points)):
                results.append(r)
                if progress and (r["losses"] or r["violations"] or (i + 1) % 50 == 0):
                    kinds_seen = sorted({k for k, _ in r["losses"] + r["violations"]})
                    print(f"[{i + 1}/{len(points)} {time.time() - started:.0f}s] {r['point']} "
                          f"failed {r['failed']}: {kinds_seen}", file=sys.stderr, flush=True)
        return summarize(results, counts_by_end), results
    finally:
        if own_root:
            shutil.rmtree(root, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = ap.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("sweep")
    s.add_argument("--kinds", default=",".join(KINDS))
    s.add_argument("--errnos", default=",".join(ERRNOS))
    s.add_argument("--modes", default=",".join(MODES))
    s.add_argument("--ends", default=",".join(ENDS))
    s.add_argument("--sample", type=int, default=0)
    s.add_argument("--seed", type=int, default=1)
    s.add_argument("--jobs", type=int, default=None)
    s.add_argument("--keep", default=None)
    s.add_argument("--out", default=None)
    c = sub.add_parser("count")
    c.add_argument("--end", default="close", choices=ENDS)
    w = sub.add_parser("workload")
    w.add_argument("dir")
    w.add_argument("acks")
    w.add_argument("end", choices=ENDS)
    k = sub.add_parser("check")
    k.add_argument("dir")
    k.add_argument("acks")
    a = ap.parse_args()
    if a.cmd == "workload":
        workload(a.dir, a.acks, a.end)
        return 0
    if a.cmd == "check":
        try:
            rep = check(a.dir, a.acks)
        except Exception:  # noqa: BLE001 - a checker that fails says why
            traceback.print_exc()
            return 2
        print(json.dumps(rep))
        return 0
    if a.cmd == "count":
        root = tempfile.mkdtemp(prefix="fault-count-")
        try:
            print(json.dumps(count_calls(build_shim(root), root, a.end)))
        finally:
            shutil.rmtree(root, ignore_errors=True)
        return 0
    if a.keep:
        os.makedirs(a.keep, exist_ok=True)
    summary, results = sweep(a.kinds.split(","), a.errnos.split(","), a.modes.split(","),
                             a.ends.split(","), a.sample, a.seed, a.jobs, a.keep)
    print(json.dumps(summary, indent=1))
    if a.out:
        with open(a.out, "w") as f:
            json.dump({"summary": summary, "points": results}, f, indent=1)
    return 1 if summary["lost"] or summary["violations"] else 0


if __name__ == "__main__":
    sys.exit(main())
