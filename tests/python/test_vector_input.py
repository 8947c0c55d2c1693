"""The forms a vector argument may take: every sequence of numbers gives the
same values, whatever its type, and every refusal names the argument the
same way.

Eight memories hold the unit vectors e0..e7, so a search ranks them by the
query's first eight values: a form read with wrong values (another item
type, another layout, items other than the sequence gives) ranks them in
another order.
"""

import array

import numpy as np
import pytest

DIM = 384
VALUES = [0.5, 0.25, 1.0, 0.125, 0.75, 0.0625, 0.375, 0.875]  # exact in f16
WANT_ORDER = sorted(range(8), key=lambda i: -VALUES[i])


def query():
    return VALUES + [0.0] * (DIM - len(VALUES))


@pytest.fixture
def units(db):
    ids = []
    for i in range(8):
        v = [0.0] * DIM
        v[i] = 1.0
        ids.append(db.store(f"unit vector {i}", "semantic", embedding=v))
    return ids


class ReversedList(list):
    """A list whose items, read through the sequence protocol, run backwards."""

    def __getitem__(self, i):
        return list.__getitem__(self, len(self) - 1 - i)


class ReversedArray(np.ndarray):
    def __getitem__(self, i):
        return np.ndarray.__getitem__(self.view(np.ndarray), len(self) - 1 - i)


class Sneaky:
    """A number whose conversion empties the list it sits in."""

    def __init__(self, owner):
        self.owner = owner

    def __float__(self):
        self.owner.clear()
        return 0.5


def forms():
    q = query()
    f32 = np.array(q, dtype=np.float32)
    doubled = np.repeat(np.array(q, dtype=np.float32), 2)
    return [
        ("list of floats", q),
        ("list with ints", [int(x) if x == 1.0 else x for x in q]),
        ("tuple", tuple(q)),
        ("numpy float32", f32),
        ("numpy float64", np.array(q, dtype=np.float64)),
        ("numpy float16", np.array(q, dtype=np.float16)),
        ("numpy big-endian float32", np.array(q, dtype=">f4")),
        ("numpy strided view", doubled[::2]),
        ("numpy read-only", np.frombuffer(f32.tobytes(), dtype=np.float32)),
        ("array f", array.array("f", q)),
        ("array d", array.array("d", q)),
        ("memoryview of array f", memoryview(array.array("f", q))),
        ("memoryview of numpy float64", memoryview(np.array(q, dtype=np.float64))),
    ]


@pytest.mark.parametrize("what,vector", forms(), ids=[f[0] for f in forms()])
def test_every_form_gives_the_same_values(db, units, what, vector):
    hits = db.search(vector, 8)
    assert [h.id for h in hits] == [units[i] for i in WANT_ORDER], what
    # Stored from this form, it is the query's own vector.
    mid = db.store(f"stored from {what}", "semantic", embedding=vector)
    assert db.search(query(), 1)[0].id == mid


def test_subclasses_give_their_own_items(db, units):
    # Read through the sequence protocol, these run backwards: a vector with
    # the query's values at the end, which matches none of the units.
    q = query()
    backwards = list(reversed(q))
    for vector in (ReversedList(backwards), np.array(backwards, dtype=np.float32).view(ReversedArray)):
        hits = db.search(vector, 8)
        assert [h.id for h in hits] == [units[i] for i in WANT_ORDER], type(vector).__name__


ERRORS = [
    ("a str", "abc", TypeError, "argument 'embedding': expected a sequence, got str"),
    ("an int", 5, TypeError, "argument 'embedding': expected a sequence, got int"),
    ("a None item", [0.5, None], TypeError, "argument 'embedding': expected float, got NoneType"),
    ("a str item", [0.5, "1"], TypeError, "argument 'embedding': expected float, got str"),
    ("a str item in a tuple", (0.5, "1"), TypeError,
     "argument 'embedding': expected float, got str"),
    ("a str item in a numpy array", np.array(["1", "2"]), TypeError,
     "argument 'embedding': expected float, got str_"),
]


@pytest.mark.parametrize("what,vector,kind,message", ERRORS, ids=[e[0] for e in ERRORS])
def test_refusals_name_the_argument(db, what, vector, kind, message):
    with pytest.raises(kind) as info:
        db.search(vector, 3)
    assert str(info.value) == message
    with pytest.raises(kind) as info:
        db.store("refused", "semantic", embedding=vector)
    assert str(info.value) == message


def test_refusals_of_array_shapes(db):
    # A two-dimensional array's items are arrays; a released view has none.
    with pytest.raises(TypeError) as info:
        db.search(np.zeros((2, DIM), dtype=np.float32), 3)
    assert str(info.value).startswith("argument 'embedding': ")
    view = memoryview(array.array("f", query()))
    view.release()
    with pytest.raises(ValueError) as info:
        db.search(view, 3)
    assert str(info.value) == (
        "argument 'embedding': operation forbidden on released memoryview object")


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_non_finite_values_in_an_array(db, dtype):
    vector = np.array(query(), dtype=dtype)
    vector[5] = np.nan
    with pytest.raises(RuntimeError) as info:
        db.search(vector, 3)
    assert str(info.value) == "embedding contains a non-finite value at index 5"
    # A double beyond the f32 range is an infinity once narrowed.
    vector = np.array(query(), dtype=np.float64)
    vector[7] = 1e300
    with pytest.raises(RuntimeError) as info:
        db.search(array.array("d", vector), 3)
    assert str(info.value) == "embedding contains a non-finite value at index 7"


def test_a_list_emptied_by_its_own_item(db):
    vector = [0.5] * DIM
    vector[3] = Sneaky(vector)
    with pytest.raises(IndexError) as info:
        db.search(vector, 3)
    assert str(info.value) == "argument 'embedding': list index out of range"
