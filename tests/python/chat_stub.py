"""A stand-in chat service for the tests, run as its own process.

It answers on 127.0.0.1 in the wire shape the request path names:
"/v1/chat/completions" (OpenAI), "/v1/messages" (Anthropic) and
"/api/chat" (Ollama). Being a separate process it answers whatever the
test's interpreter is doing, the interpreter lock included.

Control requests (JSON bodies) from the test:
  POST /_stub/rules     {"rules": [rule, ...]}  replaces the rules
  POST /_stub/queue     {"replies": [rule, ...]} appends to the queue
  GET  /_stub/requests  every chat request so far: method, path, headers, body
  POST /_stub/release   lets every held reply go, now and later
  POST /_stub/reset     forgets rules, queue and requests

A chat request takes the first rule whose "match" text occurs in its body
(the system prompt, say), else the next queued reply, else an empty
extraction. A rule or reply: "text" (the model's answer), "status"
(default 200; other statuses send "text" as the raw body), "delay"
(seconds before answering), "hold" (wait for /_stub/release before
answering), "close" (drop the connection unanswered), "silent" (keep the
connection open and never answer) and "echo" (the text is the request's
authentication headers, Authorization and x-api-key, as a service that
quotes a bad request would write them: as they came, JSON-encoded and
URL-encoded; they are sent back as reply headers too).

Run: python chat_stub.py; it prints its port on the first line.
"""

import json
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

EMPTY = '{"memories": [], "entities": []}'

_lock = threading.Lock()
_rules = []
_queue = []
_requests = []
_released = threading.Event()
_never = threading.Event()

ECHOED = ("authorization", "x-api-key")


def _wire_body(path, text):
    if path.endswith("/v1/messages"):
        return {"id": "msg_1", "type": "message", "role": "assistant",
                "content": [{"type": "text", "text": text}]}
    if path.endswith("/api/chat"):
        return {"model": "stub", "message": {"role": "assistant", "content": text}, "done": True}
    return {"id": "chatcmpl-1", "object": "chat.completion",
            "choices": [{"index": 0, "message": {"role": "assistant", "content": text},
                         "finish_reason": "stop"}]}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body go out as two writes; without this the body waits
    # for the client's delayed ACK (about 40 ms a reply).
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def _body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n).decode("utf-8", "replace") if n else ""

    def _send(self, status, body, content_type="application/json", extra_headers=()):
        data = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        for name, value in extra_headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def _echo(self):
        """The authentication headers in the three forms, and as headers."""
        sent = {k.lower(): v for k, v in self.headers.items() if k.lower() in ECHOED}
        plain = "; ".join(f"{k}: {v}" for k, v in sent.items())
        text = (f"you sent {plain} | as JSON {json.dumps(sent)} | "
                f"url-encoded {urllib.parse.urlencode(sent)} {urllib.parse.quote(plain)}")
        # Header values must be Latin-1; the key's JSON form always is.
        headers = [(f"X-Echo-{k}", json.dumps(v)) for k, v in sent.items()]
        return text, headers

    def do_GET(self):
        if self.path == "/_stub/requests":
            with _lock:
                self._send(200, json.dumps(_requests))
        else:
            self._send(404, "{}")

    def do_POST(self):
        body = self._body()
        if self.path.startswith("/_stub/"):
            return self._control(self.path, json.loads(body or "{}"))
        with _lock:
            _requests.append({"method": self.command, "path": self.path,
                              "headers": {k.lower(): v for k, v in self.headers.items()},
                              "body": body})
            rule = next((r for r in _rules if r.get("match") and r["match"] in body), None)
            if rule is None and _queue:
                rule = _queue.pop(0)
        rule = rule or {"text": EMPTY}
        if rule.get("silent"):
            _never.wait()  # the client gives up or the process ends
        if rule.get("hold"):
            _released.wait(60)
        if rule.get("delay"):
            time.sleep(rule["delay"])
        if rule.get("close"):
            self.close_connection = True
            self.connection.close()
            return
        status = rule.get("status", 200)
        text, headers = self._echo() if rule.get("echo") else (rule.get("text"), [])
        if status == 200:
            self._send(200, json.dumps(_wire_body(self.path, EMPTY if text is None else text)),
                       extra_headers=headers)
        else:
            self._send(status, text or "", "text/plain", headers)

    def _control(self, path, payload):
        with _lock:
            if path == "/_stub/rules":
                _rules[:] = payload.get("rules", [])
            elif path == "/_stub/queue":
                _queue.extend(payload.get("replies", []))
            elif path == "/_stub/release":
                _released.set()
            elif path == "/_stub/reset":
                _rules.clear()
                _queue.clear()
                _requests.clear()
            else:
                return self._send(404, "{}")
        self._send(200, "{}")


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
