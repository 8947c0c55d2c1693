"""BM25 text index against SQLite FTS5, bm25s and tantivy on a real corpus.

The corpus is what Debian installs: every fortune of the fortune-mod
databases and every section of the Linux manual pages (roff markup stripped).
Every engine indexes the same documents and answers the same queries: the OR
of the query's tokens as our index tokenizes them, top 10, on one thread.

- ours and FTS5 run in one C++ process (bm25_driver): FTS5 through the
  SQLite C API with a tokenizer that hands it our tokens, one query at a
  time, so the ratio compares the engines, not a language boundary;
- bm25s answers all queries in one batched retrieve call;
- tantivy runs through its Python binding, one in-process index whose
  analyzer yields our tokens, one query at a time.

Each figure is the median of REPS rounds, the rounds of each pair of
engines interleaved. Printed: index build time, queries per second, the
ratios of ours to each peer, and the top-10 overlap with each peer as a
check that they rank alike.

Run by `make bench` with ZORVA_BENCH_DIR pointing at the built bm25_driver.
"""

import glob
import gzip
import os
import random
import re
import struct
import subprocess
import statistics
import sys
import tempfile
import time

K = 10
N_QUERIES = 2000
REPS = 3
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


def run_driver(driver, docs, queries):
    """Ours and FTS5 in the C++ driver: (build s, queries/s, ranks) for each,
    and the query tokens the driver gave both."""
    with tempfile.TemporaryDirectory() as tmp:
        dpath, qpath = os.path.join(tmp, "docs.bin"), os.path.join(tmp, "queries.txt")
        with open(dpath, "wb") as f:
            for d in docs:
                b = d.encode("utf-8")
                f.write(struct.pack("<I", len(b)))
                f.write(b)
        with open(qpath, "w", encoding="utf-8") as f:
            f.write("\n".join(queries) + "\n")
        out = subprocess.run([driver, dpath, qpath, str(K), str(REPS)], check=True, capture_output=True,
                             text=True).stdout.split("\n")
    ours_build, fts_build, ours_qps, fts_qps = map(float, out[0].split())
    n = len(queries)
    tokens = [line.split() for line in out[1:1 + n]]
    ours_ranks = [list(map(int, line.split())) for line in out[1 + n:1 + 2 * n]]
    fts_ranks = [list(map(int, line.split())) for line in out[1 + 2 * n:1 + 3 * n]]
    return (ours_build, ours_qps, ours_ranks), (fts_build, fts_qps, fts_ranks), tokens


class Bm25sPeer:
    """bm25s with its own tokenizer for the corpus (same stop words) and its
    batched retrieval: all queries in one retrieve call, one thread."""

    def __init__(self, docs):
        import bm25s

        self.bm25s = bm25s
        t0 = time.perf_counter()
        corpus_tokens = bm25s.tokenize(docs, stopwords=STOP_WORDS, show_progress=False)
        self.retriever = bm25s.BM25(method="lucene", k1=1.2, b=0.75)
        self.retriever.index(corpus_tokens, show_progress=False)
        self.build = time.perf_counter() - t0

    def prepare(self, tokens):
        # bm25s refuses words its vocabulary lacks; a query left without any
        # answers nothing and is not sent.
        vocab = self.retriever.vocab_dict
        self.batch = [[t for t in q if t in vocab] for q in tokens]
        self.sent = [i for i, q in enumerate(self.batch) if q]

    def run(self):
        import numpy as np

        res, _ = self.retriever.retrieve([self.batch[i] for i in self.sent], k=K, n_threads=1,
                                         show_progress=False)
        ranks = [[] for _ in self.batch]
        for row, i in enumerate(self.sent):
            ranks[i] = list(map(int, np.asarray(res[row])))
        return ranks


# The text analyzer that gives tantivy the tokens our index uses: runs of
# letters, digits and inner apostrophes, lower-cased, stop words dropped.
TANTIVY_TOKEN = r"[\p{Alphabetic}\p{N}](?:[\p{Alphabetic}\p{N}']*[\p{Alphabetic}\p{N}])?"


class TantivyPeer:
    """tantivy's Python binding: one in-memory index (term frequencies, no
    positions, as ours keeps), one writer thread, each query the OR of its
    tokens' term queries, top 10, one query at a time."""

    def __init__(self, docs):
        import tantivy

        self.tantivy = tantivy
        t0 = time.perf_counter()
        builder = tantivy.SchemaBuilder()
        builder.add_text_field("body", stored=False, tokenizer_name="zorva", index_option="freq")
        self.schema = builder.build()
        self.index = tantivy.Index(self.schema)
        analyzer = (tantivy.TextAnalyzerBuilder(tantivy.Tokenizer.regex(TANTIVY_TOKEN))
                    .filter(tantivy.Filter.lowercase())
                    .filter(tantivy.Filter.custom_stopword(STOP_WORDS))
                    .build())
        self.index.register_tokenizer("zorva", analyzer)
        writer = self.index.writer(heap_size=256_000_000, num_threads=1)
        for d in docs:
            writer.add_document(tantivy.Document(body=d))
        writer.commit()
        writer.wait_merging_threads()
        self.index.reload()
        self.searcher = self.index.searcher()
        self.build = time.perf_counter() - t0

    def prepare(self, tokens):
        self.tokens = tokens

    def one(self, toks):
        t = self.tantivy
        if not toks:
            return []
        query = t.Query.boolean_query([(t.Occur.Should, t.Query.term_query(self.schema, "body", w))
                                       for w in toks])
        return self.searcher.search(query, K).hits

    def run(self):
        return [self.one(q) for q in self.tokens]


def overlap(a_ranks, b_ranks):
    """Mean share of b's top K that a also returned, over queries b answers."""
    shares = [len(set(a) & set(b)) / min(K, len(b)) for a, b in zip(a_ranks, b_ranks) if b]
    return sum(shares) / max(1, len(shares))


def median(xs):
    return statistics.median(xs)


def main():
    bench_dir = os.environ.get("ZORVA_BENCH_DIR", "build/bench/bench")
    driver = os.path.join(bench_dir, "bm25_driver")
    if not os.access(driver, os.X_OK):
        sys.exit("bm25_bench: %s is not built (cmake --preset bench)" % driver)
    docs = fortunes() + man_sections()
    rng = random.Random(20261215)
    queries = make_queries(docs, rng)
    print("bm25: %d documents (%.1f MB), %d queries, top %d, %d rounds, medians" %
          (len(docs), sum(len(d) for d in docs) / 1e6, len(queries), K, REPS))

    (o_build, o_qps, o_ranks), (f_build, f_qps, f_ranks), tokens = run_driver(driver, docs, queries)
    bm25s_peer = Bm25sPeer(docs)
    tantivy_peer = TantivyPeer(docs)
    peers = [bm25s_peer, tantivy_peer]
    for p in peers:
        p.prepare(tokens)
        p.run()  # warm-up
    qps = {id(p): [] for p in peers}
    ranks = {}
    for _ in range(REPS):
        for p in peers:
            t0 = time.perf_counter()
            ranks[id(p)] = p.run()
            qps[id(p)].append(len(queries) / (time.perf_counter() - t0))
    s_qps, t_qps = median(qps[id(bm25s_peer)]), median(qps[id(tantivy_peer)])
    s_ranks, t_ranks = ranks[id(bm25s_peer)], [[int(a.doc) for _, a in h] for h in ranks[id(tantivy_peer)]]

    print("%-22s %12s %12s" % ("engine", "build s", "queries/s"))
    print("%-22s %12.3f %12.1f" % ("zorvadb (C++)", o_build, o_qps))
    print("%-22s %12.3f %12.1f" % ("FTS5 (C API, same run)", f_build, f_qps))
    print("%-22s %12.3f %12.1f" % ("bm25s (batched)", bm25s_peer.build, s_qps))
    print("%-22s %12.3f %12.1f" % ("tantivy (Python)", tantivy_peer.build, t_qps))
    print("queries/s ratio: %.2fx tantivy (goal 1.0x)" % (o_qps / t_qps))
    print("queries/s ratio: %.2fx bm25s batched (goal 1.5x), %.2fx FTS5 (goal 5x)" %
          (o_qps / s_qps, o_qps / f_qps))
    print("build time ratio: %.2fx bm25s, %.2fx FTS5, %.2fx tantivy (peer time / ours)" %
          (bm25s_peer.build / o_build, f_build / o_build, tantivy_peer.build / o_build))
    print("top-%d overlap with FTS5 %.3f, bm25s %.3f, tantivy %.3f" %
          (K, overlap(o_ranks, f_ranks), overlap(o_ranks, s_ranks), overlap(o_ranks, t_ranks)))


if __name__ == "__main__":
    main()
