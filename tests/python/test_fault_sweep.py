"""A failed write, sync, rename, create or truncate never costs an
acknowledged memory, edge or forget, and a call that raised did not take
effect: a sample of tests/tools/fault_sweep.py's points (the full sweep is
run by hand; its docstring says how).

Each point runs the workload under the LD_PRELOAD shim, which fails one
file call (or every one from it on) with EIO or ENOSPC, then checks the
directory from a fresh process; after a failed fsync the writes it lost
are taken away first, as the next crash would. Needs a C compiler for the
shim.
"""
import json
import os
import shutil
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tools"))
import fault_sweep  # noqa: E402

# Spread evenly over every kind, errno, once/sticky and end: about 6 points
# each, a minute or two on 8 cores.
SAMPLE = 240


def _describe(results, limit=25):
    lines = []
    for r in results:
        for group, label in (("losses", "lost"), ("violations", "error => not done")):
            for kind, detail in r[group]:
                lines.append(f"{r['point']} failed {r['failed']}: {label}: {kind}: {detail}")
    return "\n".join(lines[:limit] + ([f"... {len(lines) - limit} more"] if len(lines) > limit
                                       else []))


@pytest.fixture(scope="module")
def sampled_sweep(tmp_path_factory):
    if shutil.which(os.environ.get("CC", "cc")) is None:
        pytest.skip("no C compiler for the fault shim")
    root = str(tmp_path_factory.mktemp("sweep"))
    jobs = min(8, os.cpu_count() or 2)
    summary, results = fault_sweep.sweep(sample=SAMPLE, seed=int(os.environ.get(
        "ZORVA_FAULT_SWEEP_SEED", "1")), jobs=jobs, root=root, progress=False)
    print(json.dumps(summary, indent=1))
    return summary, results


def test_the_shim_sees_and_fails_every_kind_of_call(sampled_sweep):
    summary, results = sampled_sweep
    # A shim that sees no call of a kind sweeps nothing of it.
    for end, counts in summary["calls_per_workload"].items():
        for kind in fault_sweep.KINDS:
            assert counts[kind] > 0, (end, kind, counts)
    failed = {r["point"][0] for r in results if r["failed"] is not None}
    assert failed == set(fault_sweep.KINDS)
    # A failed sync takes away what it lost before the check.
    assert any(r["dropped"] > 0 for r in results if r["point"][0] == "fsync")
    # The injected errno reaches the caller: some call raised with it.
    texts = {"EIO": "Input/output error", "ENOSPC": "No space left on device"}
    for errno_name, text in texts.items():
        assert any(text in e for r in results if r["point"][2] == errno_name
                   for _, e in r["errors"]), errno_name


def test_no_acknowledged_write_is_lost(sampled_sweep):
    summary, results = sampled_sweep
    assert summary["points"] >= SAMPLE // 2
    assert summary["lost"] == 0, (
        f"{summary['lost']} lost at {summary['points_with_loss']} of {summary['points']} points: "
        f"{summary['losses_by_kind']}\n" + _describe([r for r in results if r["losses"]]))


def test_a_call_that_raised_did_not_take_effect(sampled_sweep):
    summary, results = sampled_sweep
    assert summary["violations"] == 0, (
        f"{summary['violations']} at {summary['points_with_violation']} of {summary['points']} "
        f"points: {summary['violations_by_kind']}\n"
        + _describe([{**r, "losses": []} for r in results if r["violations"]]))
