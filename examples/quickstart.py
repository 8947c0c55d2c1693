"""A first session with ZorvaDB: store, relate, search, recall, run turns, reopen.

Run with `make demo`, or `python3 examples/quickstart.py [data_dir]` after
`pip install .`.
"""

import shutil
import sys
import tempfile

from _zorvadb_python import ZorvaDB


def main():
    data_dir = sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="zorvadb-demo-")
    print(f"data directory: {data_dir}")

    db = ZorvaDB(data_dir)
    ids = {
        "espresso": db.store("Espresso needs finely ground beans and 9 bar of pressure",
                             "procedural", tags=["coffee"]),
        "grinder": db.store("The burr grinder in the kitchen is set to step 4", "semantic",
                            tags=["coffee", "kitchen"]),
        "meeting": db.store("Weekly planning meeting moved to Tuesday 10:00", "episodic",
                            tags=["work"]),
        "deploy": db.store("Never deploy on Friday afternoons", "anti_pattern", tags=["work"]),
        "oncall": db.store("The on-call rotation changes every Monday", "semantic",
                           tags=["work"], embedding=None),
    }
    print(f"stored {len(ids)} memories")

    db.relate(ids["grinder"], ids["espresso"], "supports", 0.8, None, None)
    print("related the grinder setting to the espresso recipe")

    query = "Espresso needs finely ground beans"
    print(f"\nsearch by text: {query!r}")
    for hit in db.search_text(query, k=3):
        print(f"  {hit!r}  {db.get_memory(hit.id)['content']}")

    print("\nsearch by vector: a memory stored with a vector of its own")
    vector = [0.0] * 384
    vector[0] = 1.0
    own = db.store("A memory stored with its own vector", "semantic", embedding=vector)
    for hit in db.search(vector, 2):
        print(f"  {hit!r}  {db.get_memory(hit.id)['content']}")

    print("\nZQL: RECALL memories WHERE tag = work LIMIT 5")
    result = db.recall("RECALL memories WHERE tag = work LIMIT 5")
    print(f"  {result!r}")
    for part in result.text.split("\n---\n"):
        print(f"  | {part}")

    print("\nconversation turns through the cognitive pipeline")
    rule = db.store("Always mention the ticket number", "procedural", tags=["scope:always"])
    turns = [
        ("How do I set up the espresso grinder?", "Set the burr grinder to step 4."),
        ("Actually I meant the kitchen grinder", "That one is also on step 4."),
        ("Maybe we should deploy the new build on Friday", "Deploys on Friday are risky."),
    ]
    for turn_id, (message, reply) in enumerate(turns, start=1):
        r = db.process_turn(message, reply, turn_id, project_context="demo")
        print(f"  turn {turn_id}: {message!r}")
        print(f"    context: {len(r['context'])} memories"
              f" (standing rule included: {rule in [m['id'] for m in r['context']]}),"
              f" +{len(r['delta_added'])} / -{len(r['delta_removed'])} since last turn")
        print(f"    sentiment {r['sentiment']:+.2f}, correction: {r['correction_id'] is not None},"
              f" actions: {[a['action_type'] for a in r['detected_actions']]},"
              f" knowledge gaps: {r['phantom_count']}")
        if r["predicted_topics"]:
            print(f"    next topics: {r['predicted_topics']}")

    db.close()
    print("\nclosed; reopening")

    db = ZorvaDB(data_dir)
    for name, mid in ids.items():
        memory = db.get_memory(mid)
        print(f"  {name:9} {memory['memory_type']:12} {memory['content']}")
    db.close()

    if len(sys.argv) <= 1:
        shutil.rmtree(data_dir)


if __name__ == "__main__":
    main()
