"""CognitionStream, StreamAlertPy, TrajectoryTracker and PainRegistry."""

import pytest

import _zorvadb_python as zp

ID_A = "67e55044-10b1-426f-9247-bb680e5fe0c8"
ID_B = "0f8fad5b-d9cb-469f-a165-70867728950e"


def feed(stream, text):
    for word in text.split(" "):
        stream.feed_token(word + " ")


class TestCognitionStream:
    def test_drain_returns_everything_fed_and_empties(self):
        s = zp.CognitionStream()
        feed(s, "the sky is blue")
        assert s.drain_buffer() == "the sky is blue "
        assert s.drain_buffer() == ""

    @pytest.mark.parametrize("size", [0, 1, 2])
    def test_small_buffers_keep_every_token(self, size):
        s = zp.CognitionStream(buffer_size=size)
        feed(s, "a b c d")
        assert s.drain_buffer() == "a b c d "

    def test_check_alerts_keeps_the_tokens(self):
        s = zp.CognitionStream(None)
        feed(s, "the deploy runs on friday")
        assert s.check_alerts([]) == []
        s.check_alerts([(ID_A, "the deploy runs on friday")])
        assert s.drain_buffer() == "the deploy runs on friday "

    def test_reinforcement_alert(self):
        s = zp.CognitionStream()
        feed(s, "the deploy runs on friday")
        alerts = s.check_alerts([(ID_A, "the deploy runs on friday")])
        assert len(alerts) == 1
        a = alerts[0]
        assert (a.alert_type, a.memory_id, a.message) == ("reinforcement", ID_A, "")
        assert repr(a) == f"StreamAlert(type='reinforcement', memory_id='{ID_A}')"

    def test_contradiction_alert_message(self):
        s = zp.CognitionStream()
        feed(s, "the deploy actually runs on monday not friday")
        alerts = s.check_alerts([(ID_B, "the deploy runs on friday")])
        assert [a.alert_type for a in alerts] == ["contradiction"]
        assert alerts[0].memory_id == ID_B
        assert alerts[0].message == (
            "AI said: the deploy actually runs on monday not friday ; "
            "stored: the deploy runs on friday")

    def test_invalid_id_in_a_later_pair_raises(self):
        s = zp.CognitionStream()
        with pytest.raises(RuntimeError) as info:
            s.check_alerts([(ID_A, "fact"), ("not-a-uuid", "fact")])
        assert str(info.value).startswith("invalid UUID: ")

    @pytest.mark.parametrize("facts", [
        [(ID_A,)], [(ID_A, "f", "extra")], [[ID_A, "f"]], [(ID_A, 5)], "ab", [ID_A],
    ])
    def test_facts_must_be_tuples_of_two_str(self, facts):
        with pytest.raises(TypeError) as info:
            zp.CognitionStream().check_alerts(facts)
        assert "known_facts" in str(info.value)

    def test_the_alert_is_a_snapshot(self):
        s = zp.CognitionStream()
        feed(s, "alpha beta gamma")
        alerts = s.check_alerts([(ID_A, "alpha beta gamma")])
        s.drain_buffer()
        assert alerts[0].alert_type == "reinforcement"
        with pytest.raises(AttributeError):
            alerts[0].alert_type = "other"


class TestTrajectoryTracker:
    def test_fresh_tracker(self):
        t = zp.TrajectoryTracker()
        assert t.get_resume_context() is None
        assert t.predict_next_topics() == []

    @pytest.mark.parametrize("state,shown", [
        ("narrowed_to:  postgres ", "You narrowed down to: postgres"),
        ("decided:  use sqlite", "You decided on: use sqlite"),
        ("decided", "You decided on: decided"),
        ("Decided", None),
        ("investigating", None),
        ("", None),
        ("something else", None),
    ])
    def test_decision_states(self, state, shown):
        t = zp.TrajectoryTracker()
        t.record_turn("databases", state, [])
        text = t.get_resume_context()
        assert text.startswith("You were working on: databases")
        if shown is None:
            assert "narrowed" not in text and "decided" not in text.lower()
        else:
            assert shown in text

    def test_open_questions_and_predictions(self):
        t = zp.TrajectoryTracker(max_turns=5)
        t.record_turn("storage", "investigating", ["which page size?"])
        t.record_turn("indexes", "completed", [])
        topics = t.predict_next_topics()
        assert 0 < len(topics) <= 3
        assert all(isinstance(x, str) for x in topics)

    def test_turn_ids_stop_growing_when_full(self):
        # The turn id is the number of turns held before the call, which is
        # capped at max_turns; the resume context shows the previous topics.
        t = zp.TrajectoryTracker(max_turns=2)
        for i in range(5):
            t.record_turn(f"topic{i}", "investigating", [])
        text = t.get_resume_context()
        assert "topic4" in text and "topic0" not in text and "topic2" not in text

    @pytest.mark.parametrize("args", [
        (1, "investigating", []), ("t", None, []), ("t", "investigating", "q"),
        ("t", "investigating", [1]),
    ])
    def test_argument_types(self, args):
        with pytest.raises(TypeError):
            zp.TrajectoryTracker().record_turn(*args)


class TestPainRegistry:
    def test_empty_registry(self):
        assert zp.PainRegistry().check_triggers(["anything"]) == ""

    def test_matching_and_cap(self):
        p = zp.PainRegistry(max_warnings=2)
        p.record_pain(ID_A, 0.9, ["deploy"], "broke prod")
        p.record_pain(ID_B, 0.5, ["deploy", "friday"], "late rollback")
        p.record_pain(ID_B, 0.2, ["deploy"], "noise")
        text = p.check_triggers(["deploy on friday"])
        lines = text.split("\n")
        assert len(lines) == 2
        assert lines[0] == "CAUTION: broke prod (pain: 0.90). Triggers: [deploy]"
        assert lines[1] == "CAUTION: late rollback (pain: 0.50). Triggers: [deploy, friday]"
        assert p.check_triggers(["unrelated"]) == ""

    def test_intensity_is_not_range_checked(self):
        p = zp.PainRegistry()
        p.record_pain(ID_A, 7, ["x"], "big")
        assert "(pain: 7.00)" in p.check_triggers(["x"])

    def test_invalid_memory_id_records_nothing(self):
        p = zp.PainRegistry()
        with pytest.raises(RuntimeError) as info:
            p.record_pain("nope", 0.5, ["x"], "d")
        assert str(info.value).startswith("invalid UUID: ")
        assert p.check_triggers(["x"]) == ""

    @pytest.mark.parametrize("args", [
        (ID_A, "high", ["x"], "d"), (ID_A, 0.5, "x", "d"), (ID_A, 0.5, ["x"], None),
        (None, 0.5, ["x"], "d"),
    ])
    def test_argument_types(self, args):
        with pytest.raises(TypeError):
            zp.PainRegistry().record_pain(*args)


class TestExclusiveBorrow:
    """record_turn and record_pain take the object exclusively: a callback
    that re-enters the same object during argument conversion is refused,
    and so is a call from another thread meanwhile; each is told what holds
    the object."""

    def test_reentrant_record_turn_is_refused(self):
        t = zp.TrajectoryTracker()
        seen = []

        class Questions:
            def __len__(self):
                return 1

            def __getitem__(self, i):
                if i > 0:
                    raise IndexError
                try:
                    t.get_resume_context()
                except RuntimeError as e:
                    seen.append(str(e))
                return "q"

        t.record_turn("topic", "investigating", Questions())
        assert seen == ["the TrajectoryTracker object is borrowed exclusively by its "
                        "record_turn() call, from inside which this call was made on the same "
                        "thread; call again after that call returns"]
        # The borrow is released afterwards.
        assert t.get_resume_context() is not None

    def test_reentrant_record_pain_is_refused(self):
        p = zp.PainRegistry()
        seen = []

        class Triggers:
            def __len__(self):
                return 1

            def __getitem__(self, i):
                if i > 0:
                    raise IndexError
                try:
                    p.record_pain(ID_A, 1.0, ["x"], "inner")
                except RuntimeError as e:
                    seen.append(str(e))
                return "outer"

        p.record_pain(ID_A, 1.0, Triggers(), "d")
        assert seen == ["PainRegistry.record_pain() was called from inside another call on the "
                        "same PainRegistry object, which holds it borrowed until it returns; "
                        "call it after that call returns"]
        assert p.check_triggers(["outer"]).count("CAUTION") == 1

    @pytest.mark.parametrize("make,holder,intruder,text", [
        (zp.TrajectoryTracker,
         lambda t, seq: t.record_turn("topic", "investigating", seq),
         lambda t: t.get_resume_context(),
         "the TrajectoryTracker object is borrowed exclusively by its record_turn() call on "
         "another thread; try again when it finishes"),
        (zp.TrajectoryTracker,
         lambda t, seq: t.record_turn("topic", "investigating", seq),
         lambda t: t.record_turn("other", "investigating", []),
         "TrajectoryTracker.record_turn() cannot run now: the TrajectoryTracker object is "
         "borrowed exclusively by a record_turn() call on another thread; try again when it "
         "finishes"),
        (zp.PainRegistry,
         lambda p, seq: p.check_triggers(seq),
         lambda p: p.record_pain(ID_A, 1.0, ["x"], "d"),
         "PainRegistry.record_pain() cannot run now: the PainRegistry object is borrowed by 1 "
         "call on other threads; try again when it finishes"),
    ])
    def test_a_call_from_another_thread_is_told_what_holds_the_object(self, make, holder,
                                                                      intruder, text):
        """The holder's argument conversion lets other threads run (it waits
        in Python code); a call on another thread meanwhile is refused."""
        import threading
        obj = make()
        inside, done = threading.Event(), threading.Event()

        class Waiting:
            def __len__(self):
                return 1

            def __getitem__(self, i):
                if i > 0:
                    raise IndexError
                inside.set()
                done.wait(10)
                return "q"

        t = threading.Thread(target=holder, args=(obj, Waiting()))
        t.start()
        inside.wait(10)
        try:
            with pytest.raises(RuntimeError) as e:
                intruder(obj)
        finally:
            done.set()
            t.join()
        assert str(e.value) == text
        intruder(obj)  # free again
