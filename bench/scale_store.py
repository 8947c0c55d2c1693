"""Seeded stores for the scale rows of the assisted benchmarks
(search_expanded_bench, store_extracted_bench, assisted_scale_bench).

A store of n memories holds the same story at every size: 1,000 memories of
one owner, 50 entity memories (categories, relationships) and 950 memories
that mention them, with context and session tags and fixed creation times,
their mention and category links written by store_extracted, and an edge
from each entity to each memory that names it. The other
n - 1,000 are background facts of the same owner whose words the story and
the questions never use, written with store_extracted 1,000 at a time (one
store_batch each). So every size gives the LLM-assisted methods the same
material to work on, and only the store around it grows.

Each size is built once and kept in build/bench-cache (ZORVA_BENCH_CACHE
chooses another folder), then copied with its holes kept for every row, so
a row never sees another row's writes; the copies live on tmpfs when there
is one (ZORVA_BENCH_TMPDIR chooses another place). The hash embedder.
"""
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

_override = os.environ.get("ZORVA_PYTHON_MODULE_DIR")
if _override:
    sys.path.insert(0, _override)

import _zorvadb_python as zp  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
STUB = os.path.join(HERE, "..", "tests", "python", "chat_stub.py")
AGENT = "0f8fad5b-d9cb-469f-a165-70867728950e"
STORY = 1_000
# Bumped whenever the data below changes, so an old cache is not reused.
VERSION = 1
NAMES = ["Ivka", "Talvi", "Mira", "Oren", "Sade", "Lumi", "Arto", "Noor", "Eero", "Kaia"]
THINGS = ["road bike", "kayak", "yoga class", "pilates class", "guitar", "drill", "tent",
          "running shoes", "camera", "piano lessons"]
CATEGORIES = ["fitness", "outdoors", "music", "tools", "vehicles"]
STORY_START = 1_700_000_000_000_000
HOUR = 3_600_000_000


def story(rng, n=STORY):
    """The story's n memories as extract()-shaped dicts (one entity per 20),
    and for each memory after the entities the index of the entity it
    names."""
    out, names = [], []
    entities = [f"{NAMES[i % 10]} {THINGS[i // 10 % 10]} {i}" for i in range(n // 20)]
    for name in entities:
        out.append({"content": f"{name} is an item", "memory_type": "entity",
                    "tags": ["entity_type:item", f"entity_name:{name}"],
                    "entity_name": name, "entity_type": "item",
                    "entity_attributes": {"category": ", ".join(rng.sample(CATEGORIES, 2)),
                                          "relationship": rng.choice(["owns", "wants"])}})
    for i in range(n - len(entities)):
        k = rng.randrange(len(entities))
        name = entities[k]
        names.append(k)
        text = (f"{rng.choice(NAMES)} and I used the {rng.choice(THINGS)} near "
                f"{name} on day {i}")
        out.append({"content": text, "memory_type": "episodic", "tags": [f"session:{i % 40}"],
                    "context": [rng.choice(CATEGORIES)], "confidence": 0.9,
                    "created_at": STORY_START + i * HOUR})
    return out, names


def background(rng, start, count):
    """Background facts: made-up words the story and the questions never use."""
    syllables = ["zor", "quim", "thal", "vex", "brun", "olk", "sarn", "pim", "drek", "ul"]

    def word():
        return "".join(rng.choice(syllables) for _ in range(3))

    return [{"content": f"{word()} {word()} {word()} {word()} {start + i}",
             "memory_type": "fact", "confidence": 0.8} for i in range(count)]


def cache_dir():
    path = os.environ.get("ZORVA_BENCH_CACHE") or os.path.join(HERE, "..", "build",
                                                               "bench-cache")
    os.makedirs(path, exist_ok=True)
    return path


def tmp_base():
    base = os.environ.get("ZORVA_BENCH_TMPDIR")
    if base is None and os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK):
        base = "/dev/shm"
    return base


def template(n):
    """The cached store of n memories, built when missing."""
    path = os.path.join(cache_dir(), f"scale-v{VERSION}-{n}")
    if os.path.isdir(path):
        return path
    building = path + ".building"
    shutil.rmtree(building, ignore_errors=True)
    start = time.perf_counter()
    db = zp.ZorvaDB(building)
    rng = random.Random(7)
    dicts, names = story(rng)
    ids = db.store_extracted(dicts, agent_id=AGENT)["stored_ids"]
    entities = len(dicts) - len(names)
    # Each entity also points at the memories that name it (the material of
    # its gist; store_extracted's mention links run the other way).
    for i, k in enumerate(names):
        db.relate(ids[k], ids[entities + i], "related", 0.8, None, None)
    for at in range(STORY, n, 1_000):
        db.store_extracted(background(rng, at, min(1_000, n - at)), agent_id=AGENT)
    db.close()
    os.rename(building, path)
    print(f"  (built the {n:,}-memory store in {time.perf_counter() - start:.0f} s, "
          f"cached in {path})", flush=True)
    return path


class Copy:
    """A fresh copy of the n-memory store for one row, removed afterwards."""

    def __init__(self, n):
        self.root = tempfile.mkdtemp(prefix="zorva-scale-", dir=tmp_base())
        self.path = os.path.join(self.root, "data")
        subprocess.run(["cp", "-r", "--sparse=always", template(n), self.path], check=True)

    def __enter__(self):
        return self.path

    def __exit__(self, *exc):
        shutil.rmtree(self.root, ignore_errors=True)


class Stub:
    """The chat stand-in in its own process, answering at once; ZORVADB_LLM_*
    point at it."""

    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, STUB], stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())
        os.environ.update({"ZORVADB_LLM_PROVIDER": "openai", "ZORVADB_LLM_API_KEY": "k",
                           "ZORVADB_LLM_BASE_URL":
                               f"http://127.0.0.1:{self.port}/v1/chat/completions",
                           "NO_PROXY": "127.0.0.1", "no_proxy": "127.0.0.1"})
        for name in ["ZORVADB_DEBUG", "ZORVADB_SKIP_COMMUNITIES", "ZORVADB_EXTRACTION_PASSES"]:
            os.environ.pop(name, None)
        self._rtt = None

    def _post(self, path, payload):
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}",
                                     data=json.dumps(payload).encode(), method="POST")
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(req, timeout=30) as resp:
            return resp.read()

    def reset(self, *rules):
        self._post("/_stub/reset", {})
        if rules:
            self._post("/_stub/rules", {"rules": list(rules)})

    def request_count(self):
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}/_stub/requests")
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(req, timeout=30) as resp:
            return len(json.loads(resp.read()))

    def round_trip(self):
        """Seconds of one bare chat request over a kept-alive connection (the
        median of 200), the share of a method's time the stand-in takes."""
        if self._rtt is None:
            import http.client
            conn = http.client.HTTPConnection("127.0.0.1", self.port)
            body = json.dumps({"model": "m", "messages": [{"role": "user", "content": "x"}]})
            times = []
            for _ in range(200):
                t = time.perf_counter()
                conn.request("POST", "/v1/chat/completions", body,
                             {"Content-Type": "application/json"})
                conn.getresponse().read()
                times.append(time.perf_counter() - t)
            conn.close()
            self._post("/_stub/reset", {})
            self._rtt = sorted(times)[len(times) // 2]
        return self._rtt

    def close(self):
        self.proc.kill()
        self.proc.wait()


def own_time(seconds, requests, stub):
    """A method's wall time less its chat requests at the stand-in's bare
    round trip: the work it does itself."""
    return max(seconds - requests * stub.round_trip(), 0.0)


def ratio_row(label, small, large, goal, unit="ms"):
    """One row: both figures and their ratio, judged against goal (None for
    a row that only shows where the time of the row above goes)."""
    r = large / small if small > 0 else float("inf")
    if goal is None:
        return f"  {label:<50} {small:>10.2f} {large:>11.2f} {unit:<3} {r:>7.1f}x"
    verdict = "met" if r <= goal else "NOT met"
    return (f"  {label:<50} {small:>10.2f} {large:>11.2f} {unit:<3} {r:>7.1f}x   "
            f"goal <= {goal:g}x: {verdict}")


def header(small, large):
    return (f"  {'':<50} {f'{small:,}':>10} {f'{large:,}':>11}     {'ratio':>8}\n"
            f"  {'':<50} {'memories':>10} {'memories':>11}")
