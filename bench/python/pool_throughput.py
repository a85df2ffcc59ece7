"""The Python package's pool against the C++ pool it wraps, same workers.

    python bench/python/pool_throughput.py [--build build] [--reps 5] [--workers N]

Runs build/bin/kiln-pool-driver (C++) and pictor_kiln.Pool (this
interpreter's installed package) alternately, --reps times each, with the
same worker executable (default: the reference worker, which answers at once,
so that what is measured is the client side; --worker for another) and the
same request. Figures per side, as medians over the repetitions with their
range: throughput (one thread submits every request, then takes each reply
in turn), round trip (one request at a time), and the parent process's CPU
time per request (its threads, not the workers'). Prints a Markdown table
with the ratio Python / C++.
"""

import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import time

import pictor_kiln

REQUEST = {
    "url": "file:///srv/photos/2024/holiday/" + "p" * 48 + ".jpg",
    "transformation": {"effects": [{}, {}, {}], "rotation": 90, "insetsTop": 0.25, "flipMode": 1},
}


def own_cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def python_figures(worker, workers, requests, round_trips):
    with pictor_kiln.Pool(workers, worker=worker, timeout=60) as pool:
        for future in [pool.submit(REQUEST) for _ in range(pool.size)]:
            future.result()
        cpu_before = own_cpu_seconds()
        start = time.perf_counter()
        futures = [pool.submit(REQUEST) for _ in range(requests)]
        for future in futures:
            future.result()
        seconds = time.perf_counter() - start
        trips = []
        for _ in range(round_trips):
            sent = time.perf_counter()
            pool.render(REQUEST)
            trips.append((time.perf_counter() - sent) * 1e6)
        cpu = own_cpu_seconds() - cpu_before
    return {
        "requests_per_second": requests / seconds,
        "round_trip_us": statistics.median(trips),
        "cpu_us_per_request": cpu * 1e6 / (requests + round_trips),
    }


def cpp_figures(driver, worker, workers, requests, round_trips):
    run = subprocess.run([driver, worker, str(workers), str(requests), str(round_trips)],
                         capture_output=True, text=True, check=True)
    return json.loads(run.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--worker", help="worker executable (default: the reference worker)")
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--requests", type=int, default=20000)
    parser.add_argument("--round-trips", type=int, default=2000)
    parser.add_argument("--reps", type=int, default=5)
    args = parser.parse_args()
    driver = os.path.join(args.build, "bin", "kiln-pool-driver")
    worker = os.path.abspath(args.worker or os.path.join(args.build, "bin", "kiln-reference-worker"))

    samples = {"C++": [], "Python": []}
    for rep in range(args.reps):
        # Alternating which goes first, so that a drift in the machine's load
        # does not favour one side.
        order = ["C++", "Python"] if rep % 2 == 0 else ["Python", "C++"]
        for side in order:
            if side == "C++":
                figures = cpp_figures(driver, worker, args.workers, args.requests, args.round_trips)
            else:
                figures = python_figures(worker, args.workers, args.requests, args.round_trips)
            samples[side].append(figures)

    def summary(side, key):
        values = [s[key] for s in samples[side]]
        return statistics.median(values), min(values), max(values)

    print(f"{os.cpu_count()} processors, {args.workers} workers of {os.path.basename(worker)}, "
          f"{args.requests} requests submitted at once, {args.round_trips} one at a time; "
          f"medians of {args.reps} (range), Python {sys.version.split()[0]}")
    print()
    print("| figure | C++ pool | Python pool | Python / C++ |")
    print("|---|---:|---:|---:|")
    for key, name, unit in [("requests_per_second", "throughput", "requests/s"),
                            ("round_trip_us", "round trip, median", "µs"),
                            ("cpu_us_per_request", "parent CPU per request", "µs")]:
        cpp, python = summary("C++", key), summary("Python", key)
        print(f"| {name} ({unit}) | {cpp[0]:.1f} ({cpp[1]:.1f}-{cpp[2]:.1f}) "
              f"| {python[0]:.1f} ({python[1]:.1f}-{python[2]:.1f}) | {python[0] / cpp[0]:.2f}× |")


if __name__ == "__main__":
    main()
