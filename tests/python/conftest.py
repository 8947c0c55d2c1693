"""Shared fixtures of the Python tests.

The tests import the installed module (``pip install .``). For a developer
build, point ZORVA_PYTHON_MODULE_DIR at the folder that holds
_zorvadb_python.abi3.so to test that build instead.
"""

import os
import subprocess
import sys
import time

_override = os.environ.get("ZORVA_PYTHON_MODULE_DIR")
if _override:
    sys.path.insert(0, _override)

import pytest  # noqa: E402

import _zorvadb_python as zp  # noqa: E402


@pytest.fixture
def module():
    return zp


@pytest.fixture
def db(tmp_path):
    handle = zp.ZorvaDB(str(tmp_path / "data"))
    yield handle
    handle.close()


@pytest.fixture
def data_dir(tmp_path):
    return str(tmp_path / "data")


# A proxy that answers every connection, after a pause, with 502: a hosted
# embedding provider behind it fails each attempt slowly, then retries with
# its own pauses (about four seconds in all). It runs in its own process so
# it answers even while a call holds the interpreter lock; it logs each
# connection to a file.
_PROXY = r"""
import socket, sys, threading, time
delay, log = float(sys.argv[1]), sys.argv[2]
srv = socket.socket()
srv.bind(("127.0.0.1", 0))
srv.listen(64)
print(srv.getsockname()[1], flush=True)
lock = threading.Lock()
def serve(conn):
    with conn:
        conn.recv(65536)
        with lock, open(log, "a") as f:
            f.write("connect\n")
        time.sleep(delay)
        conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
while True:
    c, _ = srv.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
"""


class SlowEndpoint:
    def __init__(self, log):
        self.log = log

    def connections(self):
        if not os.path.exists(self.log):
            return 0
        with open(self.log) as f:
            return len(f.readlines())

    def wait_for_connection(self):
        while self.connections() == 0:
            time.sleep(0.01)


@pytest.fixture
def slow_provider(tmp_path, monkeypatch):
    """A ZorvaDB whose hosted embedding provider reaches only the slow proxy."""
    log = str(tmp_path / "proxy.log")
    proc = subprocess.Popen([sys.executable, "-c", _PROXY, "0.3", log],
                            stdout=subprocess.PIPE, text=True)
    try:
        port = int(proc.stdout.readline())
        for name in ["HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"]:
            monkeypatch.setenv(name, f"http://127.0.0.1:{port}")
        for name in ["NO_PROXY", "no_proxy"]:
            monkeypatch.delenv(name, raising=False)
        db = zp.ZorvaDB(str(tmp_path / "data"), embedding_provider="openai",
                        embedding_api_key="k")
        try:
            yield db, SlowEndpoint(log)
        finally:
            db.close()
    finally:
        proc.kill()
        proc.wait()


# ---- the chat service stand-in ---------------------------------------------

_CHAT_PATHS = {"openai": "/v1/chat/completions", "anthropic": "/v1/messages",
               "ollama": "/api/chat"}


class ChatStub:
    """Client of chat_stub.py: scripts its replies and reads what it got."""

    def __init__(self, port, monkeypatch):
        self.port = port
        self._monkeypatch = monkeypatch

    def _call(self, method, path, payload=None):
        import json
        import urllib.request
        data = None if payload is None else json.dumps(payload).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data,
                                     method=method)
        # The control channel goes straight to the stub, whatever proxies the
        # environment names.
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(req, timeout=10) as resp:
            return json.loads(resp.read() or b"null")

    def use(self, provider, api_key="stub-key-0123456789"):
        """Points ZORVADB_LLM_* at the stub in the provider's wire shape."""
        mp = self._monkeypatch
        mp.setenv("ZORVADB_LLM_PROVIDER", provider)
        mp.setenv("ZORVADB_LLM_BASE_URL",
                  f"http://127.0.0.1:{self.port}{_CHAT_PATHS[provider]}")
        if api_key is None:
            mp.delenv("ZORVADB_LLM_API_KEY", raising=False)
        else:
            mp.setenv("ZORVADB_LLM_API_KEY", api_key)

    def rules(self, *rules):
        self._call("POST", "/_stub/rules", {"rules": list(rules)})

    def queue(self, *replies):
        self._call("POST", "/_stub/queue", {"replies": list(replies)})

    def release(self):
        """Lets every held reply go."""
        self._call("POST", "/_stub/release", {})

    def requests(self):
        return self._call("GET", "/_stub/requests")

    def close_before_release(self, db, worker):
        """Closes db while worker's call waits for a held reply, which is let
        go only once close has had time to begin waiting for the call."""
        import threading
        releaser = threading.Timer(0.5, self.release)
        releaser.start()
        try:
            db.close()
            assert not worker.is_alive()  # close returned after the call
        finally:
            releaser.join()
            worker.join()


@pytest.fixture
def chat_stub(monkeypatch):
    """A chat service on 127.0.0.1 in a separate process, OpenAI-shaped by
    default; ZORVADB_LLM_PROVIDER, _BASE_URL and _API_KEY point at it."""
    stub = os.path.join(os.path.dirname(__file__), "chat_stub.py")
    proc = subprocess.Popen([sys.executable, stub], stdout=subprocess.PIPE, text=True)
    try:
        port = int(proc.stdout.readline())
        for name in ["ZORVADB_LLM_MODEL", "ZORVADB_EXTRACTION_QUALITY_THRESHOLD",
                     "ZORVADB_EXTRACTION_PASSES", "ZORVADB_DEBUG"]:
            monkeypatch.delenv(name, raising=False)
        for name in ["http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"]:
            monkeypatch.delenv(name, raising=False)
        monkeypatch.setenv("NO_PROXY", "127.0.0.1")
        monkeypatch.setenv("no_proxy", "127.0.0.1")
        client = ChatStub(port, monkeypatch)
        client.use("openai")
        yield client
    finally:
        proc.kill()
        proc.wait()
