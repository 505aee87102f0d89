"""A counting relay for the verification benchmark: forwards every request to the service and
adds up, per call, the bytes of the bodies both ways. Prints the totals when it gets SIGTERM.
  verify_proxy.py LISTEN_PORT SERVICE_PORT OUT_FILE"""
import http.client
import http.server
import json
import signal
import sys

listen, target, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
totals = {}


class Relay(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def relay(self, method):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        conn = http.client.HTTPConnection("127.0.0.1", target, timeout=600)
        headers = {k: v for k, v in self.headers.items() if k.lower() not in ("host", "connection", "expect")}
        conn.request(method, self.path, body=body, headers=headers)
        answer = conn.getresponse()
        data = answer.read()
        call = self.path.rsplit("/", 1)[-1]
        sent, received = totals.get(call, (0, 0))
        totals[call] = (sent + len(body), received + len(data))
        self.send_response(answer.status)
        for k, v in answer.getheaders():
            if k.lower() not in ("content-length", "connection", "transfer-encoding"):
                self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        conn.close()

    def do_GET(self):
        self.relay("GET")

    def do_POST(self):
        self.relay("POST")

    def log_message(self, *args):
        pass


def stop(*_):
    with open(out, "w") as f:
        json.dump(totals, f)
    sys.exit(0)


signal.signal(signal.SIGTERM, stop)
http.server.ThreadingHTTPServer(("127.0.0.1", listen), Relay).serve_forever()
