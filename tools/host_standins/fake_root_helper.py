#!/usr/bin/python3
"""A scriptable stand-in for a root-side helper (the script a systemd path unit starts as root).

Watches one exchange folder (<state>/<name>) for "request" files and answers each through "result", following a
script: a JSON list with one step per request, in order (the last step repeats). A step may hold:

  "answer":      the answer text (default "ok"); written after the id line
  "delay":       seconds to wait before answering (default 0)
  "wrongId":     first write a result for another id, wait "wrongIdFor" seconds (default 0.6), then the real one
  "partial":     write the id line and half the answer, wait "partialFor" seconds (default 0.6), then the rest
  "silent":      never answer this request (the hub times out)
  "keepRequest": leave the request file in place (default: removed once read, as a real helper may)
  "run":         a shell script run before answering, with the request's arguments as $1, $2, ... (the effect a
                 real helper would have, such as handing a folder over)

Every request read is appended to --log as one JSON line: {"id":..., "action":..., "args":[...]}.
Runs until killed, or until --count requests have been handled.
"""

import argparse
import json
import os
import pathlib
import subprocess
import sys
import time


def write_result(folder, text, in_place=False):
    result = folder / "result"
    if in_place:
        with open(result, "w") as f:
            f.write(text)
        return
    tmp = folder / "result.part"
    tmp.write_text(text)
    os.replace(tmp, result)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--folder", required=True)
    ap.add_argument("--script", default="[]")
    ap.add_argument("--log")
    ap.add_argument("--count", type=int, default=0)
    args = ap.parse_args()
    folder = pathlib.Path(args.folder)
    steps = json.loads(args.script) or [{}]
    handled = 0
    seen = set()
    while args.count == 0 or handled < args.count:
        request = folder / "request"
        try:
            text = request.read_text()
        except OSError:
            time.sleep(0.05)
            continue
        lines = text.split("\n")
        if len(lines) < 2 or lines[0] in seen:
            time.sleep(0.05)
            continue
        rid, action, rest = lines[0], lines[1], lines[2:]
        if rest and rest[-1] == "":
            rest = rest[:-1]
        if rest == [""]:
            rest = []  # a request without arguments ends with an empty line
        seen.add(rid)
        step = steps[min(handled, len(steps) - 1)]
        handled += 1
        if args.log:
            with open(args.log, "a") as f:
                f.write(json.dumps({"id": rid, "action": action, "args": rest}) + "\n")
                f.flush()
        if not step.get("keepRequest"):
            try:
                request.unlink()
            except OSError:
                pass
        if step.get("silent"):
            continue
        if step.get("run"):
            subprocess.run(["sh", "-c", step["run"], "sh"] + rest, timeout=60)
        time.sleep(step.get("delay", 0))
        answer = step.get("answer", "ok")
        if step.get("wrongId"):
            write_result(folder, "zz" + rid + "\nnot yours\n")
            time.sleep(step.get("wrongIdFor", 0.6))
        if step.get("partial"):
            body = rid + "\n" + answer + "\n"
            cut = len(rid) + 1 + max(1, len(answer) // 2)
            with open(folder / "result", "w") as f:
                f.write(body[:cut])
                f.flush()
                time.sleep(step.get("partialFor", 0.6))
                f.write(body[cut:])
            continue
        write_result(folder, rid + "\n" + answer + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
