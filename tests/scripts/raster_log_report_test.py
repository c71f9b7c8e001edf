#!/usr/bin/python3
"""The raster log report (scripts/raster_log_report.py).

    raster_log_report_test.py BIN_DIR REPORT_SCRIPT [unittest arguments]

JobLogs runs whole jobs under mpirun and checks that the report's totals
per job agree with what the workers counted themselves (the reference
controller's job lines). Fixture checks, on a small hand-made log, what
real jobs seldom show: waits that end in ABORT and the wait-time bound.
"""
import os
import re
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
                text = " ".join(t for t in chart.itertext())
                for label in ("job 1", "job 2", "made", "hits from the global directory"):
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


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:])
