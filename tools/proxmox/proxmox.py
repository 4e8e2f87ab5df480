#!/usr/bin/python3
"""A stand-in Proxmox VE API for the hub's host-disk setup: HTTPS on a loopback port with a certificate the test
made, serving the calls the hub makes from a scenario file (JSON), the way the published API answers them.

    proxmox.py --scenario FILE --cert PEM --key PEM --port N --log FILE

Every request is logged as one JSON line to --log (method, path, query, form with the password left out, the kind
of credential, the fingerprint of the certificate it came over). SIGHUP loads --cert and --key again, so a test can
swap the certificate; "certificate <fingerprint>" is printed whenever one is loaded, "listening on <port>" once.

Scenario members (all optional but the nodes):
  version                      the version text of GET /version
  nodes                        [{"node", "status", "ssl_fingerprint"}]; "ssl_fingerprint": "auto" is the served one
  tokens                       {"user@realm!name": "secret"}
  users                        {"user@realm": {"password": "...", "tfa": false}}
  containers                   [{"node", "vmid", "name", "status", "config": {...}}]
  storages                     {"<node>": [storage entries as the host lists them]}
  disks                        {"<node>": [disk and partition entries as the host lists them]}
  forbid                       [{"method", "path", "message"}]: a 403 with the message as reason phrase
  tasks                        {"wipedisk"|"initgpt"|"directory"|"config"|"reboot":
                                {"exit": "OK", "log": [...], "never": false}}
  config_change                "live" (applied at once) or "pending" (applied at the next reboot)
  config_task                  true: the config PUT answers with a task
  storage_is_mountpoint        the is_mountpoint text of GET /storage/<name> ("1" when absent)
  disks_later                  {"<node>": [...]}: the disk list from the second read on (a host that changed)
"""

import argparse
import hashlib
import json
import signal
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

GIB = 1 << 30


class State:
    def __init__(self, scenario, cert, key, log_path):
        self.lock = threading.Lock()
        self.s = scenario
        self.cert_path, self.key_path = cert, key
        self.log = open(log_path, "a", buffering=1)
        self.tickets = {}
        self.tasks = {}
        self.counter = 0
        self.pending = {}  # (node, vmid) -> {key: value or None for a deletion}
        self.load_cert()

    def load_cert(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.cert_path, self.key_path)
        der = ssl.PEM_cert_to_DER_cert(open(self.cert_path).read())
        fp = ":".join(f"{b:02X}" for b in hashlib.sha256(der).digest())
        with self.lock:
            self.ctx, self.fingerprint = ctx, fp
        print(f"certificate {fp}", flush=True)

    def record(self, entry):
        self.log.write(json.dumps(entry) + "\n")

    def container(self, node, vmid):
        for c in self.s.get("containers", []):
            if c.get("node") == node and str(c.get("vmid")) == str(vmid):
                return c
        return None

    def new_task(self, node, kind, on_success=None):
        self.counter += 1
        upid = f"UPID:{node}:{self.counter:08X}:{int(time.time()):08X}:{kind}::root@pam:"
        spec = self.s.get("tasks", {}).get(kind, {})
        self.tasks[upid] = {"spec": spec, "polls": 0, "done": on_success}
        return upid


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "pve-api-daemon/3.0"

    def log_message(self, *args):
        pass

    def answer(self, status, data=None, reason=None, extra=None):
        body = {"data": data}
        if extra:
            body.update(extra)
        raw = json.dumps(body).encode()
        self.send_response(status, reason)
        self.send_header("Content-Type", "application/json;charset=UTF-8")
        self.send_header("Content-Length", str(len(raw)))
        self.end_headers()
        self.wfile.write(raw)

    def do_GET(self):
        self.handle_call("GET")

    def do_POST(self):
        self.handle_call("POST")

    def do_PUT(self):
        self.handle_call("PUT")

    def handle_call(self, method):
        st = self.server.state
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length).decode() if length else ""
        form = dict(urllib.parse.parse_qsl(raw, keep_blank_values=True))
        path = urllib.parse.unquote(url.path)
        if not path.startswith("/api2/json/"):
            return self.answer(404, reason="Not Found")
        path = path[len("/api2/json"):]
        entry = {"method": method, "path": path, "query": query,
                 "form": {k: ("<password>" if k == "password" else v) for k, v in form.items()},
                 "rawPath": url.path, "contentType": self.headers.get("Content-Type"),
                 "certificate": self.connection_fingerprint}
        auth = self.headers.get("Authorization")
        cookie = self.headers.get("Cookie")
        entry["auth"] = "token" if auth else ("ticket" if cookie else "none")
        with st.lock:
            st.record(entry)
            if method == "POST" and path == "/access/ticket":
                return self.ticket(st, form)
            who = self.authenticate(st, method, auth, cookie)
            if not who:
                return self.answer(401, reason="authentication failure")
            for f in st.s.get("forbid", []):
                if f.get("method", "GET") == method and f.get("path") == path:
                    return self.answer(403, reason=f.get("message", "Permission check failed"))
            return self.route(st, method, path, query, form)

    def ticket(self, st, form):
        user = st.s.get("users", {}).get(form.get("username"))
        if not user or user.get("password") != form.get("password"):
            return self.answer(401, reason="authentication failure")
        if user.get("tfa"):
            ticket = f"PVE:{form['username']}:!tfa!{st.counter:08X}"
            return self.answer(200, {"username": form["username"], "ticket": ticket, "NeedTFA": 1,
                                     "CSRFPreventionToken": "csrf-tfa"})
        ticket = f"PVE:{form['username']}:{int(time.time()):08X}::signature+/="
        csrf = f"{int(time.time()):08X}:csrf"
        st.tickets[ticket] = csrf
        return self.answer(200, {"username": form["username"], "ticket": ticket, "CSRFPreventionToken": csrf})

    def authenticate(self, st, method, auth, cookie):
        if auth:
            if not auth.startswith("PVEAPIToken="):
                return None
            token_id, _, secret = auth[len("PVEAPIToken="):].partition("=")
            return token_id if st.s.get("tokens", {}).get(token_id) == secret else None
        if cookie and cookie.startswith("PVEAuthCookie="):
            ticket = urllib.parse.unquote(cookie[len("PVEAuthCookie="):])
            if ticket not in st.tickets:
                return None
            if method != "GET" and self.headers.get("CSRFPreventionToken") != st.tickets[ticket]:
                return None
            return ticket
        return None

    def route(self, st, method, path, query, form):
        s = st.s
        parts = path.strip("/").split("/")
        if method == "GET" and path == "/version":
            return self.answer(200, {"version": s.get("version", "8.2.4"), "release": "8.2", "repoid": "faa83925"})
        if method == "GET" and path == "/nodes":
            nodes = []
            for n in s.get("nodes", []):
                n = dict(n)
                if n.get("ssl_fingerprint") == "auto":
                    n["ssl_fingerprint"] = st.fingerprint
                nodes.append(n)
            return self.answer(200, nodes)
        if method == "GET" and path == "/cluster/resources":
            out = [{"type": "lxc", "id": f"lxc/{c['vmid']}", "node": c["node"], "vmid": c["vmid"],
                    "name": c.get("name"), "status": c.get("status", "running")} for c in s.get("containers", [])]
            out.append({"type": "qemu", "id": "qemu/900", "node": s["nodes"][0]["node"], "vmid": 900,
                        "name": "a-vm", "status": "running"})
            if query.get("type") == "vm":
                return self.answer(200, out)
            return self.answer(200, out + [{"type": "node", "node": n["node"]} for n in s.get("nodes", [])])
        if method == "GET" and path.startswith("/storage/") and len(parts) == 2:
            for node, listed in s.get("storages", {}).items():
                for item in listed:
                    if item.get("storage") == parts[1]:
                        return self.answer(200, {"storage": parts[1], "type": item.get("type", "dir"),
                                                 "is_mountpoint": s.get("storage_is_mountpoint", "1")})
            return self.answer(500, reason=f"storage '{parts[1]}' does not exist")
        if len(parts) >= 2 and parts[0] == "nodes":
            return self.node_call(st, method, parts[1], parts[2:], query, form)
        return self.answer(501, reason=f"Method '{method} {path}' not implemented")

    def node_call(self, st, method, node, rest, query, form):
        s = st.s
        tail = "/".join(rest)
        if method == "GET" and tail == "lxc":
            return self.answer(200, [{"vmid": str(c["vmid"]), "name": c.get("name"), "status": c.get("status", "running")}
                                     for c in s.get("containers", []) if c["node"] == node])
        if method == "GET" and tail == "storage":
            return self.answer(200, s.get("storages", {}).get(node, []))
        if method == "GET" and tail == "disks/list":
            st.disk_reads = getattr(st, "disk_reads", 0) + 1
            if st.disk_reads > 1 and node in s.get("disks_later", {}):
                s.setdefault("disks", {})[node] = s["disks_later"].pop(node)
            disks = s.get("disks", {}).get(node, [])
            if query.get("include-partitions") != "1":
                disks = [d for d in disks if "parent" not in d]
            return self.answer(200, disks)
        if method == "PUT" and tail == "disks/wipedisk":
            dev = form.get("disk", "")

            def wiped():
                disks = s.get("disks", {}).get(node, [])
                disks[:] = [d for d in disks if d.get("parent") != dev]
                for d in disks:
                    if d.get("devpath") == dev:
                        d.pop("used", None)
                        d["gpt"] = 0
            return self.answer(200, st.new_task(node, "wipedisk", wiped))
        if method == "POST" and tail == "disks/initgpt":
            dev = form.get("disk", "")

            def gpt():
                for d in s.get("disks", {}).get(node, []):
                    if d.get("devpath") == dev:
                        d["gpt"] = 1
            return self.answer(200, st.new_task(node, "initgpt", gpt))
        if method == "POST" and tail == "disks/directory":
            dev, name = form.get("device", ""), form.get("name", "")

            def made():
                size = next((d.get("size", 0) for d in s.get("disks", {}).get(node, []) if d.get("devpath") == dev), 0)
                for d in s.get("disks", {}).get(node, []):
                    if d.get("devpath") == dev:
                        d["used"] = "mounted"
                if form.get("add_storage") == "1":
                    avail = int(size * 0.98) if isinstance(size, int) else 0
                    s.setdefault("storages", {}).setdefault(node, []).append(
                        {"storage": name, "type": "dir", "content": "rootdir,images", "avail": avail,
                         "total": size, "used": 0, "enabled": 1, "active": 1, "shared": 0})
            return self.answer(200, st.new_task(node, "directory", made))
        if len(rest) >= 3 and rest[0] == "tasks" and method == "GET":
            task = st.tasks.get(rest[1])
            if not task:
                return self.answer(500, reason="no such task")
            spec = task["spec"]
            if rest[2] == "status":
                task["polls"] += 1
                if spec.get("never") or task["polls"] < 2:
                    return self.answer(200, {"status": "running", "upid": rest[1]})
                exit_status = spec.get("exit", "OK")
                if task["done"] and (exit_status == "OK" or exit_status.startswith("WARNINGS")):
                    task["done"]()
                    task["done"] = None
                return self.answer(200, {"status": "stopped", "exitstatus": exit_status, "upid": rest[1]})
            if rest[2] == "log":
                lines = spec.get("log", [])
                return self.answer(200, [{"n": i + 1, "t": t} for i, t in enumerate(lines)])
        if len(rest) >= 3 and rest[0] == "lxc":
            c = st.container(node, rest[1])
            if not c:
                return self.answer(500, reason=f"Configuration file 'nodes/{node}/lxc/{rest[1]}.conf' does not exist")
            key = (node, str(c["vmid"]))
            pending = st.pending.setdefault(key, {})
            what = "/".join(rest[2:])
            if method == "GET" and what == "config":
                return self.answer(200, c["config"])
            if method == "GET" and what == "pending":
                out = []
                for k, v in c["config"].items():
                    item = {"key": k, "value": v}
                    if k in pending:
                        if pending[k] is None:
                            item["delete"] = 1
                        else:
                            item["pending"] = pending[k]
                    out.append(item)
                for k, v in pending.items():
                    if k not in c["config"] and v is not None:
                        out.append({"key": k, "pending": v})
                for k, v in c.get("waiting", {}).items():
                    out.append({"key": k, "value": c["config"].get(k), "pending": v})
                return self.answer(200, out)
            if method == "PUT" and what == "config":
                digest = form.pop("digest", None)
                if digest is not None and digest != c["config"].get("digest"):
                    return self.answer(500, reason="detected modified configuration - file changed by other user? "
                                                   "Try again.")
                deletes = [d for d in form.pop("delete", "").split(",") if d]
                changes = {}
                for k, v in form.items():
                    if k.startswith("mp"):
                        storage, _, size = v.partition(":")
                        size, _, options = size.partition(",")
                        if size.isdigit():
                            v = f"{storage}:{c['vmid']}/vm-{c['vmid']}-disk-{st.counter}.raw,{options},size={size}G"
                            st.counter += 1
                    changes[k] = v
                if s.get("config_change", "live") == "live":
                    for d in deletes:
                        c["config"].pop(d, None)
                    c["config"].update(changes)
                    c["config"]["digest"] = hashlib.sha1(json.dumps(c["config"]).encode()).hexdigest()
                else:
                    for d in deletes:
                        pending[d] = None
                    pending.update(changes)
                if s.get("config_task"):
                    return self.answer(200, st.new_task(node, "config"))
                return self.answer(200, None)
            if method == "POST" and what == "status/reboot":
                def rebooted():
                    for k, v in pending.items():
                        if v is None:
                            c["config"].pop(k, None)
                        else:
                            c["config"][k] = v
                    pending.clear()
                return self.answer(200, st.new_task(node, "vzreboot", rebooted))
        return self.answer(501, reason=f"Method '{method} /nodes/{node}/{tail}' not implemented")


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def finish_request(self, request, client_address):
        with self.state.lock:
            ctx, fp = self.state.ctx, self.state.fingerprint
        try:
            request.settimeout(30)
            tls = ctx.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            with self.state.lock:
                self.state.record({"tlsFailed": str(e), "certificate": fp})
            return
        handler = Handler.__new__(Handler)
        handler.connection_fingerprint = fp
        Handler.__init__(handler, tls, client_address, self)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--scenario", required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--log", required=True)
    a = ap.parse_args()
    state = State(json.load(open(a.scenario)), a.cert, a.key, a.log)
    server = Server(("127.0.0.1", a.port), Handler)
    server.state = state
    signal.signal(signal.SIGHUP, lambda *_: state.load_cert())
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print(f"listening on {a.port}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
