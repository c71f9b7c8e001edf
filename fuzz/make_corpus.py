#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (fuzz/corpus/<target>/) from
the cases of the unit tests. Run again after changing a target's input form:
    python3 fuzz/make_corpus.py"""
import os
import struct

TOP = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    d = os.path.join(TOP, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


# The command line: arguments separated by NUL bytes.
def args(*a):
    return b"\0".join(x.encode() for x in a)


for name, a in {
    "modes": ["-sharedRCmode", "3", "-noDel", "-maxsharedrastercache", "123456789012",
              "-processorAffinityMask", "5", "-sharedRCmode", "9"],
    "bad_numbers": ["-sharedRCmode", "5x", "-maxsharedrastercache", "lots"],
    "dirs": ["-sharedRCmode", "2", "-GRCSdir", "file:///srv/raster%20cache", "-LRCSdir",
             "file://localhost/srv/rc/"],
    "dir_separators": ["-sharedRCmode", "2", "-LRCSdir", "/cache//", "-GRCSdir", "/cache\\"],
    "bad_urls": ["-sharedRCmode", "2", "-GRCSdir", "file:///bad%2", "-LRCSdir", "ftp://host/dir"],
    "long_dir": ["-sharedRCmode", "2", "-GRCSdir", "/" + "d" * 258],
    "log": ["-sharedRCmode", "2", "-tesseralog", "short", "-tesseralog", "fuzz-raster.log"],
    "missing_values": ["-sharedRCmode", "1", "-processorAffinityMask"],
    "wrong": ["-sharedRCmode", "7", "-bogus"],
}.items():
    write("command_line_fuzzer", name, args(*a))

# The worker configuration file.
worker = "/opt/bin/MarblehearthWorker"
for name, text in {
    "comments": "# one\n% two\n   # after blanks\n\n   \n",
    "server_and_worker": "-host node01 tessera.exe -sharedRCmode 3\n-host node01 " + worker + " x y\n",
    "capitals": "TESSERA.EXE -sharedRCmode 2\nTessera -sharedRCmode 2\n",
    "windows_worker": "C:\\bin\\MarblehearthTIDE.exe\n",
    "brindle": "-host n brindle.exe -foo bar\nBRINDLE\n",
    "worker_limit": (worker + "\n") * 10,
    "dir_before_server": "-host node01 C:\\bin\\tessera.exe -sharedRCmode 3\n",
    "value_without_key": "node01 tessera.exe\n",
    "no_executable": "-host node01\n",
    "two_executables": "tessera.exe tessera.exe\n",
    "server_lines_33": "tessera.exe -sharedRCmode 1\n" * 33,
    "server_args_64": "tessera.exe" + "".join(" a%d" % i for i in range(64)) + "\n",
    "long_executable": "/" + "d" * 240 + "/MarblehearthWorker-x\n",
    "crlf": "tessera.exe -sharedRCmode 1\r\n# c\r\n",
    "entries": "# the job\n-host node01 tessera.exe -sharedRCmode 3\n"
               "-host node01 -wdir /tmp /a/MarblehearthWorker one -tideon two\n/b/MarblehearthTIDE\n",
}.items():
    write("worker_configuration_fuzzer", name, text)

# The database file.
for name, text in {
    "keys": "K1\nK2\nK1\n",
    "blanks": "  A\t\tB \r\n\n C",
    "bad_keys": "a/b\nc:d\n" + "x" * 36 + "\n" + "y" * 35 + "\n",
    "control": "ok\x01bad\n\x7f\n",
    "empty": "",
}.items():
    write("database_file_fuzzer", name, text)


# A raster file pair: MPA file length (2 bytes), MPA file, raster file.
def metadata_block(line_bytes, mpa_bytes, line_count, single, per_line, entries):
    record = struct.pack("<III20xBB2xI128x", line_bytes, mpa_bytes, line_count, single,
                         per_line, entries)
    length = 172 + 256 * entries
    block_len = (length + 4095) // 4096 * 4096
    block = bytearray(block_len)
    block[:len(record)] = record
    block[-4:] = struct.pack("<I", block_len)
    return bytes(block)


def pair(line_bytes, mpa_bytes, line_count, single, per_line, entries, raster_extra=0):
    lines = 1 if single else line_count
    raster = bytes((i * 13) & 255 for i in range(line_bytes * lines + raster_extra))
    mpa = bytes((i * 7 + 1) & 255 for i in range(mpa_bytes * (lines if per_line else 1)))
    mpa_file = mpa + metadata_block(line_bytes, mpa_bytes, line_count, single, per_line, entries)
    return struct.pack("<H", len(mpa_file) & 0xFFFF) + mpa_file + raster


for name, data in {
    "plain": pair(8, 4, 2, 0, 0, 0),
    "single_line": pair(16, 4, 5, 1, 0, 0),
    "mpa_per_line": pair(4, 2, 3, 0, 1, 0),
    "entries": pair(8, 0, 1, 0, 0, 16),
    "raster_too_long": pair(8, 4, 2, 0, 0, 0, raster_extra=1),
    "empty_raster": pair(0, 4, 0, 0, 0, 0),
}.items():
    write("raster_files_fuzzer", name, data)

# The dispatcher: a server byte, then steps of a control byte and a record.
CREATE, ACQUIRE, COMMIT, RASTERAVAIL, ABORT, JOBEND, WORKERCRASHED, SHUTDOWN = 0, 1, 4, 5, 7, 8, 9, 10
WORKER, FROM_GRCS, CONTROL, SEGMENTS = 0, 2, 3, 0x20


def step(control, code, key=0, job=1, worker=2, size=64, mark_a=0, mark_b=0, grcs_answer=0):
    key_bytes = bytes([key]) + b"\0" * 35
    record = key_bytes + struct.pack("<iiiiiQii", code, job, 1, 40 + worker, worker, size, mark_a,
                                     mark_b)
    return bytes([control | grcs_answer << 2]) + record


def server(lrcs, mode, raw=False, no_del=False):
    return bytes([(1 if lrcs else 0) | (mode - 1) << 1 | (0x10 if raw else 0) | (0x20 if no_del else 0)])


flow = (step(WORKER, ACQUIRE, grcs_answer=1) + step(WORKER, COMMIT, grcs_answer=0) +
        step(WORKER, ACQUIRE, worker=3, grcs_answer=6) + step(SEGMENTS, CREATE) +
        step(WORKER, ACQUIRE, worker=3) + step(WORKER, ACQUIRE, key=1, grcs_answer=2) +
        step(WORKER, COMMIT, key=1, grcs_answer=0) + step(WORKER, ABORT, key=1) +
        step(WORKER, ACQUIRE, key=2, grcs_answer=1) + step(WORKER, COMMIT, key=2, worker=2) +
        step(CONTROL, WORKERCRASHED, worker=2) + step(FROM_GRCS, RASTERAVAIL, key=3) +
        step(CONTROL, JOBEND, job=1) + step(CONTROL, SHUTDOWN))
for lrcs in (False, True):
    for mode in range(1, 8):
        write("dispatcher_fuzzer", "%s_mode%d" % ("lrcs" if lrcs else "grcs", mode),
              server(lrcs, mode) + flow)
write("dispatcher_fuzzer", "raw_keys", server(True, 3, raw=True) +
      step(WORKER, ACQUIRE, key=ord("A")) + step(WORKER, ACQUIRE, key=ord("/")))
write("dispatcher_fuzzer", "no_del", server(False, 6, no_del=True) + flow)
