#!/usr/bin/python3
"""The raster log report (scripts/raster_log_report.py).

    raster_log_report_test.py BIN_DIR REPORT_SCRIPT [unittest arguments]

JobLogs runs whole jobs under mpirun and checks that the report's totals
per job agree with what the workers counted themselves (the reference
controller's job lines). Fixture checks, on small hand-made logs, what real
jobs seldom show: waits that end in ABORT and the wait-time bound, and logs
of different runs, which the report refuses, and mistakes that must end
with one line naming the program (or, for a reader gone, as a Unix tool
ends). Chart draws the chart of made-up runs of 3 to 90 jobs and looks at
it as a browser lays it out (headless Chromium in a 1,200-pixel window).
"""
import html
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

BIN_DIR, REPORT = sys.argv[1], sys.argv[2]

JOB_LINE = re.compile(r"TesseraController: job (\d+): \d+ objects, (\d+) rasters made \(\d+ again "
                      r"after a failed maker\), (\d+) read from memory, (\d+) read from disk, "
                      r"(\d+) rendered alone after ABORT")
HEADS = ["made", "memory", "local dir", "global dir", "waits", "wait s", "aborts", "made again"]


def run_report(args):
    r = subprocess.run([sys.executable, REPORT] + args, capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        raise AssertionError(f"report failed ({r.returncode}): {r.stderr}")
    return r.stdout


def rows_of(report):
    """{job: {worker: {head: number}}} from the report's tables, and the
    rasters made more than once per job."""
    jobs, twice, job = {}, {}, None
    for line in report.splitlines():
        if line.startswith("job "):
            job = int(line.split()[1])
            jobs[job] = {}
        elif line.startswith("  rasters made more than once: "):
            twice[job] = int(line.split(": ")[1])
        elif job is not None and line.strip() and not line.strip().startswith("worker"):
            worker, *numbers = line.rsplit(None, len(HEADS))
            jobs[job][worker.strip()] = dict(zip(HEADS, map(int, numbers)))
    return jobs, twice


class JobLogs(unittest.TestCase):
    # mode, server lines, workers after each server line
    CASES = [(1, 1, 2), (2, 1, 2), (4, 0, 2), (6, 2, 1)]

    def run_job(self, directory, mode, servers, workers):
        worker = os.path.join(BIN_DIR, "MarblehearthWorker")
        glob = os.path.join(directory, "global")
        os.mkdir(glob)
        logs = [os.path.join(directory, "grcs.log")]
        with open(os.path.join(directory, "job.conf"), "w") as conf:
            for n in range(1, servers + 1):
                local = os.path.join(directory, f"local{n}")
                os.mkdir(local)
                logs.append(os.path.join(directory, f"lrcs{n}.log"))
                conf.write(f"-host localhost tessera.exe -sharedRCmode {mode} -LRCSdir {local} "
                           f"-GRCSdir {glob} -tesseralog {logs[-1]}\n")
                conf.write(f"{worker}\n" * workers)
            if servers == 0:
                conf.write(f"{worker}\n" * workers)
        env = dict(os.environ, OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1")
        # A slow render makes workers wait for each other's rasters.
        r = subprocess.run(
            ["timeout", "-k", "5", "120", "mpirun", "--oversubscribe",
             "-n", "1", os.path.join(BIN_DIR, "TesseraController"), "--config", conf.name,
             "--jobs", "2", "--render-ms", "10", "--grcs-dir", glob,
             ":", "-n", "1", os.path.join(BIN_DIR, "Tessera"), "-sharedRCmode", str(mode),
             "-GRCSdir", glob, "-tesseralog", logs[0]],
            capture_output=True, text=True, env=env, timeout=150)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r.stdout, logs

    def test_totals_agree_with_the_workers_own_counts(self):
        for mode, servers, workers in self.CASES:
            with self.subTest(mode=mode), tempfile.TemporaryDirectory() as directory:
                out, logs = self.run_job(directory, mode, servers, workers)
                svg = os.path.join(directory, "report.svg")
                jobs, twice = rows_of(run_report(["--mode", str(mode), "--svg", svg] + logs))
                counted = {int(m[0]): list(map(int, m[1:])) for m in JOB_LINE.findall(out)}
                self.assertEqual(sorted(jobs), [1, 2], out)
                waits = 0
                for job, (made, memory, disk, alone) in counted.items():
                    total = jobs[job]["all"]
                    self.assertEqual(total["made"], made, (job, total))
                    self.assertEqual(total["memory"], memory, (job, total))
                    self.assertEqual(total["local dir"] + total["global dir"], disk, (job, total))
                    self.assertEqual(total["aborts"], alone, (job, total))
                    self.assertEqual(twice[job], 0)
                    self.assertEqual(total["made again"], 0)
                    # One row per worker besides "all", each worker named.
                    self.assertEqual(sorted(jobs[job]), sorted(["all"] + [str(w) for w in range(max(servers, 1) * workers)]))
                    waits += total["waits"]
                if servers < 2:  # two workers of one server ask for the letterhead at once
                    self.assertGreater(waits, 0, "no worker waited for another's raster")
                if mode & 4 and servers > 1:
                    self.assertGreater(jobs[1]["all"]["global dir"], 0)
                chart = ElementTree.parse(svg).getroot()
                self.assertTrue(chart.tag.endswith("svg"))
                ids = {e.get("id") for e in chart.iter()}
                self.assertLessEqual({"job-1", "job-2", "hitrate-1", "hitrate-2"}, ids)
                text = " ".join(t for t in chart.itertext())
                for label in ["made", f"sharing mode {mode}"] + ["hits from " + t for t in TIER_NAMES[mode]]:
                    self.assertIn(label, text)


FIXTURE = """

<<< 23:59:58 
>>>>> Local Raster Server Connect Port with Worker 3 <<<<<
 
>>>

<<< 23:59:58 
>>>>> Local Raster Server Log <<<<<
 
>>>

<<< 23:59:59
 Job:1,Surface:0,Worker:3: Cached\tXObjNum: 1,\tKeyHash: A
>>>

<<< 00:00:02
 Job-1,Waiting Worker:3: Retrieved\tXObjNum: 2,\tKeyHash: B
>>>

<<< 00:00:02
 Job:1,Surface:0,Worker:5: Cancel\tXObjNum: 2,\tKeyHash: B
>>>

<<< 00:00:03
 Job-1,Surface-4,BR-0: Retrieved,                \tKeyHash: A
>>>

<<< 00:00:03
Get Raster From GRCS,  Job:2,Surface:-1,Worker:-1: Cached\tXObjNum: 7,\tKeyHash: C
>>>

<<< 00:00:03
Read cached raster from GRCS\tXObjNum: 7,\tKeyHash: C JObid= 2
>>>

<<< 00:00:04
 Job:2,Surface:0,Worker:3: Cached\tXObjNum: 1,\tKeyHash: A
>>>

<<< 00:00:04
 Job:2,Surface:0,Worker:3: Cached\tXObjNum: 1,\tKeyHash: A
>>>"""


def record(stamp, body):
    return f"\n\n<<< {stamp}{body}\n>>>"


def server_log(role, start, end, lines=()):
    """A log as a server writes it: its header at `start`, then `lines` as
    (stamp, line) records, then the shutdown at `end`."""
    header = f" \n>>>>> {'Global' if role == 'GRCS' else 'Local'} Raster Server Log <<<<<\n "
    return (record(start, header) + "".join(record(stamp, "\n" + line) for stamp, line in lines)
            + record(end, "\n\n Total Raster Size On Server: 0"))


def run_raw(args):
    return subprocess.run([sys.executable, REPORT] + args, capture_output=True, text=True, timeout=120)


class Fixture(unittest.TestCase):
    def test_waits_aborts_fetches_and_remakes(self):
        with tempfile.TemporaryDirectory() as directory:
            log = os.path.join(directory, "lrcs.log")
            with open(log, "w") as f:
                f.write(FIXTURE.replace("\n", "\r\n"))  # as a Windows server writes it
            jobs, twice = rows_of(run_report(["--mode", "5", log]))
        # Worker 3 waited from its Cached record (23:59:59) past midnight to
        # 00:00:02 and was told ABORT, as the maker, worker 5, gave up.
        self.assertEqual(jobs[1]["3"]["waits"], 1)
        self.assertEqual(jobs[1]["3"]["wait s"], 3)
        self.assertEqual(jobs[1]["3"]["aborts"], 1)
        self.assertEqual(jobs[1]["5"]["aborts"], 1)
        self.assertEqual(jobs[1]["0"]["memory"], 1)  # "BR-0" is worker 0
        # The log's only worker waited for the raster to reach the GRCS
        # (since its previous record), then had it fetched.
        self.assertEqual(jobs[2]["3"]["global dir"], 1)
        self.assertEqual((jobs[2]["3"]["waits"], jobs[2]["3"]["wait s"]), (1, 1))
        self.assertEqual((jobs[2]["3"]["made"], jobs[2]["3"]["made again"], twice[2]), (2, 1, 1))

    def test_logs_of_different_runs_are_refused(self):
        made = [("10:00:03", " Job:1,Surface:0,Worker:1: Cached\tXObjNum: 1,\tKeyHash: A")]
        other = [("10:00:04", " Job:1,Surface:0,Worker:2: Cached\tXObjNum: 2,\tKeyHash: B")]
        fetched = [("10:00:05", "Read cached raster from GRCS\tXObjNum: 1,\tKeyHash: A JObid= 1")]
        copied = [("10:00:06", " Job:1,Surface:0,LRCS-1: Cached\tXObjNum: 1,\tKeyHash: A")]
        grcs = server_log("GRCS", "10:00:00", "10:20:00")
        # (what, mode, logs: their texts, or the index of one given again; what stderr names, or None)
        cases = [
            ("one run", 2, [grcs, server_log("LRCS", "09:59:30", "10:20:30", made),
                            server_log("LRCS", "10:00:25", "10:19:00", other)], None),
            ("two idle LRCSs log alike", 2, [grcs, server_log("LRCS", "10:00:01", "10:20:00"),
                                             server_log("LRCS", "10:00:01", "10:20:00")], None),
            ("past midnight", 6, [server_log("GRCS", "23:59:50", "00:10:00"),
                                  server_log("LRCS", "00:00:02", "00:09:58", made),
                                  server_log("LRCS", "23:59:40", "00:00:10", other)], None),
            ("two GRCS logs", 2, [grcs, server_log("GRCS", "10:00:00", "10:20:00", other)], "both GRCS logs"),
            ("one file twice", 2, [server_log("LRCS", "10:00:00", "10:20:00"), 0], "given twice"),
            ("a copy", 2, [server_log("LRCS", "10:00:00", "10:20:00", made),
                           server_log("LRCS", "10:00:00", "10:20:00", made)], "the same records"),
            ("an LRCS an hour later", 2, [grcs, server_log("LRCS", "11:00:00", "11:20:00", made)],
             "starts at 11:00:00, 1 h 0 min after"),
            ("an LRCS 70 s before the GRCS", 2, [grcs, server_log("LRCS", "09:58:50", "10:20:00", made)],
             "lrcs1.log (09:58:50); the servers of a run start together"),
            ("LRCSs without the GRCS, apart", 2, [server_log("LRCS", "10:00:00", "10:05:00", made),
                                                  server_log("LRCS", "10:10:00", "10:15:00", other)],
             "10 min 0 s after"),
            ("an LRCS ends after the GRCS", 2, [grcs, server_log("LRCS", "10:00:00", "10:21:01", made)],
             "ends at 10:21:01, 1 min 1 s after the GRCS log"),
            ("an LRCS in mode 4", 4, [grcs, server_log("LRCS", "10:00:00", "10:20:00")], "has no LRCS"),
            ("a GRCS of mode 4 given mode 5", 5, [server_log("GRCS", "10:00:00", "10:20:00", made)],
             "clients were workers"),
            ("an LRCS of mode 5 given mode 2", 2, [server_log("LRCS", "10:00:00", "10:20:00", fetched)],
             "lrcs0.log records traffic with the global cache directory, which sharing mode 2 does not"),
            ("a GRCS of mode 5 given mode 2", 2, [server_log("GRCS", "10:00:00", "10:20:00", copied)],
             "grcs.log records traffic with the global cache directory"),
        ]
        for what, mode, texts, message in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as directory:
                paths = []
                for n, text in enumerate(texts):
                    if isinstance(text, int):
                        paths.append(paths[text])
                        continue
                    paths.append(os.path.join(directory, "grcs.log" if "Global" in text else f"lrcs{n}.log"))
                    with open(paths[-1], "w") as f:
                        f.write(text)
                r = run_raw(["--mode", str(mode)] + paths)
                if message is None:
                    self.assertEqual((r.returncode, r.stderr), (0, ""))
                else:
                    self.assertEqual((r.returncode, r.stdout), (1, ""), r.stderr)
                    self.assertTrue(r.stderr.startswith("raster_log_report.py: "), r.stderr)  # as it was run
                    self.assertIn(message, r.stderr)

    def test_mistakes_end_with_one_line_that_names_the_program(self):
        with tempfile.TemporaryDirectory() as directory:
            installed = os.path.join(directory, "TesseraLogReport")  # as installed, renamed
            shutil.copy(REPORT, installed)
            log = os.path.join(directory, "grcs.log")
            with open(log, "w") as f:
                f.write(server_log("GRCS", "10:00:00", "10:20:00"))
            gone = os.path.join(directory, "gone")
            # (what, arguments, whether standard output is a pipe nobody reads,
            # the status, standard error exactly; nothing is printed)
            cases = [
                ("a log that is missing", [gone], False, 1,
                 f"TesseraLogReport: [Errno 2] No such file or directory: '{gone}'\n"),
                ("the chart into a missing directory", [log, "--svg", os.path.join(gone, "c.svg")], False, 1,
                 f"TesseraLogReport: the chart cannot be written to {gone}/c.svg: No such file or directory\n"),
                ("the chart onto a directory", [log, "--svg", directory], False, 1,
                 f"TesseraLogReport: the chart cannot be written to {directory}: Is a directory\n"),
                ("a reader gone, as after | head -1", [log], True, -signal.SIGPIPE, ""),
            ]
            for what, args, closed, status, err in cases:
                with self.subTest(what):
                    out = subprocess.PIPE
                    if closed:
                        reader, out = os.pipe()
                        os.close(reader)
                    try:
                        r = subprocess.run([sys.executable, installed, "--mode", "2"] + args, stdout=out,
                                           stderr=subprocess.PIPE, text=True, timeout=120)
                    finally:
                        if closed:
                            os.close(out)
                    self.assertEqual((r.returncode, r.stderr, r.stdout or ""), (status, err, ""))


CHROMIUM = "/usr/bin/chromium"
# The bounding boxes of the chart's texts as Chromium lays the SVG out in a
# 1,200-pixel window, the canvas's and the legend's, and whether anything
# sticks out to the right.
MEASURE = """<script>
const svg = document.querySelector("svg");
const box = e => { const r = e.getBoundingClientRect();
                   return {left: r.left, top: r.top, right: r.right, bottom: r.bottom}; };
const layout = {
  window: document.documentElement.clientWidth, scrollWidth: document.documentElement.scrollWidth,
  canvas: box(svg), legend: box(svg.querySelector("#legend")),
  texts: [...svg.querySelectorAll("text")].filter(t => t.textContent.trim()).map(t => ({
    id: t.closest("g[id]").id, legend: t.closest("#legend") !== null,
    text: t.textContent.trim(), ...box(t)}))};
const out = document.createElement("pre");
out.id = "layout";
out.style.display = "none";
out.textContent = JSON.stringify(layout);
document.body.appendChild(out);
</script>"""
TIER_NAMES = {1: ["shared memory"], 2: ["the local directory"], 3: ["shared memory"],
              4: ["the global directory"], 5: ["shared memory", "the global directory"],
              6: ["the local directory", "the global directory"],
              7: ["shared memory", "the global directory"]}


def parts_of(mode, made, hits):
    """The parts of a job's bar in a made_up_run: {part: rasters}."""
    fetched = hits // 3 if mode & 4 and mode != 4 else 0
    own = "global" if mode == 4 else "memory" if mode & 1 else "local"
    parts = {"made": made, own: hits - fetched}
    if fetched:
        parts["global"] = fetched
    return parts


def made_up_run(directory, mode, jobs):
    """Writes the logs of a run of `mode` whose jobs had the counts `jobs`,
    [(made, hits, waits, aborts)], and returns their paths. The hits go to the
    tiers of the mode: a third of them, in modes 5 to 7, fetched from the
    global directory. Workers 1 and 2 take turns, each on its own LRCS."""
    def stamp(seconds):
        return f"{10 + seconds // 3600:02d}:{seconds // 60 % 60:02d}:{seconds % 60:02d}"
    grcs, lrcs = [], {1: [], 2: []}
    n = 0
    for job, (made, hits, waits, aborts) in enumerate(jobs, 1):
        fetched = hits // 3 if mode & 4 and mode != 4 else 0
        for kind, count in (("made", made), ("hit", hits - fetched), ("fetched", fetched),
                            ("wait", waits), ("abort", aborts)):
            for _ in range(count):
                n += 1
                worker, at = 1 + n % 2, stamp(job)
                label = f"Worker:{worker}"
                line = {"made": f" Job:{job},Surface:0,{label}: Cached\tXObjNum: {n},\tKeyHash: K{n}",
                        "abort": f" Job:{job},Surface:0,{label}: Cancel\tXObjNum: {n},\tKeyHash: K{n}",
                        "hit": f" Job-{job},Surface-0,{label}: Retrieved           XObjNum: {n},\tKeyHash: K{n}",
                        "wait": f" Job-{job},Waiting {label}: Retrieved\tXObjNum: {n},\tKeyHash: K{n}",
                        "fetched": f"Read cached raster from GRCS\tXObjNum: {n},\tKeyHash: K{n} JObid= {job}"}[kind]
                (grcs if mode == 4 else lrcs[worker]).append((at, line))
        if mode & 4 and mode != 4:  # a copy the GRCS took from an LRCS: no worker's
            grcs.append((stamp(job), f" Job:{job},Surface:0,LRCS-1: Cached\tXObjNum: 0,\tKeyHash: C{job}"))
    end = stamp(len(jobs) + 1)
    texts = {"grcs.log": server_log("GRCS", stamp(0), end, grcs)}
    if mode != 4:
        for worker, lines in lrcs.items():
            port = record(stamp(0), f" \n>>>>> Local Raster Server Connect Port with Worker {worker} <<<<<\n ")
            texts[f"lrcs{worker}.log"] = port + server_log("LRCS", stamp(0), end, lines)
    paths = []
    for name, text in texts.items():
        paths.append(os.path.join(directory, name))
        with open(paths[-1], "w") as f:
            f.write(text)
    return paths


def overlap(a, b):
    return min(a["right"], b["right"]) - max(a["left"], b["left"]) > 0.5 and \
        min(a["bottom"], b["bottom"]) - max(a["top"], b["top"]) > 0.5


class Chart(unittest.TestCase):
    # sharing mode, jobs: every mode, and from a few jobs to more than a row holds
    CASES = [(1, 3), (2, 12), (3, 24), (4, 40), (5, 12), (6, 40), (7, 90)]

    def layout(self, directory, svg):
        """The chart as Chromium lays it out in a 1,200-pixel window."""
        with open(svg) as f:
            markup = f.read()
        page = os.path.join(directory, "chart.html")
        with open(page, "w") as f:
            f.write("<!DOCTYPE html><html><head><style>html, body { margin: 0 }</style></head><body>"
                    + markup[markup.index("<svg"):] + MEASURE + "</body></html>")
        profile = tempfile.mkdtemp(dir=directory)
        r = subprocess.run(
            [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             f"--user-data-dir={profile}", "--window-size=1200,800", "--dump-dom", "file://" + page],
            capture_output=True, text=True, timeout=90)
        found = re.search(r'<pre id="layout"[^>]*>(.*?)</pre>', r.stdout, re.S)
        self.assertTrue(found, f"Chromium gave no layout ({r.returncode}): {r.stderr[-2000:]}")
        return json.loads(html.unescape(found.group(1)))

    def test_layout_legend_title_and_numbers(self):
        if not os.path.exists(CHROMIUM):
            self.fail(f"{CHROMIUM} is missing; install it: bash scripts/install-packages.sh chromium "
                      "(scripts/run-tests.sh does)")
        for mode, count in self.CASES:
            # (made, hits, waits, aborts): all made, all hits, and one large job.
            jobs = [(0 if j == 2 else j * 7 % 29 + 1, 0 if j == 3 else 1500 if j == 1 else j * 13 % 97 + 5,
                     j * 5 % 7, j % 3) for j in range(1, count + 1)]
            with self.subTest(mode=mode, jobs=count), tempfile.TemporaryDirectory() as directory:
                logs = made_up_run(directory, mode, jobs)
                svg = os.path.join(directory, "chart.svg")
                run_report(["--mode", str(mode), "--svg", svg] + logs)
                layout = self.layout(directory, svg)
                canvas, texts = layout["canvas"], layout["texts"]

                # It fits the window, and every text is on the canvas, apart from the others.
                self.assertLessEqual(canvas["right"] - canvas["left"], 1200)
                self.assertLessEqual(max(canvas["right"], layout["scrollWidth"]), layout["window"])
                for item in texts + [dict(layout["legend"], text="the legend")]:
                    self.assertTrue(item["left"] >= canvas["left"] - 0.5 and item["right"] <= canvas["right"] + 0.5
                                    and item["top"] >= canvas["top"] - 0.5
                                    and item["bottom"] <= canvas["bottom"] + 0.5, (item, canvas))
                clashes = [(a["text"], b["text"]) for i, a in enumerate(texts) for b in texts[i + 1:] if overlap(a, b)]
                self.assertEqual(clashes, [])

                legend = {t["text"] for t in texts if t["legend"]}
                self.assertEqual(sorted(t for t in legend if t.startswith("hits from")),
                                 sorted("hits from " + tier for tier in TIER_NAMES[mode]))
                self.assertIn("made", legend)
                self.assertIn("hits / (made + hits)", " ".join(legend))
                title = " ".join(t["text"] for t in texts if t["id"].startswith("title"))
                self.assertIn(f"sharing mode {mode}", title)
                for log in logs:
                    self.assertIn(os.path.basename(log), title)

                # Per job: the numbers the logs give, the hit rate above the job's bar.
                by_id = {t["id"]: t for t in texts}
                for job, (made, hits, waits, aborts) in enumerate(jobs, 1):
                    shown = [by_id[f"{what}-{job}"]["text"] for what in ("hitrate", "total", "waits", "aborts")]
                    self.assertEqual(shown, [f"{round(100 * hits / (made + hits))}%", str(made + hits),
                                             str(waits), str(aborts)], job)
                    # Every part shows its number, a thin one's above the bar: over the job.
                    for part, value in parts_of(mode, made, hits).items():
                        if value:
                            self.assertEqual(by_id.get(f"{part}-{job}", {}).get("text"), str(value), (job, part))
                    for what in ["hitrate"] + [part for part, value in parts_of(mode, made, hits).items() if value]:
                        centre = [(t["left"] + t["right"]) / 2 for t in (by_id[f"{what}-{job}"], by_id[f"job-{job}"])]
                        self.assertAlmostEqual(centre[0], centre[1], delta=1, msg=(job, what))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:])
