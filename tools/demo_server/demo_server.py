#!/usr/bin/python3
"""The demo's stand-in for the maker's services, on loopback.

HTTPS (certificate given on the command line): the component list built from the package files in
--packages, the update policy (no update), the app detail, the support-group configuration, the
diagnosis upload, and the packages themselves (GET and HEAD with Range, throttled per connection so
that the progress can be watched). TCP: the report receiver, which takes one request frame per
connection, decodes it with the independent decoder of tests/support and appends the event as one
JSON line to --events.

Writes "<https port> <report port>" to --port-file once both listen. Stops on SIGTERM.
"""

import argparse
import hashlib
import json
import os
import re
import signal
import socket
import socketserver
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))

# Component names and their types in the list (1 is the store client, the engine's core).
COMPONENT_TYPES = {"KestrioStore": 1, "QuorBox": 2, "QuorImage": 3}


def md5_of(path):
    h = hashlib.md5()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


class Services:
    def __init__(self, args):
        self.packages = args.packages
        self.rate = args.rate
        self.version = args.version
        self.host = None
        self.lock = threading.Lock()
        self.requests = open(args.requests, "a") if args.requests else None
        self.components = []
        for name in sorted(os.listdir(self.packages)):
            if not name.endswith(".7z"):
                continue
            stem = name[:-3]
            path = os.path.join(self.packages, name)
            self.components.append({
                "size": os.path.getsize(path), "type": COMPONENT_TYPES.get(stem, 2), "name": stem,
                "url": None, "md5": md5_of(path), "version": self.version})

    def log_request(self, method, path, body):
        if not self.requests:
            return
        with self.lock:
            self.requests.write(json.dumps({"t": time.time(), "method": method, "path": path,
                                            "body_bytes": len(body)}) + "\n")
            self.requests.flush()

    def component_list(self):
        comps = [dict(c, url="https://%s/pkg/%s.7z" % (self.host, c["name"])) for c in self.components]
        return {"code": 0, "msg": "ok", "data": {"version": self.version, "exp_id": "demo", "components": comps}}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "demo"
    # Headers and body go out as two writes; with Nagle on, the body waits for the client's
    # delayed acknowledgement (about 40 ms on every request).
    disable_nagle_algorithm = True

    def log_message(self, fmt, *args):  # quiet: the demo prints its own summary
        pass

    def _send_json(self, obj, status=200):
        data = json.dumps(obj, separators=(",", ":"), ensure_ascii=False).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        svc = self.server.services
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        path = self.path.split("?", 1)[0]
        svc.log_request("POST", path, body)
        if path == "/v3/vevid_client_update":
            self._send_json(svc.component_list())
        elif path == "/pc_pdr/vevid_get_downloader_policy":
            self._send_json({"msg": "SUCCESS", "data": {"need_update": 0, "policy_id": 1, "supply_id": 1,
                                                       "download_url": ""}})
        elif path == "/pc_pdr_client/vevid_get_app_detail":
            try:
                pkg = json.loads(body or b"{}").get("pkg_name", "")
            except ValueError:
                pkg = ""
            self._send_json({"data": {"apps": {pkg: {
                "pkg_name": pkg, "app_name": "Demo App",
                "icon": "https://%s/static/icon.png" % svc.host,
                "downloader_icon": "https://%s/static/icon.png" % svc.host}}}})
        elif path == "/pcpdropen/vevid_recall":
            content = json.dumps([{"nubi_number": 123456789, "nubi_group_link": "https://example.com/group"}])
            self._send_json({"queue": [{"items": [{"fieldS": {"content": content}}]}]})
        elif path == "/upload/callback_log":
            self._send_json({"code": 0})
        else:
            self._send_json({"code": 404}, 404)

    def _package(self, head):
        svc = self.server.services
        m = re.fullmatch(r"/pkg/([A-Za-z0-9_.-]+\.7z)", self.path.split("?", 1)[0])
        path = os.path.join(svc.packages, m.group(1)) if m else None
        if not path or not os.path.isfile(path):
            self._send_json({"code": 404}, 404)
            return
        size = os.path.getsize(path)
        begin, end, status = 0, size - 1, 200
        rng = self.headers.get("Range")
        if rng:
            r = re.fullmatch(r"bytes=(\d*)-(\d*)", rng.strip())
            if r and (r.group(1) or r.group(2)):
                if r.group(1):
                    begin = int(r.group(1))
                    end = min(int(r.group(2)), size - 1) if r.group(2) else size - 1
                else:
                    begin = max(0, size - int(r.group(2)))
                if begin > end or begin >= size:
                    self.send_response(416)
                    self.send_header("Content-Range", "bytes */%d" % size)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                status = 206
        svc.log_request("HEAD" if head else "GET", self.path, b"")
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("ETag", '"%s"' % md5_of(path)[:16])
        self.send_header("Content-Length", str(end - begin + 1))
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (begin, end, size))
        self.end_headers()
        if head:
            return
        with open(path, "rb") as f:
            f.seek(begin)
            left = end - begin + 1
            chunk = 64 * 1024
            started = time.monotonic()
            sent = 0
            while left > 0:
                data = f.read(min(chunk, left))
                if not data:
                    break
                self.wfile.write(data)
                left -= len(data)
                sent += len(data)
                if svc.rate > 0:  # keep each connection at the configured rate
                    ahead = sent / svc.rate - (time.monotonic() - started)
                    if ahead > 0:
                        time.sleep(ahead)

    def do_GET(self):
        self._package(False)

    def do_HEAD(self):
        self._package(True)


class ReportReceiver(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def make_report_handler(private_key_pem, events_path):
    import report_decode  # the independent decoder of tests/support
    from cryptography.hazmat.primitives import serialization
    private_key = serialization.load_pem_private_key(private_key_pem, password=None)
    lock = threading.Lock()

    def text(hex_bytes):
        return bytes.fromhex(hex_bytes).decode("utf-8", "replace")

    class ReportHandler(socketserver.BaseRequestHandler):
        def handle(self):
            self.request.settimeout(10)
            frame = b""
            try:
                while True:
                    data = self.request.recv(65536)
                    if not data:
                        break
                    frame += data
            except OSError:
                pass
            try:
                decoded = report_decode.decode_frame(frame, private_key)
                record = {"event": text(decoded["event_code"]),
                          "params": {text(k): text(v) for k, v in decoded["params"]}}
            except Exception as e:  # a frame we cannot read is shown, not fatal
                record = {"event": None, "error": str(e), "bytes": len(frame)}
            with lock, open(events_path, "a") as out:
                out.write(json.dumps(record, ensure_ascii=False) + "\n")
            # An empty answer counts as accepted.
    return ReportHandler


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--packages", required=True)
    p.add_argument("--report-private-key", required=True)
    p.add_argument("--events", required=True)
    p.add_argument("--requests")
    p.add_argument("--port-file", required=True)
    p.add_argument("--rate", type=float, default=0, help="bytes per second per connection, 0 for no limit")
    p.add_argument("--version", default="5.1.0.100")
    args = p.parse_args()

    services = Services(args)
    httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    httpd.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)
    httpd.services = services
    services.host = "127.0.0.1:%d" % httpd.server_address[1]

    with open(args.report_private_key, "rb") as f:
        private_key_pem = f.read()
    reports = ReportReceiver(("127.0.0.1", 0), make_report_handler(private_key_pem, args.events))

    for server in (httpd, reports):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d %d\n" % (httpd.server_address[1], reports.server_address[1]))
    os.replace(tmp, args.port_file)

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    stop.wait()
    httpd.shutdown()
    reports.shutdown()


if __name__ == "__main__":
    main()
