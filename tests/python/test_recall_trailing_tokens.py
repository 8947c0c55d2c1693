"""recall answers the query as written, or fails: nothing after a statement is dropped."""

import pytest


@pytest.fixture
def tagged(db):
    db.store("a work memory about the quarterly report", "semantic", tags=["work"])
    db.store("a home memory about watering the plants", "semantic", tags=["home"])
    db.store("a memory about coffee beans", "semantic", tags=["food"])
    return db


# Each of these once answered with the filter or the rest of the text
# silently left out.
@pytest.mark.parametrize("query, error", [
    ("RECALL memories LIMIT 5 WHERE tag = work",
     "query error: expected Eof, found Where ('WHERE') at position 24"),
    ("RECALL memories ABOUT coffee",
     "query error: expected Eof, found Identifier ('ABOUT') at position 16"),
    ("RECALL memories WHERE tag = home; DROP",
     "query error: expected Eof, found Identifier ('DROP') at position 34"),
    ("RECALL memories WHERE tag = home;;",
     "query error: expected Eof, found Semicolon (';') at position 33"),
])
def test_tokens_after_a_statement_fail_the_query(tagged, query, error):
    with pytest.raises(RuntimeError) as info:
        tagged.recall(query)
    assert str(info.value) == error


@pytest.mark.parametrize("query", [
    "RECALL memories WHERE tag = home LIMIT 5",
    "RECALL memories WHERE tag = home LIMIT 5;",
    "RECALL memories WHERE tag = home ;",
])
def test_one_closing_semicolon_is_accepted(tagged, query):
    r = tagged.recall(query)
    assert (r.memory_count, r.text) == (1, "a home memory about watering the plants")
