"""The Python package's ways of sending many requests, against a hand-written
Python parent and the C++ pool, same workers.

    python bench/python/pool_throughput.py [--build build-release] [--reps 3]
        [--workers 1,4,8] [--requests 20000] [--worker reference,real]
        [--baseline PYTHON]

Each figure comes from a process of its own (this script run again with
--one, or build/bin/kiln-pool-driver for the C++ pool), so that its peak
memory is its own. The ways, for one run of --requests requests after one
warm-up request per worker:

  submit  pool.submit() for every request, then Future.result() for each
  map     pool.map() over the requests, every reply taken
  batch   pool.submit_many() of every request, then its results()
  hand    the reference: a hand-written Python parent, one thread per worker
          writing the request's bytes (encoded once) and reading the replies
          with blocking os.write()/os.read(), two requests ahead per worker
          as the pool's default pipeline depth, replies counted, not decoded
  cpp     the C++ WorkerPool (kiln-pool-driver): submit every request, then
          get() each

With --baseline, submit, map and batch also run under another interpreter
(one with another build of the package installed) as submit@baseline and so
on, alternated with the rest, so that two builds compare in one run.

For each: throughput (requests per second, from the first submit to the last
reply), the parent's own CPU time per request (getrusage(RUSAGE_SELF) deltas
over that span: its threads, not the workers'), and its peak resident size
(VmHWM).
The ways alternate, in one order on even repetitions and the reverse on odd
ones, --reps times; printed as medians with their range and as ratios to
the hand-written parent, in Markdown. "reference" is the reference worker,
which answers at once, so that what is measured is the parent; "real" is
the build's pictor-kiln.
"""

import argparse
import itertools
import json
import os
import resource
import statistics
import struct
import subprocess
import sys
import threading
import time

REQUEST = {
    "url": "file:///srv/photos/2024/holiday/" + "p" * 48 + ".jpg",
    "transformation": {"effects": [{}, {}, {}], "rotation": 90, "insetsTop": 0.25, "flipMode": 1},
}

WAYS = ["submit", "map", "batch", "hand", "cpp"]
CONSTRUCTOR_LINE = b"ThumbnailRenderer constructor called\n"
HAND_DEPTH = 2


def request_bytes():
    """REQUEST in the worker's wire form, by hand: url (1), transformation
    (2) with three empty effects (1), rotation (3), insets_top (4) and
    flip_mode (8)."""
    def length_delimited(field, payload):
        return bytes([field << 3 | 2]) + varint(len(payload)) + payload

    def varint(value):
        out = bytearray()
        while True:
            byte = value & 0x7F
            value >>= 7
            out.append(byte | (0x80 if value else 0))
            if not value:
                return bytes(out)

    transformation = (length_delimited(1, b"") * 3 + bytes([3 << 3 | 5]) + struct.pack("<f", 90)
                      + bytes([4 << 3 | 5]) + struct.pack("<f", 0.25) + bytes([8 << 3]) + b"\x01")
    return (length_delimited(1, REQUEST["url"].encode()) + length_delimited(2, transformation))


def own_cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def peak_kib():
    # VmHWM, not ru_maxrss: Linux keeps the latter across exec, so a process
    # started from this script would report this script's size at the least.
    with open("/proc/self/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def timed(run, requests):
    cpu_before = own_cpu_seconds()
    start = time.perf_counter()
    run()
    seconds = time.perf_counter() - start
    cpu = own_cpu_seconds() - cpu_before
    return {"requests_per_second": requests / seconds,
            "cpu_us_per_request": cpu * 1e6 / requests, "peak_kib": peak_kib()}


def pool_figures(way, worker, workers, requests):
    import pictor_kiln

    with pictor_kiln.Pool(workers, worker=worker, timeout=60) as pool:
        for future in [pool.submit(REQUEST) for _ in range(pool.size)]:
            future.result()

        def submit_and_result():
            for future in [pool.submit(REQUEST) for _ in range(requests)]:
                future.result()

        def mapped():
            for _ in pool.map(itertools.repeat(REQUEST, requests)):
                pass

        def batched():
            for _ in pool.submit_many(itertools.repeat(REQUEST, requests)).results():
                pass

        return timed({"submit": submit_and_result, "map": mapped, "batch": batched}[way],
                     requests)


class HandWrittenWorker:
    """One worker and the thread that talks to it."""

    def __init__(self, worker, packet):
        self.process = subprocess.Popen([worker], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, bufsize=0)
        self.to_worker = self.process.stdin.fileno()
        self.from_worker = self.process.stdout.fileno()
        self.packet = packet
        self.buffer = bytearray()
        while CONSTRUCTOR_LINE not in self.buffer:
            self.read_more()
        del self.buffer[:self.buffer.index(CONSTRUCTOR_LINE) + len(CONSTRUCTOR_LINE)]

    def read_more(self):
        chunk = os.read(self.from_worker, 1 << 16)
        if not chunk:
            raise RuntimeError("the worker ended")
        self.buffer += chunk

    def serve(self, count):
        sent = min(count, HAND_DEPTH)
        for _ in range(sent):
            os.write(self.to_worker, self.packet)
        answered = 0
        while answered < count:
            self.read_more()
            while len(self.buffer) >= 8:
                size = struct.unpack_from("<Q", self.buffer)[0]
                if len(self.buffer) < 8 + size:
                    break
                del self.buffer[:8 + size]
                answered += 1
                if sent < count:
                    os.write(self.to_worker, self.packet)
                    sent += 1

    def end(self):
        self.process.stdin.close()
        self.process.stdout.close()
        self.process.wait()


def hand_written_figures(worker, workers, requests):
    body = request_bytes()
    packet = struct.pack("<Q", len(body)) + body
    talkers = [HandWrittenWorker(worker, packet) for _ in range(workers)]
    for talker in talkers:
        talker.serve(1)

    def run():
        shares = [requests // workers + (1 if n < requests % workers else 0)
                  for n in range(workers)]
        threads = [threading.Thread(target=t.serve, args=(share,))
                   for t, share in zip(talkers, shares)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()

    figures = timed(run, requests)
    for talker in talkers:
        talker.end()
    return figures


def one(way, worker, workers, requests):
    if way == "hand":
        return hand_written_figures(worker, workers, requests)
    return pool_figures(way, worker, workers, requests)


def measure(way, build, worker, workers, requests, baseline):
    if way == "cpp":
        command = [os.path.join(build, "bin", "kiln-pool-driver"), worker, str(workers),
                   str(requests), "0"]
    else:
        way, _, other = way.partition("@")
        python = baseline if other else sys.executable
        command = [python, os.path.abspath(__file__), "--one", way, worker,
                   str(workers), str(requests)]
    run = subprocess.run(command, capture_output=True, text=True, check=True)
    return json.loads(run.stdout)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--one":
        way, worker, workers, requests = sys.argv[2:6]
        print(json.dumps(one(way, worker, int(workers), int(requests))))
        return

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build-release")
    parser.add_argument("--workers", default="1,4,8")
    parser.add_argument("--worker", default="reference,real")
    parser.add_argument("--ways", default=",".join(WAYS))
    parser.add_argument("--requests", type=int, default=20000)
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--baseline", metavar="PYTHON",
                        help="an interpreter with another build of the package")
    args = parser.parse_args()

    import pictor_kiln

    ways = args.ways.split(",")
    if not hasattr(pictor_kiln.Pool, "submit_many"):
        ways = [way for way in ways if way != "batch"]
    if args.baseline:
        ways += [f"{way}@baseline" for way in ways if way in ("submit", "map", "batch")]
    executables = {"reference": "kiln-reference-worker", "real": "pictor-kiln"}
    load = os.getloadavg()
    print(f"{os.cpu_count()} processors, load average {load[0]:.1f} {load[1]:.1f} "
          f"{load[2]:.1f} at the start; {args.requests} requests per run; medians of "
          f"{args.reps} (range); Python {sys.version.split()[0]}, pictor_kiln "
          f"{pictor_kiln.__version__}")
    for kind in args.worker.split(","):
        worker = os.path.abspath(os.path.join(args.build, "bin", executables[kind]))
        print()
        print(f"{kind} worker ({os.path.basename(worker)})")
        print()
        print("| way | workers | requests/s | × hand | parent CPU µs/request | × hand "
              "| peak RSS MiB |")
        print("|---|---:|---:|---:|---:|---:|---:|")
        for workers in [int(n) for n in args.workers.split(",")]:
            samples = {way: [] for way in ways}
            for rep in range(args.reps):
                for way in (ways if rep % 2 == 0 else list(reversed(ways))):
                    samples[way].append(measure(way, args.build, worker, workers,
                                                args.requests, args.baseline))

            def median(way, key):
                return statistics.median(s[key] for s in samples[way])

            def spread(way, key):
                values = [s[key] for s in samples[way]]
                return f"{median(way, key):,.1f} ({min(values):,.1f}-{max(values):,.1f})"

            hand = "hand" in ways
            for way in ways:
                rate = median(way, "requests_per_second")
                cpu = median(way, "cpu_us_per_request")
                rate_ratio = (f"{rate / median('hand', 'requests_per_second'):.2f}×"
                              if hand else "")
                cpu_ratio = f"{cpu / median('hand', 'cpu_us_per_request'):.2f}×" if hand else ""
                peak = median(way, "peak_kib") / 1024
                print(f"| {way} | {workers} | {spread(way, 'requests_per_second')} | "
                      f"{rate_ratio} | {spread(way, 'cpu_us_per_request')} | {cpu_ratio} | "
                      f"{peak:.1f} |")
            for submit in ("submit", "submit@baseline"):
                if submit in ways and "cpp" in ways:
                    ratio = (median(submit, "requests_per_second")
                             / median("cpp", "requests_per_second"))
                    print(f"| {submit} / cpp | {workers} | {ratio:.2f}× | | | | |")


if __name__ == "__main__":
    main()
