#!/usr/bin/python3
"""How well the raster cache did, from the raster server logs of one run.

    TesseraLogReport --mode N LOG [LOG ...] [--svg FILE]

(scripts/raster_log_report.py in the source tree.) Reads the logs that
-tesseralog wrote (the GRCS's and every LRCS's; any subset will do) and
prints, per job and per worker: rasters made, hits from shared memory, from
the local cache directory and from the global cache directory, waits and
their time, aborts, and rasters made again. With --svg it also draws, per
job, the rasters made and the hits by tier, stacked, with the hit rate, and
the waits and aborts beneath.

The logs do not say the sharing mode, so --mode gives it (every server of a
run has the same one): it decides whether a raster that an LRCS hands out
lies in shared memory or in its local directory. Logs that the mode cannot
have written are refused: an LRCS's log in mode 4 (which has no LRCS), a
GRCS log whose clients are workers in a mode other than 4 or LRCSs in mode
4, and, in modes 1 to 3, traffic with the global cache directory (the
GRCS serving anybody, an LRCS fetching or copying). So the hits of an
accepted run lie on the tiers of its mode only (tiers_of).

The logs do not name their run either; logs that cannot come from one run
are refused, with a message and exit status 1:
- more than one GRCS log (a run has one GRCS);
- one file given twice (the same device and inode), or two logs holding the
  same raster records (a copy: two servers never log the same traffic at the
  same seconds; logs without raster traffic may well be alike, and count
  nothing);
- logs that start more than RUN_SLACK seconds apart: the GRCS spawns every
  LRCS when the run starts, so all servers log their start within the time
  the spawns take;
- a log that ends more than RUN_SLACK seconds after the GRCS log: the GRCS
  logs until the run's shutdown.
Stamps are times of day: a log that runs past midnight goes on counting
(as for the waits), and the starts of two logs are compared across midnight
either way. Logs of runs that lie a whole number of days apart, or of short
runs that followed each other within RUN_SLACK seconds, cannot be told apart.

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

Its messages begin with the name it was run as (TesseraLogReport
installed). With --svg the chart is drawn before the report is printed,
so a chart that cannot be written leaves nothing printed; and a reader
that stops early (| head) ends the report as it ends any Unix tool, by
SIGPIPE.
"""

import argparse
import collections
import hashlib
import math
import os
import re
import signal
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
MODE_NAMES = {1: "M_LRCS", 2: "D_LRCS", 3: "MD_LRCS", 4: "GRCS", 5: "M_LRCS_AND_GRCS",
              6: "D_LRCS_AND_GRCS", 7: "MD_LRCS_AND_GRCS"}
TRAFFIC = ("made", "avail", "waiting", "retrieved", "sibling", "fetched", "copied")
RUN_SLACK = 60  # seconds; spawning the workers of many hosts takes a while
DAY = 24 * 3600


def tiers_of(mode):
    """The tiers a hit can come from in a run of the mode. An LRCS hands a
    raster out of shared memory (mode & 1) or of its local directory; with
    mode & 4 rasters also come from the global directory. Mode 4 has no
    LRCS: every hit is the GRCS's, from the global directory."""
    own = [] if mode == 4 else ["memory" if mode & 1 else "local"]
    return own + (["global"] if mode & 4 else [])


def program():
    """The name the report was run as, which argparse names too:
    TesseraLogReport installed, raster_log_report.py in the source tree."""
    return os.path.basename(sys.argv[0]) or "TesseraLogReport"


def refuse(message):
    sys.exit(f"{program()}: {message}")


def clock(seconds):
    return f"{seconds // 3600 % 24:02d}:{seconds // 60 % 60:02d}:{seconds % 60:02d}"


def duration(seconds):
    h, m, s = seconds // 3600, seconds // 60 % 60, seconds % 60
    if h:
        return f"{h} h {m} min"
    return f"{m} min {s} s" if m else f"{s} s"


class Log:
    """One server's log: its role, the workers it served, its records."""

    def __init__(self, path):
        self.path = path
        self.name = os.path.basename(path)
        with open(path, "rb") as f:
            status = os.fstat(f.fileno())
            data = f.read()
        self.file = (status.st_dev, status.st_ino)
        self.digest = hashlib.sha256(data).digest()
        text = data.decode("latin-1").replace("\r\n", "\n")
        self.role = None
        self.workers = set()
        self.copies = collections.Counter()
        self.records = []  # (seconds, kind, fields)
        self.first = None  # the first and last stamps of any record
        self.labels = set()  # how its requesters are labelled: "Worker:", "LRCS-"
        self.offset = 0  # its start in seconds after the run's reference log's
        day, last = 0, None
        for m in RECORD.finditer(text):
            seconds = int(m.group(1)) * 3600 + int(m.group(2)) * 60 + int(m.group(3))
            if last is not None and seconds + day < last - 12 * 3600:
                day += DAY  # the run went past midnight
            last = seconds + day
            if self.first is None:
                self.first = last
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
            if kind in ("made", "waiting", "retrieved"):
                self.labels.add(fields[1])
        self.last = last
        self.kinds = {kind for _, kind, _ in self.records}
        self.traffic = bool(self.kinds & set(TRAFFIC))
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
    for log in logs:
        tier = "global" if log.role == "GRCS" else own_tier
        fetcher = next(iter(log.workers)) if len(log.workers) == 1 else "fetched for " + log.name
        by_key = collections.defaultdict(list)
        place = {}  # record index -> (its key's record list, its place there)
        for i, (_, kind, fields) in enumerate(log.records):
            if kind in TRAFFIC:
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


def check_one_run(logs):
    """Refuses logs that cannot all come from one run (the rules are in the
    module's docstring); sets each log's offset from the reference log, the
    GRCS's when given."""
    grcs = [log for log in logs if log.role == "GRCS"]
    if len(grcs) > 1:
        refuse(f"{grcs[0].path} and {grcs[1].path} are both GRCS logs, and a run has one GRCS; "
               "give the logs of one run")
    files, contents = {}, {}
    for log in logs:
        if log.file in files:
            refuse(f"{log.path} is given twice (also as {files[log.file].path})")
        files[log.file] = log
        if log.traffic and log.digest in contents:
            refuse(f"{contents[log.digest].path} and {log.path} hold the same records: "
                   "one log given twice?")
        contents.setdefault(log.digest, log)
    reference = grcs[0] if grcs else logs[0]
    for log in logs:  # across midnight either way
        log.offset = (log.first - reference.first + DAY // 2) % DAY - DAY // 2
    early = min(logs, key=lambda log: log.offset)
    late = max(logs, key=lambda log: log.offset)
    if late.offset - early.offset > RUN_SLACK:
        refuse(f"{late.path} starts at {clock(late.first)}, {duration(late.offset - early.offset)} "
               f"after {early.path} ({clock(early.first)}); the servers of a run start together "
               f"(within {RUN_SLACK} s): give the logs of one run")
    if grcs:
        for log in logs:
            over = log.offset + log.last - log.first - (reference.last - reference.first)
            if over > RUN_SLACK:
                refuse(f"{log.path} ends at {clock(log.last)}, {duration(over)} after the GRCS log "
                       f"{reference.path} ({clock(reference.last)}), which logs until the run's "
                       "shutdown: give the logs of one run")


def run_span(logs):
    """The first and last stamp of the run, in seconds (past midnight goes on
    counting); check_one_run has set the offsets."""
    base = next(log.first for log in logs if log.offset == 0)  # the reference log's
    return (base + min(log.offset for log in logs),
            base + max(log.offset + log.last - log.first for log in logs))


def check_mode(logs, mode):
    """Refuses logs that a run of the mode cannot have written: a wrong
    --mode would put hits on tiers the run does not have."""
    for log in logs:
        if log.role == "LRCS" and mode == 4:
            refuse(f"{log.path} is an LRCS's log, and a run of sharing mode 4 has no LRCS: "
                   "is --mode right?")
        if log.role == "GRCS" and log.labels and ("Worker:" in log.labels) != (mode == 4):
            clients = "workers, as in sharing mode 4 only" if mode != 4 else "LRCSs, which mode 4 has not"
            refuse(f"{log.path} is the log of a GRCS whose clients were {clients}: is --mode right?")
        # Without the global cache the GRCS serves nobody, and an LRCS asks it nothing.
        if not mode & 4 and (log.traffic if log.role == "GRCS" else log.kinds & {"fetched", "copied", "avail"}):
            refuse(f"{log.path} records traffic with the global cache directory, which sharing mode "
                   f"{mode} does not have: is --mode right?")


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


CHART_WIDTH = 850  # points: 1,133 pixels, inside a 1,200-pixel window with its scroll bar
JOBS_PER_ROW = 40  # more jobs wrap onto further rows
BARS_HEIGHT, WAITS_HEIGHT = 210, 96  # points, the two panels of a row
LABEL_SIZE = 7.5  # points, the numbers on and above the bars
COLOURS = {"made": "#4c72b0", "memory": "#55a868", "local": "#dd8452", "global": "#8172b3",
           "waits": "#c44e52", "aborts": "#7f7f7f"}


def hit_rate(made, hits):
    """Hits in percent of made + hits, whole: 100 only when nothing was made,
    0 only when nothing was hit; None without either."""
    if made + hits == 0:
        return None
    rate = round(100 * hits / (made + hits))
    return 99 if rate == 100 and made else 1 if rate == 0 and hits else rate


def draw_chart(rows, path, mode, logs):
    """Per job, a bar of the rasters made and the hits by tier (those the
    mode has), each part's number inside it where it fits, else above the bar
    in the part's colour; above those the total and the hit rate; beneath,
    the waits (up) and aborts (down). Jobs wrap onto rows of at most
    JOBS_PER_ROW, so the chart keeps its width however many jobs there are,
    and every number keeps room to be read."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        from matplotlib.colors import to_rgb
        from matplotlib.font_manager import FontProperties
        from matplotlib.patches import Patch
        from matplotlib.ticker import FuncFormatter, MaxNLocator
    except ImportError:
        refuse("--svg needs matplotlib (Debian: apt-get install python3-matplotlib)")
    plt.rcParams["svg.hashsalt"] = "tessera"  # the same logs draw the same file
    plt.rcParams["svg.fonttype"] = "none"  # text stays text: searchable, and a browser sets it
    plt.rcParams["font.size"] = 9
    fig = plt.figure(figsize=(CHART_WIDTH / 72, 1), dpi=72)  # 72 dpi: a pixel is a point
    renderer = fig.canvas.get_renderer()

    def extent(text, size=LABEL_SIZE, weight="normal"):
        """Width and height in points that a line of text takes, with room for
        a browser whose font is wider than matplotlib's."""
        width, _, _ = renderer.get_text_width_height_descent(
            text, FontProperties(size=size, weight=weight), ismath=False)
        return width * 1.1 + 2, size * 1.25

    jobs = sorted(rows)
    total = {job: sum(rows[job].values(), collections.Counter()) for job in jobs}
    parts = [("made", "made")] + [(t, text) for t, text in TIERS if t in tiers_of(mode)]
    hits = {job: sum(total[job][t] for t, _ in parts[1:]) for job in jobs}
    height = {job: total[job]["made"] + hits[job] for job in jobs}
    rate = {job: hit_rate(total[job]["made"], hits[job]) for job in jobs}
    rate_text = {job: "–" if rate[job] is None else f"{rate[job]}%" for job in jobs}

    # Across: room for the y axis, then equal slots for the jobs of a row.
    rows_count = math.ceil(len(jobs) / JOBS_PER_ROW)
    per_row = math.ceil(len(jobs) / rows_count) if jobs else 1
    digits = len(str(max([1] + [n for job in jobs for n in (height[job], total[job]["waits"],
                                                          total[job]["aborts"])]))) + 1
    left = 38 + extent("8" * digits, 9)[0]
    slot = (CHART_WIDTH - left - 12) / per_row
    bar = min(0.7 * slot, 56)  # points

    def upright(texts, room, size=LABEL_SIZE, weight="normal"):
        """Whether every text fits across `room` points level; else it stands on end."""
        return all(extent(t, size, weight)[0] <= room for t in texts)

    def along(text, level, size=LABEL_SIZE, weight="normal"):
        """The points a text takes up the page: its height level, its width on end."""
        width, tall = extent(text, size, weight)
        return tall if level else width

    # Above each bar the numbers of its parts too thin to hold them (no
    # number is wider than the total), its total, and the hit rate on top.
    tops_level = upright([str(h) for h in height.values()], slot - 2) and \
        upright(rate_text.values(), slot - 2, weight="bold")
    inner_level = upright([str(total[job][c]) for job in jobs for c, _ in parts], bar - 2)
    inner_fits = inner_level or LABEL_SIZE * 1.25 <= bar - 2  # on end, across the bar

    def inside(value, top):
        """Whether a part of `value` rasters holds its number, the axis reaching `top`."""
        return inner_fits and along(str(value), inner_level) + 2 <= value * BARS_HEIGHT / top

    # The numbers above a bar make its bar shorter, which may leave more
    # parts too thin: the thin parts only grow, so this ends.
    thin = {job: [] for job in jobs}
    while True:
        stack = {job: 2 + sum(along(str(total[job][c]), tops_level) + 1 for c in thin[job])
                 + along(str(height[job]), tops_level) + 1 + along(rate_text[job], tops_level, weight="bold")
                 for job in jobs}
        bars_top = max([height[job] * BARS_HEIGHT / max(BARS_HEIGHT - stack[job] - 2, 10) for job in jobs] + [1])
        more = {job: [c for c, _ in parts if c in thin[job] or total[job][c] and not inside(total[job][c], bars_top)]
                for job in jobs}
        if more == thin:
            break
        thin = more

    waits = {job: total[job]["waits"] for job in jobs}
    aborts = {job: total[job]["aborts"] for job in jobs}
    counts_level = upright([str(n) for n in list(waits.values()) + list(aborts.values())], slot - 2)
    half = WAITS_HEIGHT / 2
    waits_top = max([n * half / (half - 3 - along(str(n), counts_level))
                     for n in list(waits.values()) + list(aborts.values())] + [1])
    jobs_level = upright([str(job) for job in jobs], slot - 2, 9)
    job_band = max([along(str(job), jobs_level, 9) for job in jobs] + [12])

    # Down the page: the title, the legend, then the rows.
    start, end = run_span(logs)
    heading = f"Rasters made and cache hits per job: sharing mode {mode} ({MODE_NAMES[mode]})"
    lines = [f"Run from {clock(start)} to {clock(end)} ({duration(end - start)}), by the logs' stamps"]
    names = [log.name if len(log.name) <= 60 else log.name[:20] + "…" + log.name[-39:] for log in logs]
    lines.append("Logs: ")
    for i, name in enumerate(names):  # on three lines at most
        piece = name + (", " if i + 1 < len(names) else "")
        more = f"and {len(names) - i} more"
        if extent(lines[-1] + piece + (more if len(lines) == 4 else ""), 9)[0] > CHART_WIDTH - 24:
            if len(lines) == 4:
                lines[-1] += more
                break
            lines.append("")
        lines[-1] += piece
    handles = [Patch(color=COLOURS[c], label=text) for c, text in parts] + \
              [Patch(color=COLOURS["waits"], label="waits (beneath, up)"),
               Patch(color=COLOURS["aborts"], label="aborts (beneath, down)")]
    legend_title = ("Above each bar: made + hits, and in bold the hit rate, hits / (made + hits) in percent;\n"
                    "beneath the total, in its colour, the number of each part too thin to hold it")
    for columns in range(len(handles), 0, -1):
        legend = fig.legend(handles=handles, loc="upper center", ncols=columns, frameon=False,
                            title=legend_title, title_fontsize=9, fontsize=9, columnspacing=1.6)
        legend.get_title().set_linespacing(1.5)  # a browser's lines are taller than matplotlib's
        legend_box = legend.get_window_extent(renderer)
        if legend_box.width <= CHART_WIDTH - 16:
            break
        legend.remove()
    legend.set_gid("legend")

    y = 8 + 11 * 1.3 + len(lines) * 9 * 1.3 + 6
    legend_y = y
    y += legend_box.height + 16
    panels = []
    for _ in range(rows_count):
        panels.append((y, y + BARS_HEIGHT + 16))
        y += BARS_HEIGHT + 16 + WAITS_HEIGHT + 6 + job_band + 4 + 9 * 1.3 + 22
    fig_height = y if jobs else y + 20
    fig.set_size_inches(CHART_WIDTH / 72, fig_height / 72)

    def down(points):  # figure coordinates of a point that far from the top
        return 1 - points / fig_height

    fig.text(0.5, down(8), heading, ha="center", va="top", fontsize=11, fontweight="bold", gid="title")
    fig.text(0.5, down(8 + 11 * 1.3), "\n".join(lines), ha="center", va="top", fontsize=9,
             linespacing=1.3, gid="title-run")
    legend.set_bbox_to_anchor((0.5, down(legend_y)), transform=fig.transFigure)
    if not jobs:
        fig.text(0.5, down(legend_y + legend_box.height + 16), "The logs record no raster traffic.",
                 ha="center", va="top")

    for row, (bars_y, waits_y) in enumerate(panels):
        row_jobs = jobs[row * per_row:(row + 1) * per_row]
        x = list(range(len(row_jobs)))
        width = bar / slot  # in slots, the data unit across
        across = (left / CHART_WIDTH, (CHART_WIDTH - left - 12) / CHART_WIDTH)
        ax = fig.add_axes([across[0], down(bars_y + BARS_HEIGHT), across[1], BARS_HEIGHT / fig_height])
        low = fig.add_axes([across[0], down(waits_y + WAITS_HEIGHT), across[1], WAITS_HEIGHT / fig_height],
                           sharex=ax)
        ax.set_xlim(-0.5, per_row - 0.5)
        ax.set_ylim(0, bars_top)
        # Counts: whole ticks whatever the limits (min_n_ticks=1 keeps
        # MaxNLocator from giving up whole numbers for more ticks).
        ax.yaxis.set_major_locator(MaxNLocator(nbins=5, integer=True, min_n_ticks=1))
        ax.set_ylabel("rasters")
        ax.tick_params(labelbottom=False)
        bottom = [0] * len(x)
        for column, _ in parts:
            values = [total[job][column] for job in row_jobs]
            ax.bar(x, values, bottom=bottom, width=width, color=COLOURS[column])
            for xi, job, value, base in zip(x, row_jobs, values, bottom):
                if value and column not in thin[job]:
                    ax.text(xi, base + value / 2, str(value), ha="center", va="center",
                            rotation=0 if inner_level else 90, fontsize=LABEL_SIZE, color="white",
                            gid=f"{column}-{job}")
            bottom = [b + v for b, v in zip(bottom, values)]
        turn = 0 if tops_level else 90
        for xi, job in zip(x, row_jobs):
            # From the bar up, each 1 point above the one beneath: the thin
            # parts' numbers (the lowest part's first), the total, the hit rate.
            up = 2
            for column in thin[job]:
                value = str(total[job][column])
                ax.annotate(value, (xi, height[job]), xytext=(0, up), textcoords="offset points",
                            ha="center", va="bottom", rotation=turn, fontsize=LABEL_SIZE,
                            color=[0.7 * c for c in to_rgb(COLOURS[column])], gid=f"{column}-{job}")
                up += along(value, tops_level) + 1
            ax.annotate(str(height[job]), (xi, height[job]), xytext=(0, up), textcoords="offset points",
                        ha="center", va="bottom", rotation=turn, fontsize=LABEL_SIZE, gid=f"total-{job}")
            up += along(str(height[job]), tops_level) + 1
            ax.annotate(rate_text[job], (xi, height[job]), xytext=(0, up), textcoords="offset points",
                        ha="center", va="bottom", rotation=turn, fontsize=LABEL_SIZE, fontweight="bold",
                        gid=f"hitrate-{job}")

        low.set_ylim(-waits_top, waits_top)
        low.yaxis.set_major_locator(MaxNLocator(nbins=4, integer=True, symmetric=True, min_n_ticks=1))
        low.yaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{abs(v):g}"))
        low.set_ylabel("aborts | waits")
        low.axhline(0, color="#444444", linewidth=0.8)
        low.bar(x, [waits[job] for job in row_jobs], width=width, color=COLOURS["waits"])
        low.bar(x, [-aborts[job] for job in row_jobs], width=width, color=COLOURS["aborts"])
        turn = 0 if counts_level else 90
        for xi, job in zip(x, row_jobs):
            for name, value, sign in (("waits", waits[job], 1), ("aborts", aborts[job], -1)):
                low.annotate(str(value), (xi, sign * value), xytext=(0, 2 * sign), textcoords="offset points",
                             ha="center", va="bottom" if sign > 0 else "top", rotation=turn,
                             fontsize=LABEL_SIZE, color="black" if value else "#888888", gid=f"{name}-{job}")
        low.set_xticks(x)
        labels = low.set_xticklabels([str(job) for job in row_jobs], rotation=0 if jobs_level else 90)
        for label, job in zip(labels, row_jobs):
            label.set_gid(f"job-{job}")
        low.set_xlabel("job")
    try:
        fig.savefig(path, format="svg", metadata={"Date": None})
    except OSError as e:  # a missing directory, a directory given as the file
        refuse(f"the chart cannot be written to {path}: {e.strerror or e}")
    finally:
        plt.close(fig)


def main(argv=None):
    if hasattr(signal, "SIGPIPE"):  # a reader gone (| head) ends it quietly, as any Unix tool
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)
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
        refuse(e)
    if len({log.name for log in logs}) < len(logs):
        for log in logs:  # one name for logs of several hosts: tell them apart by path
            log.name = log.path
    check_one_run(logs)
    check_mode(logs, args.mode)
    rows, twice = analyse(logs, args.mode)
    if args.svg:  # first: a chart that cannot be drawn leaves nothing printed
        draw_chart(rows, args.svg, args.mode, logs)
    print_report(logs, args.mode, rows, twice, sys.stdout)


if __name__ == "__main__":
    main()
