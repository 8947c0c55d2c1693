"""The API key never shows, whatever its length or characters: the chat
stand-in echoes the authentication headers back (as they came, JSON-encoded
and URL-encoded, in the body and in reply headers), and neither the
RuntimeError text nor the ZORVADB_DEBUG lines hold the key in any of those
forms. The host of the URL is no secret: a transport error names it."""

import json
import urllib.parse

import pytest

import _zorvadb_python as zp
from test_graph_ops import GIST_PROMPT, talvi_with_facts

PROMPT = "memory extraction engine"
EXPANSION = "You help search a memory database"

KEYS = [
    "sk-7byt",                  # shorter than the old 8-byte floor
    'sk-"quoted"-key',          # JSON-escaped in the echo
    "sk-back\\slash",          # JSON-escaped in the echo
    "sk 50% off/key",           # URL-encoded with %, space and /
    "sk-" + "long" * 40,
]


def forms(key):
    return {key, json.dumps(key)[1:-1], json.dumps(key, ensure_ascii=False)[1:-1],
            urllib.parse.quote(key), urllib.parse.quote(key, safe=""),
            urllib.parse.quote_plus(key)}


def assert_no_key(text, key):
    for form in forms(key):
        assert form not in text, (form, text)
    assert "[redacted]" in text, text  # the echo did arrive


@pytest.mark.parametrize("key", KEYS)
@pytest.mark.parametrize("provider", ["openai", "anthropic"])
def test_error_text_holds_no_form_of_the_key(db, chat_stub, key, provider):
    chat_stub.use(provider, api_key=key)
    chat_stub.rules({"match": PROMPT, "status": 400, "echo": True})
    with pytest.raises(RuntimeError) as e:
        db.extract("user: hello")
    text = str(e.value)
    assert text.startswith("provider error: ")
    assert_no_key(text, key)
    # The stand-in did receive the key, and sent it back.
    (request,) = chat_stub.requests()
    assert key in request["headers"].get("authorization", request["headers"].get("x-api-key"))


@pytest.mark.parametrize("key", KEYS)
def test_debug_lines_hold_no_form_of_the_key(db, chat_stub, monkeypatch, capfd, key):
    chat_stub.use("openai", api_key=key)
    monkeypatch.setenv("ZORVADB_DEBUG", "1")
    talvi_with_facts(db)
    # The gist request fails with the echo; the expansion reply quotes it.
    chat_stub.rules({"match": GIST_PROMPT, "status": 400, "echo": True},
                    {"match": EXPANSION, "echo": True})
    capfd.readouterr()
    assert db.consolidate(2) == []
    db.search_expanded("Where does Talvi sail?")
    err = capfd.readouterr().err
    assert "[consolidate] LLM call failed for 'Talvi': provider error: " in err
    assert "[expand_query] input=" in err
    for line in err.splitlines():
        if line.startswith(("[consolidate] LLM call failed", "[expand_query]")):
            assert_no_key(line, key)
    for form in forms(key):
        assert form not in err


def test_transport_error_names_the_host_but_not_the_user_info_or_query(db, chat_stub,
                                                                        monkeypatch):
    monkeypatch.setenv("ZORVADB_LLM_BASE_URL",
                       "http://agent:pw-in-url@127.0.0.1:9/v1/chat/completions?key=q-in-url")
    with pytest.raises(RuntimeError) as e:
        db.extract("user: hello")
    text = str(e.value)
    assert text.startswith("http error: ")
    assert "127.0.0.1 port 9" in text, text
    assert "pw-in-url" not in text and "q-in-url" not in text
