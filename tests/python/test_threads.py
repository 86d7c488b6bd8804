""""threads" bounds what a call runs at once: a child interpreter runs quantify_gtf and
leak_scan over a generated BAM while the test lists the child's threads every millisecond. Beyond
the interpreter's own thread and the one that runs the call and waits for its workers, no more
than "threads" threads ever exist: the sample workers plus the decompression helpers they share.
With fewer samples than threads, the spare threads inflate blocks; the outputs are the same at
every setting."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import time
from pathlib import Path

import pytest

RECORDS = 300_000

CHILD = """
import json, os, sys
from voskel import _core
fn, gtf, doc, out, cfg = sys.argv[1:6]
print(len(os.listdir("/proc/self/task")), flush=True)
sys.stdin.readline()  # the test starts watching first
getattr(_core, fn)(gtf, doc, out, cfg)
"""


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    """Paired-end records over one gene, coordinate-sorted, several compressed blocks long."""
    import pysam

    folder = tmp_path_factory.mktemp("threads")
    gtf = folder / "genes.gtf"
    gtf.write_text('chr1\tt\texon\t1000\t4000000\t.\t+\t.\tgene_id "g1"; transcript_id "t1";\n'
                   'chr1\tt\texon\t4100000\t5000000\t.\t+\t.\tgene_id "g1"; '
                   'transcript_id "t1";\n')
    bam = folder / "reads.bam"
    header = {"HD": {"VN": "1.6", "SO": "coordinate"}, "SQ": [{"SN": "chr1", "LN": 6_000_000}]}
    with pysam.AlignmentFile(str(bam), "wb", header=header) as out:
        rec = pysam.AlignedSegment(out.header)
        rec.query_sequence = "ACGT" * 12 + "AC"
        rec.mapping_quality = 60
        rec.reference_id = 0
        rec.next_reference_id = 0
        for i in range(RECORDS // 2):
            start = 1000 + i * 20
            for first in (True, False):
                rec.query_name = f"p{i}"
                rec.flag = 0x1 | 0x2 | (0x40 | 0x20 if first else 0x80 | 0x10)
                rec.cigarstring = "25M100N25M" if i % 3 == 0 else "50M"
                rec.reference_start = start if first else start + 10
                rec.next_reference_start = start + 10 if first else start
                out.write(rec)
    return folder, gtf, bam


def peak_threads(fn: str, gtf: Path, doc: str, out: Path, cfg: dict) -> tuple[int, int]:
    """(threads of the child before the call, most threads seen during it)."""
    proc = subprocess.Popen([sys.executable, "-c", CHILD, fn, str(gtf), doc, str(out),
                             json.dumps(cfg)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    before = int(proc.stdout.readline())
    tasks = f"/proc/{proc.pid}/task"
    proc.stdin.write("go\n")
    proc.stdin.flush()
    peak = before
    while proc.poll() is None:
        try:
            peak = max(peak, len(os.listdir(tasks)))
        except FileNotFoundError:
            break
        time.sleep(0.001)
    _, err = proc.communicate(timeout=120)
    assert proc.returncode == 0, err
    return before, peak


@pytest.mark.parametrize("fn", ["quantify_gtf", "leak_scan"])
@pytest.mark.parametrize("threads,samples", [(1, 1), (2, 1), (3, 1), (2, 4), (4, 2)])
def test_threads_bound_what_a_call_runs(data, tmp_path, fn, threads, samples):
    folder, gtf, bam = data
    doc = json.dumps({"samples": [{"sample_id": f"s{i}", "bam": str(bam), "group": "treat"}
                                  for i in range(samples)]})
    cfg = {"threads": threads, "strandedness": "fr"}
    if fn == "leak_scan":
        cfg["min_samples"] = 1
    out = tmp_path / ("q" if fn == "quantify_gtf" else "leak.tsv")
    before, peak = peak_threads(fn, gtf, doc, out, cfg)
    # The call's own thread waits on its workers; everything else it starts is budgeted.
    assert peak - before - 1 <= threads
    if samples < threads:
        # Spare threads inflate ahead of the readers.
        assert peak - before - 1 == threads


def test_outputs_do_not_depend_on_threads(data, tmp_path):
    folder, gtf, bam = data
    doc = json.dumps({"samples": [{"sample_id": f"s{i}", "bam": str(bam)} for i in range(3)]})
    from voskel import _core

    tables = set()
    for threads in (1, 2, 3, 5):
        out = tmp_path / f"t{threads}"
        _core.quantify_gtf(str(gtf), doc, str(out),
                           json.dumps({"threads": threads, "strandedness": "fr"}))
        tables.add(tuple((out / name).read_bytes() for name in sorted(os.listdir(out))))
    assert len(tables) == 1
