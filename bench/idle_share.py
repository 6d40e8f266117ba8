#!/usr/bin/env python3
"""What the program costs while nothing plays, and how late a live hit is
(run by hand under the private services; bench/idle_share.sh starts them and
runs this once per sound server).

Makes a 20-item library through the management page's API, then measures,
SECONDS each (default 20):
- the sound server alone (its baseline);
- the icon's default state: `serve --overlay`, recall on, recognition off;
- live recognition with nothing playing (`serve --overlay` with a run of
  POST /api/live/start on the default output);
and prints for each the program's CPU share (all its threads, from the
ticks in /proc/PID/stat, in % of one core), its voluntary task switches per
second (summed over /proc/PID/task/*/status) and the sound server's CPU share,
beside the aims. Last, with live recognition on, it plays one item's sample
PLAYS times (default 12) and prints the median, lowest and highest hit
latency: the time an "event" message reaches a client of the live stream
less the hit's own time ("t", when its audio played).

    bench/idle_share.py BINARY [SECONDS] [PLAYS]

The environment names the sound server: PULSE_SERVER, CW_TEST_SINK (the
sink played into), CW_TEST_SOUND_SERVER and CW_BENCH_SOUND_PIDS (the
server's process ids, blank-separated); DISPLAY the X server for --overlay.
"""
import datetime
import http.client
import json
import math
import os
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import uuid

TICK = os.sysconf("SC_CLK_TCK")
AIMS = {
    "icon": "aim: program <= 1 % of a core, <= 100 switches/s; sound server <= +1 %",
    "live": "aim: program <= 2 % of a core",
}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def ticks(pid):
    """utime + stime of the whole process (every thread), in clock ticks."""
    with open(f"/proc/{pid}/stat") as f:
        rest = f.read().rsplit(")", 1)[1].split()
    return int(rest[11]) + int(rest[12])


def switches(pid):
    """Voluntary task switches of every thread the process has now."""
    n = 0
    for t in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{t}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        n += int(line.split()[1])
        except FileNotFoundError:
            pass
    return n


def measure(seconds, program, sound):
    """CPU shares (% of a core) of the program and the sound server and the
    program's voluntary switches per second over `seconds`."""
    t0 = time.monotonic()
    p0 = ticks(program) if program else 0
    s0 = switches(program) if program else 0
    q0 = sum(ticks(p) for p in sound)
    time.sleep(seconds)
    dt = time.monotonic() - t0
    p1 = ticks(program) if program else 0
    s1 = switches(program) if program else 0
    q1 = sum(ticks(p) for p in sound)
    return (100.0 * (p1 - p0) / TICK / dt, (s1 - s0) / dt, 100.0 * (q1 - q0) / TICK / dt)


def wav_bytes(samples):
    data = b"".join(struct.pack("<h", max(-32768, min(32767, int(round(v * 32767))))) for v in samples)
    return (b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " +
            struct.pack("<IHHIIHH", 16, 1, 1, 48000, 96000, 2, 16) + b"data" + struct.pack("<I", len(data)) + data)


def effect(k):
    """Sound effect k: 0.6 s of a swept tone with an attack and a decay."""
    f0, sweep = 300 + 350 * k, (-1) ** k * (200 + 40 * k)
    out, ph = [], 0.0
    for i in range(28800):
        t = i / 48000
        ph += 2 * math.pi * (f0 + sweep * t) / 48000
        env = min(1.0, t / 0.01) * math.exp(-3 * t)
        out.append(0.5 * env * (math.sin(ph) + 0.3 * math.sin(2.7 * ph)))
    return wav_bytes(out)


class Serve:
    def __init__(self, binary, args, cwd):
        self.port = free_port()
        self.log = open(os.path.join(cwd, f"serve-{self.port}.log"), "w")
        self.proc = subprocess.Popen([binary, "serve", "--port", str(self.port), "--strict-port", "--quiet"] + args,
                                     stdout=self.log, stderr=subprocess.STDOUT, cwd=cwd)
        end = time.time() + 60
        while time.time() < end:
            if self.proc.poll() is not None:
                raise RuntimeError(f"serve ended with status {self.proc.returncode} (see {self.log.name})")
            try:
                if self.call("GET", "/api/items")[0] == 200:
                    return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("serve did not answer")

    def call(self, method, path, body=None, headers=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        c.request(method, path, body=body, headers=headers or {})
        r = c.getresponse()
        data = r.read()
        c.close()
        return r.status, data

    def json(self, method, path, doc=None):
        st, data = self.call(method, path, json.dumps(doc) if doc is not None else None,
                             {"Content-Type": "application/json"} if doc is not None else None)
        return st, json.loads(data) if data else None

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


def make_library(binary, work, cfg, lib, n):
    s = Serve(binary, ["--config", cfg, "--library", lib], work)
    try:
        for k in range(n):
            b = uuid.uuid4().hex
            body = (f"--{b}\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\n效果 {k + 1}\r\n"
                    f"--{b}\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"e{k}.wav\"\r\n"
                    f"Content-Type: audio/wav\r\n\r\n").encode() + effect(k) + f"\r\n--{b}--\r\n".encode()
            st, data = s.call("POST", "/api/items", body, {"Content-Type": f"multipart/form-data; boundary={b}"})
            if st not in (200, 201):
                raise RuntimeError(f"item {k}: {st} {data[:200]!r}")
    finally:
        s.stop()


def wait_covered(s, seconds=0.5, limit=60):
    end = time.time() + limit
    while time.time() < end:
        st, v = s.json("GET", "/api/recall")
        if st == 200 and (v.get("coveredSeconds") or 0) >= seconds:
            return
        time.sleep(0.1)
    raise RuntimeError("the recall ring was not fed")


def wait_running(s, limit=60):
    end = time.time() + limit
    while time.time() < end:
        st, v = s.json("GET", "/api/live")
        if st == 200 and v.get("running") and v.get("stats", {}).get("samples", 0) > 48000:
            return
        time.sleep(0.1)
    raise RuntimeError("live recognition did not run")


def parse_time(text):
    # Python 3.11 reads RFC 3339 with up to nine fraction digits only when cut to six.
    head, _, rest = text.partition(".")
    if rest:
        frac = "".join(ch for ch in rest if ch.isdigit())
        zone = rest[len(frac):]
        text = f"{head}.{frac[:6]}{zone}"
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()


def hit_latencies(s, sample, sink, plays, work):
    """Arrival time of each hit on the live stream less its own time."""
    got, lock = [], threading.Lock()
    c = http.client.HTTPConnection("127.0.0.1", s.port, timeout=60)
    c.request("GET", "/api/live/stream")
    r = c.getresponse()
    stop = threading.Event()

    def read():
        event = None
        while not stop.is_set():
            line = r.fp.readline()
            if not line:
                return
            now = time.time()
            line = line.decode().rstrip("\n")
            if line.startswith("event: "):
                event = line[7:]
            elif line.startswith("data: ") and event == "event":
                with lock:
                    got.append(now - parse_time(json.loads(line[6:])["t"]))

    th = threading.Thread(target=read, daemon=True)
    th.start()
    path = os.path.join(work, "play.wav")
    with open(path, "wb") as f:
        f.write(sample)
    for _ in range(plays):
        before = len(got)
        subprocess.run(["paplay", "-d", sink, path], check=True)
        end = time.time() + 3
        while time.time() < end and len(got) == before:
            time.sleep(0.02)
        time.sleep(0.8)  # past the item's cooldown
    stop.set()
    c.close()
    with lock:
        return list(got)


def main():
    binary = os.path.abspath(sys.argv[1])
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 20
    plays = int(sys.argv[3]) if len(sys.argv) > 3 else 12
    sound = [int(p) for p in os.environ.get("CW_BENCH_SOUND_PIDS", "").split()]
    sink = os.environ.get("CW_TEST_SINK", "")
    server = os.environ.get("CW_TEST_SOUND_SERVER", "the default sound server")
    if not sound or not sink:
        sys.exit("run under bench/idle_share.sh (CW_BENCH_SOUND_PIDS and CW_TEST_SINK unset)")
    work = tempfile.mkdtemp(prefix="cw-idle-")
    try:
        lib = os.path.join(work, "lib", "library.cwz")
        cfg = os.path.join(work, "config.json")
        with open(cfg, "w") as f:
            json.dump({"recall": {"enabled": True, "seconds": 3, "dir": os.path.join(work, "cand")}}, f)
        plain = os.path.join(work, "plain.json")
        with open(plain, "w") as f:
            json.dump({"recall": {"enabled": False}}, f)
        make_library(binary, work, plain, lib, 20)
        print(f"== {server}: {seconds:g} s each, 20-item library")

        q = measure(seconds, None, sound)[2]
        print(f"sound server alone        : {q:5.2f} %")

        s = Serve(binary, ["--overlay", "--config", cfg, "--library", lib], work)
        try:
            wait_covered(s)
            time.sleep(2)
            p, sw, qq = measure(seconds, s.proc.pid, sound)
            print(f"icon state (recall on)    : program {p:5.2f} %, {sw:6.1f} switches/s; "
                  f"sound server {qq:5.2f} % (+{qq - q:.2f})   [{AIMS['icon']}]")
            st, v = s.json("POST", "/api/live/start", {})
            if st != 200:
                raise RuntimeError(f"live start: {st} {v}")
            wait_running(s)
            time.sleep(2)
            p, sw, qq = measure(seconds, s.proc.pid, sound)
            print(f"live, nothing playing     : program {p:5.2f} %, {sw:6.1f} switches/s; "
                  f"sound server {qq:5.2f} % (+{qq - q:.2f})   [{AIMS['live']}]")
            lat = hit_latencies(s, effect(3), sink, plays, work)
            if lat:
                ms = sorted(1000 * x for x in lat)
                print(f"live hit latency          : median {statistics.median(ms):.0f} ms, "
                      f"lowest {ms[0]:.0f} ms, highest {ms[-1]:.0f} ms ({len(ms)} hits of {plays} plays)")
            else:
                print(f"live hit latency          : no hit in {plays} plays")
            s.json("POST", "/api/live/stop", {})
        finally:
            s.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
