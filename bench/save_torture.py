#!/usr/bin/env python3
"""kill -9 during saves (run by hand): serves a copy of a library, changes
item names through PATCH /api/items/{id} without pause (every change is a
save), kills the server with SIGKILL at a random moment, and checks that the
library file still opens whole: every entry's CRC, the manifest, and every
listed item with its meta.json, icon and samples, and the names it holds
among those that were sent. Repeats for ROUNDS rounds on the same file and
prints rounds, saves, inconsistent files and temporary files left behind
(a save's file has no name until it is complete, so there should be none).

    bench/save_torture.py BINARY LIBRARY [ROUNDS] [PORT]
"""
import glob
import http.client
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import zipfile


def wait_ready(port, proc, timeout=60):
    end = time.time() + timeout
    while time.time() < end:
        if proc.poll() is not None:
            raise RuntimeError(f"serve ended with status {proc.returncode}")
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            c.request("GET", "/api/items")
            r = c.getresponse()
            if r.status == 200:
                items = json.loads(r.read())
                return items.get("items", items) if isinstance(items, dict) else items
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("serve did not answer")


def check(lib, ids, sent):
    """The problems of the library file, as texts (none when it is whole)."""
    problems = []
    try:
        z = zipfile.ZipFile(lib)
    except zipfile.BadZipFile as e:
        return [f"not a zip file: {e}"]
    bad = z.testzip()
    if bad:
        problems.append(f"CRC of {bad}")
    names = z.namelist()
    if len(set(names)) != len(names):
        problems.append("an entry name twice")
    mf = json.loads(z.read("manifest.json"))
    if mf["items"] != ids:
        problems.append("the manifest lists other items")
    for i in mf["items"]:
        meta = json.loads(z.read(f"items/{i}/meta.json"))
        z.getinfo(f"items/{i}/icon.png")
        for s in meta["samples"]:
            z.getinfo(f"items/{i}/{s['file']}")
        if meta["name"] not in sent.get(i, set()):
            problems.append(f"item {i} is named {meta['name']!r}, which was never sent")
    return problems


def main():
    binary, library = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 40
    port = int(sys.argv[4]) if len(sys.argv) > 4 else 18792
    work = tempfile.mkdtemp(prefix="cw-save-torture-")
    lib = os.path.join(work, "library.cwz")
    shutil.copyfile(library, lib)
    cfg = os.path.join(work, "config.json")
    with open(cfg, "w") as f:
        json.dump({"recall": {"enabled": False}}, f)
    ids = json.loads(zipfile.ZipFile(lib).read("manifest.json"))["items"]
    sent = {}  # id -> every name it had or was sent
    for i in ids:
        sent[i] = {json.loads(zipfile.ZipFile(lib).read(f"items/{i}/meta.json"))["name"]}
    saves = inconsistent = temps = 0
    rng = random.Random(1)
    try:
        for r in range(rounds):
            proc = subprocess.Popen([binary, "serve", "--library", lib, "--config", cfg, "--port", str(port),
                                     "--strict-port", "--quiet"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait_ready(port, proc)
            done = threading.Event()
            count = [0]

            def client():
                k = 0
                try:
                    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
                    while not done.is_set():
                        i = ids[rng.randrange(len(ids))]
                        name = f"r{r} n{k}"
                        sent[i].add(name)  # sent: it may be saved even if the answer never comes
                        c.request("PATCH", f"/api/items/{i}", json.dumps({"name": name}),
                                  {"Content-Type": "application/json"})
                        resp = c.getresponse()
                        resp.read()
                        if resp.status != 200:
                            return
                        count[0] += 1
                        k += 1
                except (OSError, http.client.HTTPException):
                    pass

            t = threading.Thread(target=client)
            t.start()
            time.sleep(rng.uniform(0.05, 3.0))
            proc.send_signal(signal.SIGKILL)
            proc.wait()
            done.set()
            t.join()
            saves += count[0]
            left = glob.glob(os.path.join(work, ".library-*.cwz.tmp"))
            temps += len(left)
            for p in left:
                os.remove(p)
            problems = check(lib, ids, sent)
            if problems:
                inconsistent += 1
                print(f"round {r}: {problems}")
        print(f"{rounds} rounds, {saves} saves, {inconsistent} inconsistent, "
              f"{temps} temporary files left by killed saves")
        out = subprocess.run([binary, "index", "rebuild", "--library", lib, "--out", os.path.join(work, "index.bin")],
                             capture_output=True, text=True)
        print("index rebuild of the last file:", "ok" if out.returncode == 0 else out.stderr.strip(),
              next((l.strip() for l in out.stdout.splitlines() if "样本数" in l), ""))
    finally:
        shutil.rmtree(work)
    sys.exit(1 if inconsistent else 0)


if __name__ == "__main__":
    main()
