"""What a durable store's deduplication and write-time inference do over a
fill, through the Python module, for two builds of it side by side: the
counts of merged paraphrases and of the edges the inference makes
(Supersedes, Contradicts, Related, Derived).
Each build fills a fresh database twice, the runs interleaved, so the
difference between builds can be read against each build's own
run-to-run spread (the vector search is approximate, and the memories'
ids, times and the index's levels differ from run to run).

Data (seeded, N memories, 10,000 by default): real sentences (fortune
databases and manual pages, as bench/api_bench.py gathers them), facts
about people restated with new values over the fill (the same sentence
frame: a later one supersedes the earlier), corrections of such facts
("correction" memories), and repeats of earlier texts (merged as
paraphrases); four agents share the fill. Every text is embedded once with
the local all-MiniLM-L6-v2 files (embed_driver of the bench preset) and
cached under build/store-inference-data/.

  python3 bench/store_inference_bench.py BASE_MODULE_DIR NEW_MODULE_DIR

each directory holding a _zorvadb_python build (pip install --target).
ZORVA_STORE_INFERENCE_N sets N, ZORVA_STORE_INFERENCE_RUNS the runs per
build (2), ZORVA_BENCH_DIR the bench build (build/bench/bench).
"""
import collections
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

DIM = 384
DATA = os.path.join("build", "store-inference-data")
AGENTS = ["00000000-0000-4000-8000-00000000000{}".format(i) for i in range(1, 5)]


# ---- data ------------------------------------------------------------------

def fill_plan(n, seed=5):
    """The fill: n (text, memory_type, agent index) items."""
    import api_bench  # its sentence sources; it loads the module named below
    import retrieval_data as rd
    rng = random.Random(seed)
    sentences = list(dict.fromkeys(list(api_bench.fortune_sentences()) +
                                   list(api_bench.man_sentences())))
    rng.shuffle(sentences)
    pools = {"city": rd.CITIES, "emp": rd.EMPLOYERS, "job": rd.JOBS, "hobby": rd.HOBBIES,
             "food": rd.FOODS, "trip": rd.CITIES}
    kinds = {"city": rd.CITY, "work": rd.WORK, "hobby": rd.HOBBY, "food": rd.FOOD,
             "trip": rd.TRIP}
    people = [f"{name} {surname}" for name in rd.NAMES for surname in ("Ames", "Berg", "Cole")]
    items, stored = [], []
    next_sentence = 0
    for _ in range(n):
        roll = rng.random()
        agent = rng.randrange(len(AGENTS))
        if roll < 0.55 or not stored:
            text, kind = sentences[next_sentence % len(sentences)], "semantic"
            next_sentence += 1
        elif roll < 0.88:
            # A fact of one of 120 people, in one fixed frame per person and
            # kind, with a value drawn anew: restatements supersede.
            person = rng.randrange(len(people))
            k = list(kinds)[rng.randrange(len(kinds))]
            template = kinds[k][person % len(kinds[k])]
            fill = {name: rng.choice(pool) for name, pool in pools.items()}
            fill["n"] = people[person]
            text, kind = template.format(**fill), "semantic"
            agent = person % len(AGENTS)
        elif roll < 0.93:
            fill = {name: rng.choice(pool) for name, pool in pools.items()}
            person = rng.randrange(len(people))
            fill["n"] = people[person]
            k = list(kinds)[rng.randrange(len(kinds))]
            text = "Correction: " + kinds[k][person % len(kinds[k])].format(**fill)
            kind, agent = "correction", person % len(AGENTS)
        else:
            text, kind, agent = rng.choice(stored)
        items.append((text.replace("\n", " "), kind, agent))
        stored.append(items[-1])
    return items


def embedded(items, bench_dir):
    n = len(items)
    texts_path = os.path.join(DATA, f"texts-{n}.txt")
    vec_path = os.path.join(DATA, f"minilm-{n}.f32")
    texts = [t for t, _, _ in items]
    if os.path.exists(vec_path) and os.path.exists(texts_path):
        with open(texts_path, encoding="utf-8", newline="") as f:
            if f.read().split("\n") == texts:
                return np.fromfile(vec_path, dtype=np.float32).reshape(-1, DIM)
    os.makedirs(DATA, exist_ok=True)
    with open(texts_path, "w", encoding="utf-8", newline="") as f:
        f.write("\n".join(texts))
    import api_bench
    api_bench.embed_file(bench_dir, texts_path, vec_path, DATA)
    return np.fromfile(vec_path, dtype=np.float32).reshape(-1, DIM)


# ---- one run (a child process: both builds are the same module) -------------

def child(module_dir, data_path, out_path):
    sys.path.insert(0, module_dir)
    import _zorvadb_python as zp
    with open(data_path, encoding="utf-8") as f:
        items = json.load(f)
    vecs = np.fromfile(data_path + ".f32", dtype=np.float32).reshape(-1, DIM)
    root = tempfile.mkdtemp(prefix="store-inference-", dir=os.environ.get("ZORVA_BENCH_TMPDIR",
                                                                            "build"))
    try:
        db = zp.ZorvaDB(os.path.join(root, "db"))
        returned = set()
        times = []
        for (text, kind, agent), vec in zip(items, vecs):
            t = time.perf_counter()
            returned.add(db.store(text, kind, embedding=vec, agent_id=AGENTS[agent]))
            times.append(time.perf_counter() - t)
        # The journal holds every graph change since the open: nothing is
        # saved before the close.
        edges = collections.Counter()
        nodes = 0
        with open(os.path.join(root, "db", "graph", "edges.jsonl"), encoding="utf-8") as f:
            for line in f:
                if not line.strip():
                    continue
                rec = json.loads(line)
                if "AddEdge" in rec:
                    edges[rec["AddEdge"]["edge_type"]] += 1
                elif "AddNode" in rec:
                    nodes += 1
        db.close()
        out = {"stores": len(items), "memories": len(returned), "nodes": nodes,
               "merged": len(items) - len(returned),
               "edges": dict(edges), "store_p50_us": statistics.median(times) * 1e6}
        with open(out_path, "w") as f:
            json.dump(out, f)
    finally:
        shutil.rmtree(root, ignore_errors=True)


# ---- the comparison --------------------------------------------------------

COLUMNS = [("merged", "paraphrases merged"), ("Supersedes", "Supersedes edges"),
           ("Contradicts", "Contradicts edges"), ("Related", "Related edges"),
           ("Derived", "Derived edges (exact copies)"),
           ("store_p50_us", "store p50 us (fill, informative)")]


def value(run, key):
    if key in ("merged", "store_p50_us"):
        return run[key]
    return run["edges"].get(key, 0)


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3], sys.argv[4])
        return
    if len(sys.argv) == 1:
        # `make bench` runs every bench bare: this one compares two builds
        # and has nothing to measure without them.
        print("store_inference_bench: skipped, it needs BASE_MODULE_DIR NEW_MODULE_DIR "
              "(see its docstring)")
        return
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    builds = {"base": sys.argv[1], "new": sys.argv[2]}
    n = int(os.environ.get("ZORVA_STORE_INFERENCE_N", "10000"))
    runs = int(os.environ.get("ZORVA_STORE_INFERENCE_RUNS", "2"))
    bench_dir = os.environ.get("ZORVA_BENCH_DIR", "build/bench/bench")
    os.environ.setdefault("ZORVA_PYTHON_MODULE_DIR", builds["new"])
    items = fill_plan(n)
    vecs = embedded(items, bench_dir)
    os.makedirs(DATA, exist_ok=True)
    data_path = os.path.join(DATA, f"fill-{n}.json")
    with open(data_path, "w", encoding="utf-8") as f:
        json.dump(items, f)
    vecs.astype(np.float32).tofile(data_path + ".f32")
    kinds = collections.Counter(k for _, k, _ in items)
    print(f"fill of {n} stores ({dict(kinds)}), four agents, inference on; "
          f"{runs} runs per build, interleaved", flush=True)
    results = {name: [] for name in builds}
    for r in range(runs):
        for name, module_dir in builds.items():
            out_path = os.path.join(DATA, f"result-{name}-{r}.json")
            subprocess.run([sys.executable, os.path.abspath(__file__), "--child", module_dir,
                            data_path, out_path], check=True)
            with open(out_path) as f:
                results[name].append(json.load(f))
            print(f"  {name} run {r + 1}: {results[name][-1]}", flush=True)
    print(f"\n{'':34}" + "".join(f"{name + ' runs':>22}" for name in builds) +
          f"{'spread (max within)':>22}{'base vs new':>14}")
    for key, label in COLUMNS:
        cells, spreads, means = [], [], []
        for name in builds:
            vals = [value(run, key) for run in results[name]]
            fmt = "{:.0f}" if key == "store_p50_us" else "{}"
            cells.append(" / ".join(fmt.format(v) for v in vals))
            spreads.append(max(vals) - min(vals))
            means.append(statistics.mean(vals))
        diff = means[1] - means[0]
        print(f"{label:34}" + "".join(f"{c:>22}" for c in cells) +
              f"{max(spreads):>22.0f}{diff:>+14.1f}")


if __name__ == "__main__":
    main()
