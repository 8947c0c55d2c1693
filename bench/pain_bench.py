"""PainRegistry.check_triggers as the signals grow: 10k, 100k and 1M signals
(ZORVA_PAIN_BENCH_SIZES), through the Python module, beside the same match
written in plain Python by a user (a dict from lower-cased trigger to the
signals holding it, probed with every substring of each keyword), in the
same run.

Each signal has two or three triggers drawn from a vocabulary of N/2 words;
a check asks with 32 keywords (a turn's worth), then with N/100 keywords
(a long document's), each keyword a vocabulary word inside a longer token
so the match is a real substring one. Printed: p50 of 9 checks per column,
the time per keyword, and the ratio to the plain-Python index. A check
costs its keywords and their matches, not the signals: with 32 keywords
the time stays flat down the rows, and with N/100 it grows with N (the
time per keyword rises only as the trigger table outgrows the caches).

ZORVA_PYTHON_MODULE_DIR points at a developer build of _zorvadb_python
instead of the installed module.
"""
import os
import random
import statistics
import sys
import time

_override = os.environ.get("ZORVA_PYTHON_MODULE_DIR")
if _override:
    sys.path.insert(0, _override)

import _zorvadb_python as zp  # noqa: E402
import numpy as np  # noqa: E402

SIZES = [int(s) for s in os.environ.get("ZORVA_PAIN_BENCH_SIZES", "10000,100000,1000000").split(",")]
CHECKS = 9


class PlainIndex:
    """The match a user would write: trigger -> signals, substrings probed."""

    def __init__(self):
        self.signals = []
        self.by_trigger = {}
        self.lengths = set()
        self.intensities = None
        self.trigger_counts = None

    def seal(self):
        self.intensities = np.array([s[1] for s in self.signals], dtype=np.float32)
        self.trigger_counts = np.array([len(s[2]) for s in self.signals], dtype=np.float32)

    def record(self, description, intensity, triggers):
        i = len(self.signals)
        self.signals.append((description, intensity, triggers))
        for t in triggers:
            t = t.lower()
            self.by_trigger.setdefault(t, []).append(i)
            self.lengths.add(len(t))

    def check(self, keywords):
        reached = set()
        lengths = sorted(self.lengths)
        for k in keywords:
            k = k.lower()
            for n in lengths:
                if n > len(k):
                    break
                for at in range(len(k) - n + 1):
                    if k[at:at + n] in self.by_trigger:
                        reached.add(k[at:at + n])
        matched = {}
        for t in reached:
            for i in self.by_trigger[t]:
                matched[i] = matched.get(i, 0) + 1
        # Scores in f32 as the module's, ties in recording order.
        idx = np.fromiter(matched.keys(), dtype=np.int64, count=len(matched))
        counts = np.fromiter(matched.values(), dtype=np.float32, count=len(matched))
        share = counts / self.trigger_counts[idx] * self.intensities[idx]
        ranked = idx[np.lexsort((idx, -share))]
        lines = []
        for i in ranked[:5]:
            d, intensity, triggers = self.signals[i]
            lines.append(f"CAUTION: {d} (pain: {float(np.float32(intensity)):.2f}). Triggers: [{', '.join(triggers)}]")
        return "\n".join(lines)


def p50(fn, *args):
    times = []
    out = None
    for _ in range(CHECKS):
        t0 = time.perf_counter()
        out = fn(*args)
        times.append(time.perf_counter() - t0)
    return statistics.median(times), out


def main():
    rng = random.Random(11)
    memory = "00000000-0000-4000-8000-000000000001"
    print(f"{'signals':>9} {'keywords':>8} {'zorva p50':>11} {'us/keyword':>10} "
          f"{'plain p50':>11} {'ratio':>6}")
    for n in SIZES:
        vocab = [f"w{i:x}q" for i in range(max(1, n // 2))]
        reg = zp.PainRegistry(max_warnings=5)
        plain = PlainIndex()
        for i in range(n):
            triggers = rng.sample(vocab, rng.choice((2, 3))) if len(vocab) >= 3 else vocab[:]
            intensity = round(rng.random(), 3)
            reg.record_pain(memory, intensity, triggers, f"signal {i}")
            plain.record(f"signal {i}", intensity, triggers)
        plain.seal()
        for nk in (32, max(32, n // 100)):
            keywords = [f"x{rng.choice(vocab)}z" for _ in range(nk)]
            tz, oz = p50(reg.check_triggers, keywords)
            tp, op = p50(plain.check, keywords)
            same = "" if oz == op else "  (answers differ)"
            print(f"{n:>9} {nk:>8} {tz * 1e3:>9.3f}ms {tz / nk * 1e6:>10.3f} "
                  f"{tp * 1e3:>9.3f}ms {tz / tp:>6.2f}{same}", flush=True)


if __name__ == "__main__":
    main()
