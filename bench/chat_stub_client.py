"""The benchmarks' side of the tests' chat stand-in (tests/python/chat_stub.py):
start it in its own process with ZORVADB_LLM_* pointing at it, and script its
replies through its control requests."""
import contextlib
import json
import os
import subprocess
import sys
import urllib.request

STUB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python",
                    "chat_stub.py")


def post(port, path, payload):
    """One control request (for example "/_stub/rules"); the stub answers at once."""
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}",
                                 data=json.dumps(payload).encode(), method="POST")
    # Straight to the stub, whatever proxies the environment names.
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(req, timeout=60) as resp:
        resp.read()


@contextlib.contextmanager
def chat_stub():
    """Yields the port of a running stub, OpenAI-shaped, with ZORVADB_LLM_PROVIDER,
    _API_KEY and _BASE_URL set for it and ZORVADB_DEBUG unset."""
    proc = subprocess.Popen([sys.executable, STUB], stdout=subprocess.PIPE, text=True)
    try:
        port = int(proc.stdout.readline())
        os.environ.update({"ZORVADB_LLM_PROVIDER": "openai", "ZORVADB_LLM_API_KEY": "k",
                           "ZORVADB_LLM_BASE_URL": f"http://127.0.0.1:{port}/v1/chat/completions",
                           "NO_PROXY": "127.0.0.1", "no_proxy": "127.0.0.1"})
        os.environ.pop("ZORVADB_DEBUG", None)
        yield port
    finally:
        proc.kill()
        proc.wait()
