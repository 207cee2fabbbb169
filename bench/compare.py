#!/usr/bin/env python3
"""Compares tablajoin with DuckDB and the sqlite3 shell on generated workloads.

Every tool does the same job on the same data: it loads the tables, joins
them in input order (NATURAL JOIN, CROSS JOIN where no column is shared),
keeps distinct rows and writes the result to a file. Runs alternate between
the tools; the report gives the median wall time and peak memory of each,
the ratios, and checks that the result row counts agree.

Each of tablajoin and DuckDB also runs pinned to one core (CPU 0), and on
a machine of more than two cores pinned to two (CPUs 0 and 1), in
the same turns, for the speedups from one core to two and to all the
machine has, with an Amdahl projection of tablajoin's time to 8, 16 and 64
cores from the serial share that the speedup to two shows, beside the time
measured on all cores (--pin "" turns this off). The speedups to two are
also given apart for the turns whose two CPUs shared a cache on the host
and for those whose CPUs did not, as a cache line's trip between them
showed just before and after the run; with --pair shared, the runs on two
cores take CPU 0 and a CPU found sharing its cache just before each run
(both tools alike), in place of CPUs 0 and 1. Two more runs of tablajoin on
CPU 0 split what keeps its speedup to two below 2: two workers sharing the
one CPU (what working in parallel costs the passes themselves) and one
worker while a run of its own goes on the pair's other CPU (what the
machine costs: one CPU slowed by the other's work, with no data shared).

Past memory (--budget 256M, "" for none), lookup at 10,000,000 rows and the
star chain at 5,000,000 run with TABLAJOIN_MEMORY at the budget, beside the
run without it and beside DuckDB with its memory_limit at the budget and at
twice it and a temp_directory, in turns; tablajoin's output must be the same
bytes with and without the budget.

A ten-row lookup, on one core and on all, beside /bin/true, shows what a
run costs where the work is next to nothing.

Usage: bench/compare.py [--rows 1000000] [--workloads lookup,star,...]
                        [--repeat 5] [--plot-rows 10000,100000,1000000]
                        [--scale] [--tools tablajoin,duckdb,sqlite3]
                        [--pin tablajoin,duckdb] [--pair fixed|shared]
                        [--budget 256M]
"""
import argparse
import hashlib
import json
import os
import re
import shutil
import statistics
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "bench")
TABLAJOIN = os.path.join(BUILD, "tablajoin")
TABLAJOIN_CSV = os.path.join(BUILD, "tablajoin-csv")
GENERATOR = os.path.join(BUILD, "bench", "tablajoin_gen")
MEASURE = os.path.join(BUILD, "bench", "tablajoin_measure")
MACHINE = os.path.join(BUILD, "bench", "tablajoin_machine")
DUCKDB_DIR = os.path.join(BUILD, "duckdb")
DUCKDB_VERSION = "1.5.6-r.1"
WORKLOADS = ["lookup", "star", "duplicates", "cross", "twokeys", "longtext", "skewed", "wide"]
PINNED = " 1 core"  # the suffixes of a tool's pinned variants
PAIR = " 2 cores"
# tablajoin's two runs on CPU 0 that split what the pair of CPUs gives: two
# workers sharing the one CPU (the passes' own cost of working in parallel),
# and one worker while a second run of its own goes on the pair's other CPU
# (how much one CPU slows the other when they share nothing).
TWO_ON_ONE = " 1 core, 2 workers"
BESIDE = " 1 core, beside"
PINNED_CPUS = {PINNED: "0", PAIR: "0,1", TWO_ON_ONE: "0", BESIDE: "0"}  # the CPUs of each
VARIANT_ENV = {TWO_ON_ONE: {"TABLAJOIN_THREADS": "2"}}
# Below this many nanoseconds for a cache line from CPU 0 to CPU 1, the two
# share a cache (one chiplet of the host's processor); above, they do not.
SHARED_CACHE_NS = 100
# "fixed": the runs on two cores take CPUs 0 and 1; "shared": CPU 0 and the
# first CPU found sharing its cache just before each run, as two cores of a
# small machine do (CPU 1 where none is found).
PAIR_MODE = "fixed"


def setup(tools, need_plot):
    """Installs what the peers need: sqlite3 and gnuplot from Debian, DuckDB from npm."""
    packages = []
    if "sqlite3" in tools and not shutil.which("sqlite3"):
        packages.append("sqlite3")
    if need_plot and not shutil.which("gnuplot"):
        packages.append("gnuplot-nox")
    if packages:
        subprocess.run(["apt-get", "update", "-qq"], check=True)
        subprocess.run(["apt-get", "install", "-y", "-qq", "--no-install-recommends"] + packages,
                       check=True)
    if "duckdb" in tools:
        if not os.path.isdir(os.path.join(DUCKDB_DIR, "node_modules", "@duckdb", "node-api")):
            os.makedirs(DUCKDB_DIR, exist_ok=True)
            subprocess.run(["npm", "install", "--silent", "--no-audit", "--no-fund",
                            "--prefix", DUCKDB_DIR, "@duckdb/node-api@" + DUCKDB_VERSION],
                           check=True)
        shutil.copy(os.path.join(ROOT, "bench", "duckdb_run.mjs"), DUCKDB_DIR)


def generate(workload, rows):
    folder = os.path.join(BUILD, "data", f"{workload}-{rows}")
    if not os.path.exists(os.path.join(folder, "input.txt")):
        os.makedirs(folder, exist_ok=True)
        subprocess.run([GENERATOR, workload, str(rows), folder], check=True)
    with open(os.path.join(folder, "tables")) as f:
        tables = f.read().split()
    columns = {}
    for t in tables:
        with open(os.path.join(folder, t + ".csv")) as f:
            columns[t] = f.readline().strip().split(",")
    return folder, tables, columns


def join_sql(tables, columns, source):
    """SELECT DISTINCT over the chain, each table read through source(name)."""
    seen = set(columns[tables[0]])
    sql = source(tables[0])
    for t in tables[1:]:
        kind = "NATURAL JOIN" if seen & set(columns[t]) else "CROSS JOIN"
        sql += f" {kind} {source(t)}"
        seen |= set(columns[t])
    return "SELECT DISTINCT * FROM " + sql


def scripts(folder, tables, columns):
    q = lambda name: f'"{name}"'
    csv = lambda t: os.path.join(folder, t + ".csv")
    duck = "".join(f"CREATE TABLE {q(t)} AS SELECT * FROM read_csv('{csv(t)}', header=true, "
                   f"all_varchar=true);\n" for t in tables)
    duck += f"COPY ({join_sql(tables, columns, q)}) TO '{output_path('duckdb', folder)}' (HEADER);\n"
    lite = ".bail on\n.mode csv\n"
    lite += "".join(f".import --csv {csv(t)} {t}\n" for t in tables)
    lite += f".headers on\n.once {output_path('sqlite3', folder)}\n{join_sql(tables, columns, q)};\n"
    for name, text in (("duckdb.sql", duck), ("sqlite3.sql", lite)):
        with open(os.path.join(folder, name), "w") as f:
            f.write(text)


def base_tool(tool):
    for suffix in PINNED_CPUS:
        if tool.endswith(suffix):
            return tool[:-len(suffix)]
    return tool


def command(tool, folder):
    for suffix, cpus in PINNED_CPUS.items():
        if tool.endswith(suffix):
            # tablajoin_measure pins it: taskset's own start is no tool's.
            return ["--cpus", cpus] + command(base_tool(tool), folder)
    if tool == "tablajoin":
        return [TABLAJOIN, os.path.join(folder, "input.txt"), output_path(tool, folder)]
    if tool == "duckdb":
        return ["node", os.path.join(DUCKDB_DIR, "duckdb_run.mjs"), os.path.join(folder, "duckdb.sql")]
    return ["sqlite3", "-init", os.path.join(folder, "sqlite3.sql"), ":memory:"]


def measure(cmd, env=None):
    """Wall seconds, peak resident memory in MiB, for tablajoin the seconds
    of each stage as it times them itself (TABLAJOIN_TIMES), and the seconds
    the host stole from the machine's CPUs meanwhile, of one run, with the
    variables `env` set."""
    run = subprocess.run([MEASURE] + cmd, stdin=subprocess.DEVNULL, capture_output=True,
                         text=True, check=True,
                         env=dict(os.environ, TABLAJOIN_TIMES="1", **(env or {})))
    out = run.stdout.split()
    if out[2] != "0":
        sys.exit(f"{' '.join(cmd)} failed with status {out[2]}")
    return float(out[0]), int(out[1]) / 1024, stage_seconds(run.stderr), float(out[3])


def machine_speedups():
    """The machine's own speedup from one thread to all, now, and on a
    machine of more than two cores from one to two on the pair of CPUs that
    the last run on two cores took: {"compute", "memory", "fresh",
    "handoff", "ceiling"} and the same keys with " 2" after them
    (bench/machine.cpp)."""
    def speedups(cmd, suffix):
        out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout.split()
        return {out[k] + suffix: float(out[k + 1]) for k in range(0, len(out), 2)}

    found = speedups([MACHINE], "")
    if cores() > 2:
        found.update(speedups(["taskset", "-c", PINNED_CPUS[PAIR], MACHINE, "2"], " 2"))
    return found


def trip(cpus):
    """Nanoseconds for a cache line to go from the first of `cpus` ("0,1")
    to the second, now."""
    out = subprocess.run(["taskset", "-c", cpus, MACHINE, "--trip"],
                         capture_output=True, text=True, check=True).stdout.split()
    return float(out[1])


def pair_trip():
    return trip(PINNED_CPUS[PAIR])


def choose_pair():
    """Sets the CPUs of the next run on two cores (PAIR_MODE)."""
    partner = 1
    if PAIR_MODE == "shared":
        for cpu in sorted(os.sched_getaffinity(0) - {0}):
            if trip(f"0,{cpu}") < SHARED_CACHE_NS:
                partner = cpu
                break
    PINNED_CPUS[PAIR] = f"0,{partner}"


def variant_env(tool):
    for suffix, env in VARIANT_ENV.items():
        if tool.endswith(suffix):
            return env
    return {}


def beside_output(folder):
    return os.path.join(folder, "out-tablajoin-beside.txt")


def start_beside(folder):
    """Starts the run that goes on beside a BESIDE one: tablajoin on the same
    input, one worker on the pair's other CPU, into a file of its own."""
    cpu = PINNED_CPUS[PAIR].split(",")[1]
    return subprocess.Popen([MEASURE, "--cpus", cpu, TABLAJOIN, os.path.join(folder, "input.txt"),
                             beside_output(folder)], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def stage_seconds(stderr):
    """{stage: wall seconds, "CPU " + stage: CPU seconds} from tablajoin's
    "tablajoin: times: reading 0.075 s (CPU 0.080 s), ..., in all 0.146 s
    (CPU 0.212 s)" line; empty where there is none."""
    stages = {}
    for line in stderr.splitlines():
        if line.startswith("tablajoin: times: "):
            for part in line[len("tablajoin: times: "):].split(", "):
                found = re.fullmatch(r"(.+) ([0-9.]+) s \(CPU ([0-9.]+) s\)", part)
                if not found:
                    sys.exit(f"cannot read the stage {part!r} of {line!r}")
                stages[found[1]] = float(found[2])
                stages["CPU " + found[1]] = float(found[3])
    return stages


def count_lines(path, after=None):
    with open(path, "rb") as f:
        data = f.read()
    start = data.rfind(after) + 1 if after else data.find(b"\n") + 1
    return data.count(b"\n", start) - (1 if after else 0)


def output_path(tool, folder):
    tool = base_tool(tool)
    return os.path.join(folder, "out-tablajoin.txt" if tool == "tablajoin" else f"out-{tool}.csv")


def result_rows(tool, folder):
    after = b"\nresult(" if base_tool(tool) == "tablajoin" else None
    return count_lines(output_path(tool, folder), after=after)


def start_clean(tool, folder):
    """Every run writes a new file to a quiet disk. Overwriting the last run's
    output would time the file system instead: freeing the old file's pages,
    ext4's flush at close of a file that was truncated, and the write-back of
    earlier runs, which at 10,000,000 rows came to a second of a five-second
    run, and to different amounts for different runs."""
    try:
        os.remove(output_path(tool, folder))
    except FileNotFoundError:
        pass
    os.sync()


def run_alternating(cases, tools, repeat):
    """Runs every tool on every (workload, rows) case, the runs of all of them
    taking turns, so that the machine's drift in speed reaches each alike."""
    folders = []
    for workload, rows in cases:
        folder, tables, columns = generate(workload, rows)
        scripts(folder, tables, columns)
        folders.append(folder)
    times = [{t: [] for t in tools} for _ in cases]
    memory = [{t: [] for t in tools} for _ in cases]
    stages = [{t: [] for t in tools if base_tool(t) == "tablajoin"} for _ in cases]
    stolen = [{t: [] for t in tools} for _ in cases]
    # Of each run on two cores, or beside another: the trip between the pair's
    # CPUs just before and after.
    trips = [{t: [] for t in tools if t.endswith(PAIR) or t.endswith(BESIDE)} for _ in cases]
    machine = [[] for _ in cases]
    for _ in range(repeat):
        for i, (folder, (workload, _)) in enumerate(zip(folders, cases)):
            for tool in tools:
                start_clean(tool, folder)
                before = None
                if tool in trips[i]:
                    choose_pair()
                    before = pair_trip()
                other = start_beside(folder) if tool.endswith(BESIDE) else None
                wall, peak, stage, steal = measure(command(tool, folder), variant_env(tool))
                if other:
                    if other.wait() != 0:
                        sys.exit(f"{workload}: the run beside failed")
                    # Gone before the next run's sync, as start_clean has
                    # the runs' own outputs gone.
                    os.remove(beside_output(folder))
                if before is not None:
                    trips[i][tool].append((before, pair_trip()))
                times[i][tool].append(wall)
                memory[i][tool].append(peak)
                stolen[i][tool].append(steal)
                if tool in stages[i]:
                    stages[i][tool].append(stage)
            machine[i].append(machine_speedups())
    results = []
    for (workload, rows), folder, t, m, st, sl, tr, mc in zip(cases, folders, times, memory, stages,
                                                              stolen, trips, machine):
        counts = {tool: result_rows(tool, folder) for tool in tools}
        if len(set(counts.values())) != 1:
            sys.exit(f"{workload} at {rows} rows: the result row counts differ: {counts}")
        results.append({"workload": workload, "rows": rows, "result_rows": counts[tools[0]],
                        "seconds": {tool: statistics.median(v) for tool, v in t.items()},
                        "mib": {tool: max(v) for tool, v in m.items()},
                        "runs": t, "stages": st, "stolen": sl, "trips": tr, "machine": mc})
    return results


def run(workload, rows, tools, repeat):
    return run_alternating([(workload, rows)], tools, repeat)[0]


def report(results, tools):
    head = "| workload | rows | result rows |" + "".join(f" {t} s | {t} MiB |" for t in tools)
    ratios = [t for t in tools if t != "tablajoin"] if "tablajoin" in tools else []
    head += "".join(f" time vs {t} | memory vs {t} |" for t in ratios)
    lines = [head, "|" + "---|" * (head.count("|") - 1)]
    for r in results:
        s, m = r["seconds"], r["mib"]
        line = f"| {r['workload']} | {r['rows']:,} | {r['result_rows']:,} |"
        line += "".join(f" {s[t]:.3f} | {m[t]:.0f} |" for t in tools)
        line += "".join(f" {s['tablajoin'] / s[t]:.2f} | {m['tablajoin'] / m[t]:.2f} |" for t in ratios)
        lines.append(line)
    return "\n".join(lines) + "\n"


def cores():
    return len(os.sched_getaffinity(0))


def core_counts():
    """(cores, variant suffix) of the runs that scaling compares: one core,
    two where the machine has more, and all of them (no suffix)."""
    n = cores()
    return [(1, PINNED)] + ([(2, PAIR)] if n > 2 else []) + [(n, "")]


def cores_label(k):
    return "1 core" if k == 1 else f"{k} cores"


def scaling_report(results, pinned):
    """Speedups from one core to two and to all, and a projection of
    tablajoin's time from the first of them."""
    counts = core_counts()
    both = "tablajoin" in pinned and "duckdb" in pinned
    head = "| workload |"
    for t in pinned:
        head += "".join(f" {t} {cores_label(k)} s |" for k, _ in counts)
        head += "".join(f" {t} speedup to {k} |" for k, _ in counts[1:])
    if both:
        head += "".join(f" vs DuckDB, {cores_label(k)} |" for k, _ in counts)
    if "tablajoin" in pinned:
        head += " projected 8 / 16 / 64 cores s |"
    lines = [head, "|" + "---|" * (head.count("|") - 1)]
    for r in results:
        s = r["seconds"]
        line = f"| {r['workload']} |"
        for t in pinned:
            line += "".join(f" {s[t + suffix]:.3f} |" for _, suffix in counts)
            for _, suffix in counts[1:]:
                # Each turn's own ratio too: one slow run moves a median of five.
                turns = [one / many for one, many in zip(r["runs"][t + PINNED], r["runs"][t + suffix])]
                line += (f" {s[t + PINNED] / s[t + suffix]:.2f}"
                         f" ({min(turns):.2f}-{max(turns):.2f}) |")
        if both:
            line += "".join(f" {s['tablajoin' + suffix] / s['duckdb' + suffix]:.2f} |"
                            for _, suffix in counts)
        if "tablajoin" in pinned:
            k, suffix = counts[1]
            one, many = s["tablajoin" + PINNED], s["tablajoin" + suffix]
            # Amdahl: the parallel share p that the measured speedup implies.
            p = min(1.0, max(0.0, (1 - many / one) / (1 - 1 / k))) if k > 1 else 0.0
            line += " " + " / ".join(f"{one * ((1 - p) + p / c):.3f}" for c in (8, 16, 64)) + " |"
        lines.append(line)
    return (f"\nScaling, each tool pinned to {' and to '.join(cores_label(k) for k, _ in counts[:-1])} "
            f"and free on {cores_label(counts[-1][0])}, in the same turns (in brackets, the lowest "
            "and highest speedup of a single turn); the last column is a projection (Amdahl's law "
            f"from the measured speedup to {counts[1][0]}), not a measurement:\n" +
            "\n".join(lines) + "\n")


def split_by_cache(values, trips):
    """The values of the turns whose pair of CPUs shared a cache (a cache
    line passed between them in under SHARED_CACHE_NS, just before the run
    and just after), and those of the turns whose pair did not; a turn
    whose pair moved during the run is in neither."""
    near, far = [], []
    for value, (before, after) in zip(values, trips):
        if max(before, after) < SHARED_CACHE_NS:
            near.append(value)
        elif min(before, after) >= SHARED_CACHE_NS:
            far.append(value)
    return near, far


def cache_report(results, pinned):
    """Each tool's speedup from one core to two over the turns whose two CPUs
    shared a cache and over those whose CPUs did not (split_by_cache)."""
    head = "| workload | trips, ns |" + "".join(
        f" {t} to 2, one cache | {t} to 2, two caches |" for t in pinned)
    lines = [head, "|" + "---|" * (head.count("|") - 1)]
    for r in results:
        trips = [trip for t in pinned for pair in r["trips"][t + PAIR] for trip in pair]
        line = f"| {r['workload']} | {min(trips):.0f}-{max(trips):.0f} |"
        for t in pinned:
            speedups = [one / two for one, two in zip(r["runs"][t + PINNED], r["runs"][t + PAIR])]
            near, far = split_by_cache(speedups, r["trips"][t + PAIR])
            line += "".join(f" {statistics.median(v):.2f} ({len(v)}) |" if v else " - (0) |"
                            for v in (near, far))
        lines.append(line)
    cpus = ("CPU 0 and a CPU found sharing its cache" if PAIR_MODE == "shared"
            else "CPUs 0 and 1")
    return (f"\nSpeedup from one core to two by where the two CPUs of the run on two cores "
            f"({cpus}) stood on the host in each turn: sharing a cache (a cache line from "
            f"one to the other in under {SHARED_CACHE_NS} ns, just before the run and just "
            "after) or not (medians of the turns' own ratios; in brackets, how many turns):\n" +
            "\n".join(lines) + "\n")


def ceiling_report(results):
    """What keeps tablajoin's speedup from one core to two below 2, turn by
    turn: its passes' own cost of working in parallel (two workers sharing
    CPU 0, over one worker alone) and the machine's, one CPU slowed by a
    run on the other that shares nothing with it (one worker on CPU 0
    beside such a run, over alone), whose ceiling for two cores is 2 over
    that slowing; by whether the pair's CPUs shared a cache."""
    head = ("| workload | speedup to 2 | two workers on one CPU, time over one | "
            "beside a run on the other CPU, time over alone, one cache / two caches | "
            "ceiling to 2, one cache / two caches | speedup to 2, share of the ceiling |")
    lines = [head, "|" + "---|" * (head.count("|") - 1)]
    for r in results:
        runs = r["runs"]
        one = runs["tablajoin" + PINNED]
        speedup = statistics.median(a / b for a, b in zip(one, runs["tablajoin" + PAIR]))
        overhead = statistics.median(b / a for a, b in zip(one, runs["tablajoin" + TWO_ON_ONE]))
        near, far = split_by_cache([b / a for a, b in zip(one, runs["tablajoin" + BESIDE])],
                                   r["trips"]["tablajoin" + BESIDE])
        slowed = [statistics.median(v) if v else None for v in (near, far)]
        slowing = " / ".join(f"{x:.2f} ({len(v)})" if v else "- (0)"
                             for x, v in zip(slowed, (near, far)))
        ceilings = " / ".join(f"{2 / x:.2f}" if x else "-" for x in slowed)
        # The speedup over the ceiling, 2 over the slowing of all the turns.
        share = f"{speedup * statistics.median(near + far) / 2:.2f}" if near + far else "-"
        lines.append(f"| {r['workload']} | {speedup:.2f} | {overhead:.2f} | {slowing} | "
                     f"{ceilings} | {share} |")
    return ("\nWhat the pair of CPUs gives tablajoin, turn by turn (medians of the turns' own "
            "ratios; in brackets, how many turns): two workers sharing CPU 0 against one (the "
            "parallel passes' own cost), one worker on CPU 0 while a run of its own goes on the "
            "pair's other CPU against alone (the machine's: the two share no data), and the "
            "ceiling that slowing leaves for two cores (2 over it), split by whether the CPUs "
            f"shared a cache (a cache line between them in under {SHARED_CACHE_NS} ns, just before "
            "the run and just after); the share of the ceiling is over all the turns:\n" +
            "\n".join(lines) + "\n")


def machine_report(results):
    """The machine in the same turns: its own speedup from one thread to two
    and to all at three kinds of work, the ceiling for a program's, how much
    slower one CPU reads what another has just written, the most a run
    pinned to CPU 0 could gain from the other CPUs by their speeds, and the
    share of tablajoin's CPU time that the host took (steal), on each
    number of cores."""
    counts = core_counts()
    kinds = ("compute", "memory", "fresh")
    # The machine check's figures on the pinned pair carry " 2"; those on all
    # the CPUs none, two of them on a machine of two.
    columns = [(kind + (" 2" if suffix == PAIR else ""), f"{kind}, {k} threads")
               for k, suffix in counts[1:] for kind in kinds]
    columns.append(("handoff", "reading another CPU's writes, times slower"))
    columns.append(("trip", "a cache line from CPU 0 to 1, ns"))
    columns += [("ceiling" + (" 2" if suffix == PAIR else ""),
                 f"CPU speeds' ceiling, 1 to {k} cores") for k, suffix in counts[1:]]
    head = ("| workload | " + " | ".join(title for _, title in columns) + " | " +
            " | ".join(f"stolen, {cores_label(k)}" for k, _ in counts) + " |")
    lines = [head, "|" + "---|" * (head.count("|") - 1)]

    def stolen_share(r, tool, cpus):
        shares = [steal / (wall * cpus) for steal, wall in zip(r["stolen"][tool], r["runs"][tool])]
        return f"{100 * statistics.median(shares):.0f} %"

    for r in results:
        speedups = [statistics.median(turn[key] for turn in r["machine"]) for key, _ in columns]
        cells = [f"{x:.0f}" if key == "trip" else f"{x:.2f}" for (key, _), x in zip(columns, speedups)]
        lines.append(f"| {r['workload']} | " + " | ".join(cells) + " | " +
                     " | ".join(stolen_share(r, "tablajoin" + suffix, k) for k, suffix in counts) +
                     " |")
    return ("\nThe machine in the same turns: its own speedup from one thread to more "
            "(tablajoin_machine, medians), how many times slower a CPU reads 4 MiB that another "
            "has just written than 4 MiB it wrote itself, how long a cache line written on CPU 0 "
            "takes to reach CPU 1, the most a run pinned to CPU 0 could "
            "gain from the others by the CPUs' own speeds at arithmetic (the sum of each one's "
            "speed over CPU 0's: 2 for two alike), and the share of tablajoin's CPU time "
            "that the host took (steal in /proc/stat, medians):\n" + "\n".join(lines) + "\n" +
            machine_pair_report(results))


def machine_pair_report(results):
    """The machine's own speedups on the pair of the runs on two cores over
    every workload's turns, split by the trip that the same check measured:
    whether the two CPUs shared a cache shows most at memory, whose way two
    CPUs of one chiplet share."""
    turns = [turn for r in results for turn in r["machine"] if "trip 2" in turn]
    if not turns:
        return ""
    kinds = ("compute", "memory", "fresh")
    lines = ["| the pair | checks | " + " | ".join(f"{kind}, 2 threads" for kind in kinds) + " |",
             "|---|---|" + "---|" * len(kinds)]
    # Each check measures its trip once, so it stands for both ends.
    split = split_by_cache(turns, [(t["trip 2"], t["trip 2"]) for t in turns])
    for label, group in zip(("one cache", "two caches"), split):
        cells = []
        for kind in kinds:
            values = [t[kind + " 2"] for t in group]
            cells.append(f"{statistics.median(values):.2f} ({min(values):.2f}-{max(values):.2f})"
                         if values else "-")
        lines.append(f"| {label} | {len(group)} | " + " | ".join(cells) + " |")
    return ("\nThe machine's own speedups to two on the pair of the runs on two cores over "
            "all the turns, split by the trip of a cache line that the same check measured (under "
            f"{SHARED_CACHE_NS} ns: one cache; medians, in brackets the lowest and highest):\n" +
            "\n".join(lines) + "\n")


def growth_report(small, large):
    """Lookup at ten million rows against one million: the ratio of the
    medians, each turn's own (a million-row run and the ten-million one
    after it), and the stages at ten million, which show where a slow turn
    lost its time."""
    one, ten = small["runs"]["tablajoin"], large["runs"]["tablajoin"]
    ratio = large["seconds"]["tablajoin"] / small["seconds"]["tablajoin"]
    turns = [b / a for a, b in zip(one, ten)]
    text = (f"\nlookup, tablajoin: {small['seconds']['tablajoin']:.3f} s at 1,000,000 rows, "
            f"{large['seconds']['tablajoin']:.3f} s at 10,000,000 rows: x{ratio:.2f} "
            f"(single turns x{min(turns):.1f}-x{max(turns):.1f})\n")
    stages = large["stages"]["tablajoin"]
    if stages and all(stages):
        text += "at 10,000,000 rows, turn by turn: " + "; ".join(
            ", ".join(f"{name} {seconds:.2f}" for name, seconds in turn.items()
                      if name != "in all" and not name.startswith("CPU "))
            for turn in stages) + "\n"
    return text


def stage_report(results):
    """tablajoin's stages, one core against two and all, from the times it
    reports itself: what a whole run's wall time hides (start, exit) left
    out; then the CPU time of each, which shows what running a stage on
    several cores cost beside what it saved."""
    counts = core_counts()
    variants = ["tablajoin" + suffix for _, suffix in counts]
    names = []
    for r in results:
        for v in variants:
            for run in r["stages"].get(v, []):
                names += [s for s in run if s not in names and not s.startswith("CPU ")]
    labels = " -> ".join(cores_label(k) for k, _ in counts)

    def median(variant, r, name):
        values = [run[name] for run in r["stages"].get(variant, []) if name in run]
        return statistics.median(values) if values else None

    def cell(r, name):
        found = [median(v, r, name) for v in variants]
        return " -> ".join(f"{x:.3f}" for x in found) if None not in found else "-"

    wall = ["| workload | " + " | ".join(names) + " | " +
            " | ".join(f"speedup in all to {k}" for k, _ in counts[1:]) + " |",
            "|---|" + "---|" * (len(names) + len(counts) - 1)]
    cpu = ["| workload | " + " | ".join(names) + " |", "|---|" + "---|" * len(names)]
    for r in results:
        in_all = [median(v, r, "in all") for v in variants]
        speedups = [f"{in_all[0] / x:.2f}" if in_all[0] and x else "-" for x in in_all[1:]]
        wall.append(f"| {r['workload']} | " +
                    " | ".join([cell(r, name) for name in names] + speedups) + " |")
        cpu.append(f"| {r['workload']} | " +
                   " | ".join(cell(r, "CPU " + name) for name in names) + " |")
    return (f"\nStages of tablajoin as it times them itself (TABLAJOIN_TIMES), {labels}, "
            "medians of the same turns, seconds:\n" + "\n".join(wall) + "\n" +
            f"\nThe CPU time of each stage, all threads, {labels}, medians of the same "
            "turns, seconds:\n" + "\n".join(cpu) + "\n")


def plot(points, tools, path):
    data = os.path.join(BUILD, "plot.dat")
    with open(data, "w") as f:
        for r in points:
            f.write(f"{r['rows']} " + " ".join(f"{r['seconds'][t]:.4f}" for t in tools) + "\n")
    lines = ", ".join(f"'{data}' using 1:{i + 2} with linespoints title '{t}'"
                      for i, t in enumerate(tools))
    script = (f"set terminal png size 800,500\nset output '{path}'\nset logscale xy\n"
              "set xlabel 'rows (lookup workload)'\nset ylabel 'wall time, seconds'\n"
              "set key top left\nset grid\n"
              f"plot {lines}\n")
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


def measure_status(cmd):
    """Wall seconds, peak MiB and exit status of one run, failed or not."""
    out = subprocess.run([MEASURE] + cmd, stdin=subprocess.DEVNULL, capture_output=True,
                         text=True, check=True).stdout.split()
    return float(out[0]), int(out[1]) / 1024, int(out[2])


def file_digest(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 24), b""):
            digest.update(block)
    return digest.hexdigest()


def budget_report(budget, repeat):
    """tablajoin within a memory budget, spilling, beside itself without one
    and DuckDB with a memory_limit; runs that fail are reported as such."""
    spill = os.path.join(BUILD, "spill")
    os.makedirs(spill, exist_ok=True)
    mib = int(budget[:-1]) * (1024 if budget.endswith("G") else 1)
    variants = ["tablajoin", f"tablajoin {budget}", f"duckdb {mib}MB", f"duckdb {2 * mib}MB"]
    lines = ["| workload | rows | " + " | ".join(f"{v} s | {v} MiB" for v in variants) + " |",
             "|---|---|" + "---|---|" * len(variants)]
    for workload, rows in (("lookup", 10000000), ("star", 5000000)):
        folder, tables, columns = generate(workload, rows)
        scripts(folder, tables, columns)
        with open(os.path.join(folder, "duckdb.sql")) as f:
            plain = f.read()
        commands = {}
        for v in variants:
            if v.startswith("duckdb"):
                limit = v.split()[1]
                script = os.path.join(folder, f"duckdb-{limit}.sql")
                with open(script, "w") as f:
                    f.write(f"SET memory_limit='{limit}';\nSET temp_directory='{spill}';\n" + plain)
                commands[v] = ["node", os.path.join(DUCKDB_DIR, "duckdb_run.mjs"), script]
            elif v == "tablajoin":
                commands[v] = command("tablajoin", folder)
            else:
                commands[v] = (["env", f"TABLAJOIN_MEMORY={budget}", f"TMPDIR={spill}"] +
                               command("tablajoin", folder))
        runs = {v: [] for v in variants}
        digests = set()
        for _ in range(repeat):
            for v in variants:
                start_clean(base_tool(v.split()[0]), folder)
                runs[v].append(measure_status(commands[v]))
                if v.startswith("tablajoin") and runs[v][-1][2] == 0:
                    digests.add(file_digest(output_path("tablajoin", folder)))
        if len(digests) != 1:
            sys.exit(f"{workload}: tablajoin's output differs with the budget")
        line = f"| {workload} | {rows:,} |"
        for v in variants:
            ok = [r for r in runs[v] if r[2] == 0]
            if ok:
                line += (f" {statistics.median(r[0] for r in ok):.2f} |"
                         f" {max(r[1] for r in ok):.0f} |")
            else:
                line += f" failed ({runs[v][0][2]}) | {max(r[1] for r in runs[v]):.0f} |"
        lines.append(line)
    return (f"\nPast memory, in turns; tablajoin's output is the same bytes with and without "
            f"TABLAJOIN_MEMORY={budget}:\n" + "\n".join(lines) + "\n")


def small_report(repeat):
    """What a run costs where the work is next to nothing: tablajoin on a
    ten-row lookup, beside /bin/true, which costs only the process itself,
    each pinned to one core and free, in turns, medians of three times
    `repeat` runs."""
    folder, _, _ = generate("lookup", 10)
    runs = {"/bin/true": ["/bin/true"], "tablajoin": command("tablajoin", folder)}
    one_core = PINNED_CPUS[PINNED]
    cases = [(name, cpus) for name in runs for cpus in (one_core, None)]
    seconds = {case: [] for case in cases}
    for _ in range(3 * repeat):
        for name, cpus in cases:
            start_clean("tablajoin", folder)
            pin = ["--cpus", cpus] if cpus else []
            seconds[(name, cpus)].append(measure(pin + runs[name])[0])
    cell = {case: f"{1000 * statistics.median(v):.1f} ms" for case, v in seconds.items()}
    return (f"\nA ten-row lookup, wall time with the process's start and end (medians): "
            f"tablajoin {cell[('tablajoin', one_core)]} on 1 core, {cell[('tablajoin', None)]} on "
            f"{cores()}; /bin/true {cell[('/bin/true', one_core)]} and "
            f"{cell[('/bin/true', None)]}\n")


def csv_timings(rows, repeat):
    """tablajoin-csv both ways on lookup's fact table: its CSV file into
    tables, and tablajoin's output of the whole workload back into CSV."""
    folder, _, _ = generate("lookup", rows)
    output = os.path.join(folder, "out-csv-check.txt")
    subprocess.run([TABLAJOIN, os.path.join(folder, "input.txt"), output], check=True,
                   stderr=subprocess.DEVNULL)
    runs = {"to-tables": [TABLAJOIN_CSV, "to-tables", os.path.join(folder, "fact.csv")],
            "from-result": [TABLAJOIN_CSV, "from-result", output]}
    seconds = {name: statistics.median(measure(cmd)[0] for _ in range(repeat))
               for name, cmd in runs.items()}
    return (f"\ntablajoin-csv on {rows:,} rows: to-tables {seconds['to-tables']:.3f} s, "
            f"from-result {seconds['from-result']:.3f} s\n")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rows", default="1000000")
    ap.add_argument("--workloads", default=",".join(WORKLOADS))
    ap.add_argument("--tools", default="tablajoin,duckdb,sqlite3")
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--plot-rows", default="10000,100000,1000000",
                    help="row counts of the lookup plot; empty for no plot")
    ap.add_argument("--pin", default="tablajoin,duckdb",
                    help="tools also run pinned to one core (and to two, on more); empty for none")
    ap.add_argument("--pair", choices=["fixed", "shared"], default="fixed",
                    help="the CPUs of the runs on two cores: 0 and 1, or 0 and one found "
                         "sharing its cache before each run")
    ap.add_argument("--budget", default="256M",
                    help="memory budget of the past-memory runs (NNNM or NNG); empty for none")
    ap.add_argument("--scale", action="store_true",
                    help="also time tablajoin on lookup at 1,000,000 and 10,000,000 rows, in turns")
    args = ap.parse_args()
    global PAIR_MODE
    PAIR_MODE = args.pair
    tools = args.tools.split(",")
    plot_rows = [int(n) for n in args.plot_rows.split(",") if n]
    setup(tools, bool(plot_rows))

    pinned = [t for t in args.pin.split(",") if t and t in tools]
    variants = tools + [t + suffix for t in pinned for _, suffix in core_counts()[:-1]]
    split_pair = "tablajoin" in pinned and cores() > 2
    if split_pair:
        # Right after the run on one core, in the same state of the host:
        # after a run of DuckDB's, which frees a gigabyte, the next run's
        # fresh memory was slow (skewed 0.35 s on one core, against 0.13).
        at = variants.index("tablajoin" + PINNED) + 1
        variants[at:at] = ["tablajoin" + TWO_ON_ONE, "tablajoin" + BESIDE]
    results = [run(w, int(n), variants, args.repeat)
               for n in args.rows.split(",") for w in args.workloads.split(",")]
    text = report(results, tools)
    if pinned:
        text += scaling_report(results, pinned)
        if cores() > 2:
            text += cache_report(results, pinned)
        if "tablajoin" in pinned:
            text += stage_report(results)
            if split_pair:
                text += ceiling_report(results)
            text += machine_report(results)
    if plot_rows:
        points = [run("lookup", n, tools, args.repeat) for n in plot_rows]
        plot(points, tools, os.path.join(BUILD, "time-vs-rows.png"))
        text += "\nlookup, for the plot:\n" + report(points, tools)
    text += csv_timings(1000000, args.repeat)
    text += small_report(args.repeat)
    if args.scale:
        small, large = run_alternating([("lookup", 1000000), ("lookup", 10000000)], ["tablajoin"],
                                       args.repeat)
        text += growth_report(small, large)
    if args.budget and "duckdb" in tools:
        text += budget_report(args.budget, args.repeat)
    print(text, end="")
    with open(os.path.join(BUILD, "results.md"), "w") as f:
        f.write(text)
    with open(os.path.join(BUILD, "results.json"), "w") as f:
        json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
