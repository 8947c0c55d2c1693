"""A first session with ZorvaDB: store, relate, search, recall, reopen.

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
