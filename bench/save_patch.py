#!/usr/bin/env python3
"""One item's change saved through the management API, beside a plain copy
of the library file with fsync, measured in one run (run by hand).

Serves a copy of the library with `cobblewisp serve`, changes one item's
name with PATCH /api/items/{id} ROUNDS times (each answer comes after the
library file was saved) and copies the same library file ROUNDS times with
fsync; prints the best and the median of each and their ratio.

    bench/save_patch.py BINARY LIBRARY [ROUNDS] [PORT]
"""
import http.client
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def wait_ready(port, proc, timeout=60):
    end = time.time() + timeout
    while time.time() < end:
        if proc.poll() is not None:
            sys.exit(f"serve ended with status {proc.returncode}")
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            c.request("GET", "/api/library")
            if c.getresponse().status == 200:
                return
        except OSError:
            time.sleep(0.1)
    sys.exit("serve did not answer")


def copy_fsync(src, dst):
    with open(src, "rb") as f, open(dst, "wb") as g:
        while True:
            b = f.read(1 << 20)
            if not b:
                break
            g.write(b)
        g.flush()
        os.fsync(g.fileno())


def main():
    binary, library = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    port = int(sys.argv[4]) if len(sys.argv) > 4 else 18791
    work = tempfile.mkdtemp(prefix="cw-save-patch-")
    try:
        lib = os.path.join(work, "library.cwz")
        shutil.copyfile(library, lib)
        cfg = os.path.join(work, "config.json")
        with open(cfg, "w") as f:
            json.dump({"recall": {"enabled": False}}, f)
        proc = subprocess.Popen([binary, "serve", "--library", lib, "--config", cfg, "--port", str(port),
                                 "--strict-port", "--quiet"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_ready(port, proc)
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            c.request("GET", "/api/items")
            items = json.loads(c.getresponse().read())
            items = items.get("items", items) if isinstance(items, dict) else items
            item = items[len(items) // 2]["id"]
            patch, copy = [], []
            for k in range(rounds):
                body = json.dumps({"name": f"renamed {k}"})
                t = time.perf_counter()
                c.request("PATCH", f"/api/items/{item}", body, {"Content-Type": "application/json"})
                r = c.getresponse()
                r.read()
                patch.append(time.perf_counter() - t)
                if r.status != 200:
                    sys.exit(f"PATCH answered {r.status}")
                t = time.perf_counter()
                copy_fsync(lib, os.path.join(work, "copy.cwz"))
                copy.append(time.perf_counter() - t)
        finally:
            proc.terminate()
            proc.wait()
        size = os.path.getsize(lib) / 1e6
        print(f"library {library}: {len(items)} items, {size:.1f} MB, {rounds} rounds")
        print(f"PATCH /api/items/{{id}}: best {min(patch) * 1e3:.1f} ms, median {statistics.median(patch) * 1e3:.1f} ms")
        print(f"copy with fsync       : best {min(copy) * 1e3:.1f} ms, median {statistics.median(copy) * 1e3:.1f} ms")
        print(f"ratio: best {min(patch) / min(copy):.2f}, median {statistics.median(patch) / statistics.median(copy):.2f}")
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
