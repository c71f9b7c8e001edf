#!/usr/bin/python3
"""How well the raster cache did, from the raster server logs of one run.

    python3 scripts/raster_log_report.py --mode N LOG [LOG ...] [--svg FILE]

Reads the logs that -tesseralog wrote (the GRCS's and every LRCS's; any
subset will do) and prints, per job and per worker: rasters made, hits from
shared memory, from the local cache directory and from the global cache
directory, waits and their time, aborts, and rasters made again. With --svg
it also draws, per job, the rasters made and the hits by tier, stacked.

The logs do not say the sharing mode, so --mode gives it (every server of a
run has the same one): it decides whether a raster that an LRCS hands out
lies in shared memory or in its local directory.

What the logs can and cannot tell:
- Stamps are whole seconds, and a parked request is logged only when it is
  answered; a wait's time is therefore an upper bound: from the waiter's
  previous record in that log (or the log's start) to the answer.
- A worker that an LRCS fetched a raster for from the global directory is
  not named in the log (when the fetch follows "Get Raster From GRCS", it
  waited for the raster being made on another host). When the LRCS serves one worker (its log names the
  workers it connected) the fetch is that worker's; otherwise it is counted
  on a row of its own for that log.
- A worker numbered 0 is logged as "BR-0" when it is handed a cached
  raster; the report counts it as worker 0.
"""

import argparse
import collections
import os
import re
import sys

RECORD = re.compile(r"\n\n<<< (\d\d):(\d\d):(\d\d)(.*?)\n>>>(?=\n\n<<< |\Z)", re.S)
LABEL = r"(Worker:|LRCS-)(-?\d+)"
LINES = [
    ("made", re.compile(r"\n Job:(-?\d+),Surface:-?\d+," + LABEL + r": (Cached|Cancel)\tXObjNum: -?\d+,\tKeyHash: (.*)")),
    ("avail", re.compile(r"\nGet Raster From GRCS,  Job:(-?\d+),Surface:-?\d+," + LABEL + r": Cached\tXObjNum: -?\d+,\tKeyHash: (.*)")),
    ("waiting", re.compile(r"\n Job-(-?\d+),Waiting " + LABEL + r": Retrieved\tXObjNum: -?\d+,\tKeyHash: (.*)")),
    ("retrieved", re.compile(r"\n Job-(-?\d+),Surface--?\d+," + LABEL + r": Retrieved {11}XObjNum: -?\d+,\tKeyHash: (.*)")),
    ("sibling", re.compile(r"\n Job-(-?\d+),Surface--?\d+,BR-(-?\d+): Retrieved, {16}\tKeyHash: (.*)")),
    ("fetched", re.compile(r"\nRead cached raster from GRCS\tXObjNum: -?\d+,\tKeyHash: (.*) JObid= (-?\d+)")),
    ("copied", re.compile(r"\n(Wrote|Could not Write) cached raster to GRCS\tXObjNum: -?\d+,\tKeyHash: (.*)")),
    ("header", re.compile(r" \n>>>>> (Global|Local) Raster Server Log <<<<<\n ")),
    ("port", re.compile(r" \n>>>>> Local Raster Server (Connect|ReConnect) Port with Worker (-?\d+) <<<<<\n ")),
]

COLUMNS = ["made", "memory", "local", "global", "waits", "wait_s", "aborts", "again"]
HEADS = ["made", "memory", "local dir", "global dir", "waits", "wait s", "aborts", "made again"]
TIERS = [("memory", "hits from shared memory"), ("local", "hits from the local directory"),
         ("global", "hits from the global directory")]


class Log:
    """One server's log: its role, the workers it served, its records."""

    def __init__(self, path):
        self.path = path
        self.name = os.path.basename(path)
        with open(path, "rb") as f:
            text = f.read().decode("latin-1").replace("\r\n", "\n")
        self.role = None
        self.workers = set()
        self.copies = collections.Counter()
        self.records = []  # (seconds, kind, fields)
        day, last = 0, None
        for m in RECORD.finditer(text):
            seconds = int(m.group(1)) * 3600 + int(m.group(2)) * 60 + int(m.group(3))
            if last is not None and seconds + day < last - 12 * 3600:
                day += 24 * 3600  # the run went past midnight
            last = seconds + day
            for kind, pattern in LINES:
                found = pattern.fullmatch(m.group(4))
                if found:
                    self.records.append((last, kind, found.groups()))
                    break
        for _, kind, fields in self.records:
            if kind == "header":
                self.role = "GRCS" if fields[0] == "Global" else "LRCS"
            elif kind == "port":
                self.workers.add(int(fields[1]))
            elif kind == "copied":
                self.copies[fields[0]] += 1
        if self.role is None:
            raise ValueError(f"{path}: no raster server log header; is this a -tesseralog file?")


def worker_of(kind, fields):
    """The worker a record names, or None for a server (an LRCS at the GRCS)."""
    if kind == "sibling":
        return int(fields[1]) if fields[1] == "0" else "BR-" + fields[1]
    return int(fields[2]) if fields[1] == "Worker:" else None


def key_of(kind, fields):
    return fields[0] if kind == "fetched" else fields[-1]


def analyse(logs, mode):
    """Per job, per worker: a Counter of COLUMNS; and per job the number of
    rasters made more than once."""
    rows = collections.defaultdict(lambda: collections.defaultdict(collections.Counter))
    makes = collections.defaultdict(list)  # (job, scope, key) -> [(seconds, worker)]
    own_tier = "memory" if mode & 1 else "local"
    keyed = ("made", "avail", "waiting", "retrieved", "sibling", "fetched", "copied")
    for log in logs:
        tier = "global" if log.role == "GRCS" else own_tier
        fetcher = next(iter(log.workers)) if len(log.workers) == 1 else "fetched for " + log.name
        by_key = collections.defaultdict(list)
        place = {}  # record index -> (its key's record list, its place there)
        for i, (_, kind, fields) in enumerate(log.records):
            if kind in keyed:
                records = by_key[key_of(kind, fields)]
                place[i] = (records, len(records))
                records.append(i)
        start = log.records[0][0] if log.records else 0
        last_seen = {}  # worker -> stamp of its latest record
        for i, (seconds, kind, fields) in enumerate(log.records):
            if kind == "fetched":
                job, worker = int(fields[1]), fetcher
                rows[job][worker]["global"] += 1
                records, n = place[i]
                if n > 0 and log.records[records[n - 1]][1] == "avail":
                    # Fetched for the first worker parked until the GRCS had it.
                    rows[job][worker]["waits"] += 1
                    rows[job][worker]["wait_s"] += max(0, seconds - last_seen.get(worker, start))
                last_seen[worker] = seconds
                continue
            if kind not in ("made", "waiting", "retrieved", "sibling"):
                continue
            worker = worker_of(kind, fields)
            if worker is None:
                continue  # an LRCS as the GRCS's client: its workers are in its own log
            job = int(fields[0])
            counts = rows[job][worker]
            if kind == "made" and fields[3] == "Cached":
                counts["made"] += 1
                scope = "" if mode & 4 else log.path  # without the global cache each LRCS makes its own
                makes[(job, scope, fields[4])].append((seconds, worker))
            elif kind == "made":
                counts["aborts"] += 1
            elif kind in ("retrieved", "sibling"):
                counts[tier] += 1
            else:
                counts["waits"] += 1
                counts["wait_s"] += max(0, seconds - last_seen.get(worker, start))
                outcome = settled_by(log.records, *place[i])
                if outcome == "made":
                    counts[tier] += 1
                elif outcome == "fetched":
                    counts["global"] += 1
                elif outcome == "aborted":
                    counts["aborts"] += 1
            last_seen[worker] = seconds
    twice = collections.Counter()
    for (job, _, _), made in makes.items():
        if len(made) > 1:
            twice[job] += 1
            for _, worker in sorted(made, key=lambda m: m[0])[1:]:
                rows[job][worker]["again"] += 1
    return rows, twice


def settled_by(records, key_records, n):
    """What answered the wait at key_records[n]: the key's next record that
    is no wait or copy (made: "Cached", aborted: "Cancel"), or the record
    just before the run of waits (a fetch from the global directory)."""
    for i in key_records[n + 1:]:
        _, kind, fields = records[i]
        if kind in ("waiting", "copied"):
            continue
        if kind == "made":
            return "made" if fields[3] == "Cached" else "aborted"
        break
    for i in reversed(key_records[:n]):
        _, kind, _ = records[i]
        if kind == "waiting":
            continue
        return "fetched" if kind == "fetched" else None
    return None


def print_report(logs, mode, rows, twice, out):
    out.write(f"Raster server logs, sharing mode {mode}:\n")
    for log in logs:
        served = ", ".join(str(w) for w in sorted(log.workers)) or "none named"
        line = f"  {log.name}: {log.role}"
        if log.role == "LRCS":
            line += f", workers {served}"
        if log.copies:
            line += (f"; copied to the global directory {log.copies['Wrote']}, "
                     f"copies failed {log.copies['Could not Write']}")
        out.write(line + "\n")
    widths = [max(len(h), 5) for h in HEADS]
    label_width = max([len("worker")] + [len(str(w)) for job in rows.values() for w in job] + [3])
    for job in sorted(rows):
        out.write(f"\njob {job}\n")
        out.write(f"  {'worker':>{label_width}}" + "".join(f"  {h:>{w}}" for h, w in zip(HEADS, widths)) + "\n")
        total = collections.Counter()
        workers = sorted(rows[job], key=lambda w: (not isinstance(w, int), str(w) if not isinstance(w, int) else w))
        for worker in workers:
            counts = rows[job][worker]
            total.update(counts)
            out.write(f"  {str(worker):>{label_width}}" + "".join(f"  {counts[c]:>{w}}" for c, w in zip(COLUMNS, widths)) + "\n")
        out.write(f"  {'all':>{label_width}}" + "".join(f"  {total[c]:>{w}}" for c, w in zip(COLUMNS, widths)) + "\n")
        out.write(f"  rasters made more than once: {twice[job]}\n")


def draw_chart(rows, path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        sys.exit("raster_log_report: --svg needs matplotlib (Debian: apt-get install python3-matplotlib)")
    plt.rcParams["svg.hashsalt"] = "tessera"  # the same logs draw the same file
    plt.rcParams["svg.fonttype"] = "none"  # text stays text: searchable, and a browser sets it
    jobs = sorted(rows)
    names = [f"job {job}" for job in jobs]
    parts = [("made", "made", "#4c72b0")] + [(c, text, colour) for (c, text), colour in
                                             zip(TIERS, ["#55a868", "#dd8452", "#8172b3"])]
    fig, ax = plt.subplots(figsize=(max(6.0, 0.9 * len(jobs) + 4.5), 4.5))
    bottom = [0] * len(jobs)
    for column, text, colour in parts:
        heights = [sum(c[column] for c in rows[job].values()) for job in jobs]
        ax.bar(names, heights, bottom=bottom, width=0.6, label=text, color=colour)
        bottom = [b + h for b, h in zip(bottom, heights)]
    for name, height in zip(names, bottom):  # made plus hits, on top of each bar
        ax.annotate(str(height), (name, height), ha="center", va="bottom",
                    xytext=(0, 3), textcoords="offset points")
    ax.set_ylim(0, max(bottom + [1]) * 1.12)
    ax.set_ylabel("rasters")
    ax.set_title("Rasters made and cache hits by tier, per job")
    ax.legend(loc="upper left", bbox_to_anchor=(1.02, 1.0), frameon=False)
    fig.savefig(path, format="svg", bbox_inches="tight", metadata={"Date": None})
    plt.close(fig)


def main(argv=None):
    parser = argparse.ArgumentParser(
        description="Per job and per worker: rasters made, hits by tier, waits, aborts and "
                    "rasters made again, from the raster server logs of one run.")
    parser.add_argument("--version", action="version", version="%(prog)s 1.0.0")
    parser.add_argument("logs", nargs="+", metavar="LOG", help="a raster server log (-tesseralog)")
    parser.add_argument("--mode", type=int, required=True, choices=range(1, 8),
                        help="the run's sharing mode (-sharedRCmode)")
    parser.add_argument("--svg", metavar="FILE", help="also draw the per-job chart into FILE")
    args = parser.parse_args(argv)
    try:
        logs = [Log(path) for path in args.logs]
    except (OSError, ValueError) as e:
        sys.exit(f"raster_log_report: {e}")
    rows, twice = analyse(logs, args.mode)
    print_report(logs, args.mode, rows, twice, sys.stdout)
    if args.svg:
        draw_chart(rows, args.svg)


if __name__ == "__main__":
    main()
