"""BM25 text index against bm25s, SQLite FTS5 bm25() and tantivy on a real
corpus.

The corpus is what Debian installs: every fortune of the fortune-mod
databases and every section of the Linux manual pages (roff markup stripped).
All three engines index the same documents and answer the same queries (OR of
the query's words, top 10), one query at a time on one thread. Printed: index
build time, queries per second, and the ratios of ours to each peer, plus the
top-10 overlap with bm25s as a sanity check of the rankings.

Run by `make bench` with ZORVA_BENCH_DIR pointing at the built bm25_driver.
"""

import glob
import gzip
import os
import random
import re
import sqlite3
import struct
import subprocess
import sys
import tempfile
import time

K = 10
N_QUERIES = 2000
STOP_WORDS = (
    "the be to of and in that have it for not on with he as you do at this but his by from "
    "they we say her she or an will my one all would there their what so up out if about who "
    "get which go me when make can like time no just him know take people into year your good "
    "some could them see other than then now look only come its over think also back after "
    "use two how our work first well way even new want because any these give day most us is "
    "was are were been has had did am"
).split()


def fortunes():
    docs = []
    for path in sorted(glob.glob("/usr/share/games/fortunes/**/*", recursive=True)):
        if os.path.isdir(path) or path.endswith((".dat", ".u8")) or os.path.islink(path):
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        for piece in re.split(r"^%$", text, flags=re.M):
            piece = piece.strip()
            if piece:
                docs.append(piece)
    return docs


ROFF_ESCAPE = re.compile(r"\\f[A-Z0-9]|\\f\(..|\\f\[[^\]]*\]|\\\(..|\\\[[^\]]*\]|\\[-&e|^ ]|\\\*.|\\s[-+]?\d")


def man_sections():
    docs = []
    for path in sorted(glob.glob("/usr/share/man/man[1-8]/*.gz")):
        if os.path.islink(path):
            continue
        try:
            with gzip.open(path, "rt", encoding="utf-8", errors="replace") as f:
                lines = f.read().splitlines()
        except OSError:
            continue
        current = []
        for line in lines:
            if line.startswith(".SH") or line.startswith(".Sh"):
                if current:
                    docs.append(" ".join(current))
                current = [line[3:].strip().strip('"')]
                continue
            if line.startswith(".\\\"") or line.startswith("'\\\""):
                continue
            if line.startswith(".") or line.startswith("'"):
                parts = line.split(None, 1)
                line = parts[1] if len(parts) > 1 else ""
            line = ROFF_ESCAPE.sub(" ", line).replace("\\", " ")
            if line.strip():
                current.append(line.strip())
        if current:
            docs.append(" ".join(current))
    return docs


def make_queries(docs, rng):
    words = re.compile(r"[A-Za-z][A-Za-z0-9']+")
    stop = set(STOP_WORDS)
    queries = []
    while len(queries) < N_QUERIES:
        toks = [w.lower() for w in words.findall(rng.choice(docs)) if w.lower() not in stop]
        if len(toks) < 3:
            continue
        queries.append(" ".join(rng.sample(toks, rng.randint(1, 3))))
    return queries


def run_ours(driver, docs, queries):
    with tempfile.TemporaryDirectory() as tmp:
        dpath, qpath = os.path.join(tmp, "docs.bin"), os.path.join(tmp, "queries.txt")
        with open(dpath, "wb") as f:
            for d in docs:
                b = d.encode("utf-8")
                f.write(struct.pack("<I", len(b)))
                f.write(b)
        with open(qpath, "w", encoding="utf-8") as f:
            f.write("\n".join(queries) + "\n")
        out = subprocess.run([driver, dpath, qpath, str(K)], check=True, capture_output=True,
                             text=True).stdout.splitlines()
    build, qps = map(float, out[0].split())
    ranks = [list(map(int, line.split())) for line in out[1:1 + len(queries)]]
    return build, qps, ranks


def run_bm25s(docs, queries):
    import bm25s
    import numpy as np

    t0 = time.perf_counter()
    corpus_tokens = bm25s.tokenize(docs, stopwords=STOP_WORDS, show_progress=False)
    retriever = bm25s.BM25(method="lucene", k1=1.2, b=0.75)
    retriever.index(corpus_tokens, show_progress=False)
    build = time.perf_counter() - t0

    def one(q):
        toks = bm25s.tokenize([q], stopwords=STOP_WORDS, show_progress=False, return_ids=False)
        # Queries whose words the corpus lacks give nothing.
        toks = [[t for t in toks[0] if t in retriever.vocab_dict]]
        if not toks[0]:
            return []
        res, _ = retriever.retrieve(toks, k=min(K, len(docs)), n_threads=1, show_progress=False)
        return list(np.asarray(res[0]))

    for q in queries[:50]:
        one(q)
    t0 = time.perf_counter()
    ranks = [one(q) for q in queries]
    qps = len(queries) / (time.perf_counter() - t0)
    return build, qps, ranks


def queries_per_second(one, queries):
    """One query at a time, after 50 to warm up."""
    for q in queries[:50]:
        one(q)
    t0 = time.perf_counter()
    for q in queries:
        one(q)
    return len(queries) / (time.perf_counter() - t0)


def run_fts5(docs, queries):
    con = sqlite3.connect(":memory:")
    t0 = time.perf_counter()
    con.execute("CREATE VIRTUAL TABLE t USING fts5(body)")
    with con:
        con.executemany("INSERT INTO t(rowid, body) VALUES (?, ?)", ((i, d) for i, d in enumerate(docs)))
    build = time.perf_counter() - t0
    sql = "SELECT rowid FROM t WHERE t MATCH ? ORDER BY bm25(t) LIMIT ?"

    def one(q):
        expr = " OR ".join('"%s"' % w.replace('"', '""') for w in q.split())
        return [r[0] for r in con.execute(sql, (expr, K))]

    return build, queries_per_second(one, queries)


def run_tantivy(docs, queries):
    """tantivy's Python binding: one in-memory index, one writer thread, the
    query's words ORed (its default conjunction for several terms), k=10."""
    import tantivy

    t0 = time.perf_counter()
    builder = tantivy.SchemaBuilder()
    builder.add_text_field("body", stored=False)
    index = tantivy.Index(builder.build())
    writer = index.writer(heap_size=256_000_000, num_threads=1)
    for d in docs:
        writer.add_document(tantivy.Document(body=d))
    writer.commit()
    writer.wait_merging_threads()
    index.reload()
    searcher = index.searcher()
    build = time.perf_counter() - t0

    def one(q):
        words = re.findall(r"\w+", q)
        if not words:
            return []
        query = index.parse_query(" OR ".join(words), ["body"])
        return searcher.search(query, K).hits

    return build, queries_per_second(one, queries)


def main():
    bench_dir = os.environ.get("ZORVA_BENCH_DIR", "build/bench/bench")
    driver = os.path.join(bench_dir, "bm25_driver")
    if not os.access(driver, os.X_OK):
        sys.exit("bm25_bench: %s is not built (cmake --preset bench)" % driver)
    docs = fortunes() + man_sections()
    rng = random.Random(20261215)
    queries = make_queries(docs, rng)
    print("bm25: %d documents (%.1f MB), %d queries, top %d" %
          (len(docs), sum(len(d) for d in docs) / 1e6, len(queries), K))

    ours_build, ours_qps, ours_ranks = run_ours(driver, docs, queries)
    s_build, s_qps, s_ranks = run_bm25s(docs, queries)
    f_build, f_qps = run_fts5(docs, queries)
    t_build, t_qps = run_tantivy(docs, queries)

    overlap = [len(set(a) & set(map(int, b))) / max(1, min(K, len(b))) for a, b in zip(ours_ranks, s_ranks) if len(b)]
    print("%-10s %12s %12s" % ("engine", "build s", "queries/s"))
    print("%-10s %12.3f %12.1f" % ("zorvadb", ours_build, ours_qps))
    print("%-10s %12.3f %12.1f" % ("bm25s", s_build, s_qps))
    print("%-10s %12.3f %12.1f" % ("fts5", f_build, f_qps))
    print("%-10s %12.3f %12.1f" % ("tantivy", t_build, t_qps))
    print("queries/s ratio: %.2fx tantivy (goal 1.0x)" % (ours_qps / t_qps))
    print("queries/s ratio: %.2fx bm25s (goal 1.5x), %.2fx FTS5 (goal 5x)" % (ours_qps / s_qps, ours_qps / f_qps))
    print("build time ratio: %.2fx bm25s, %.2fx FTS5 (peer time / ours)" % (s_build / ours_build, f_build / ours_build))
    print("top-%d overlap with bm25s: %.3f" % (K, sum(overlap) / max(1, len(overlap))))


if __name__ == "__main__":
    main()
