#!/usr/bin/env python3
"""Checks of the benchmark's read comparison and command measurement, the
parts whose faults would make a broken tool look correct or a working one
look broken. Run: python3 bench/test_bench.py"""

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402

PAIR_1 = [
    "@r0/1 extra\nACGTACGT\n+\nIIIIHHHH\n",
    "@r1/1\nTTTTGGGG\n+\nABCDEFGH\n",
    "@r2/1\nACNTACGT\n+\nII#IHHHH\n",
]
PAIR_2 = [
    "@r0/2\nGGGGCCCC\n+\nIIIIIIII\n",
    "@r1/2\nAAAACCCC\n+\n55556666\n",
    "@r2/2\nCCCCAAAA\n+\nHHHHHHHH\n",
]


class Files:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="bench_test_")

    def write(self, name, records):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write("".join(records))
        return path

    def digest(self, layout, *names_and_records):
        paths = [self.write(n, r) for n, r in names_and_records]
        return bench.multiset_digest(bench.normal_lines(layout, paths), self.dir, 2)


class ReadComparison(unittest.TestCase):
    def setUp(self):
        self.files = Files()
        self.want_single = self.files.digest("single", ("in.fq", PAIR_1))
        self.want_pairs = self.files.digest("pairs", ("in_1.fq", PAIR_1), ("in_2.fq", PAIR_2))

    def tearDown(self):
        shutil.rmtree(self.files.dir)

    def test_accepted_changes(self):
        # What a correct round trip may change: order, name comments and mate
        # suffixes, the quality under an N.
        reordered = [PAIR_1[2].replace("II#I", "II!I"), PAIR_1[0].replace(" extra", ""),
                     PAIR_1[1].replace("/1", "")]
        self.assertEqual(self.files.digest("single", ("out.fq", reordered)), self.want_single)
        # Paired output as two files, end 2 named after end 1, in a new order.
        end_1 = [PAIR_1[1], PAIR_1[0], PAIR_1[2]]
        end_2 = [PAIR_2[1].replace("/2", "/1"), PAIR_2[0], PAIR_2[2]]
        self.assertEqual(self.files.digest("pairs", ("o_1.fq", end_1), ("o_2.fq", end_2)),
                         self.want_pairs)
        # The same pairs interleaved in one file.
        interleaved = [PAIR_1[2], PAIR_2[2], PAIR_1[0], PAIR_2[0], PAIR_1[1], PAIR_2[1]]
        self.assertEqual(self.files.digest("interleaved", ("il.fq", interleaved)),
                         self.want_pairs)

    def test_detected_faults(self):
        cases = {
            "changed base": [PAIR_1[0], PAIR_1[1].replace("TTTTG", "TTTAG"), PAIR_1[2]],
            "changed quality": [PAIR_1[0], PAIR_1[1].replace("ABC", "ABB"), PAIR_1[2]],
            "quality of a called base lowered": [PAIR_1[0].replace("IIIIH", "!IIIH"),
                                                 PAIR_1[1], PAIR_1[2]],
            "lost read": PAIR_1[:2],
            "duplicated read": PAIR_1 + PAIR_1[:1],
            "changed name": [PAIR_1[0].replace("@r0", "@r9"), PAIR_1[1], PAIR_1[2]],
        }
        for what, records in cases.items():
            with self.subTest(what):
                self.assertNotEqual(self.files.digest("single", ("bad.fq", records)),
                                    self.want_single)
        # Mates moved to other pairs: each end alone is intact.
        swapped = [PAIR_2[1], PAIR_2[0], PAIR_2[2]]
        self.assertNotEqual(self.files.digest("pairs", ("s_1.fq", PAIR_1), ("s_2.fq", swapped)),
                            self.want_pairs)

    def test_malformed_output_refused(self):
        cases = {
            "truncated record": ("single", [PAIR_1[0], "@r1/1\nTTTT\n"]),
            "bases and qualities differ in length": ("single", ["@x\nACGT\n+\nII\n"]),
            "no header": ("single", ["r0\nACGT\n+\nIIII\n"]),
            "odd interleaved": ("interleaved", PAIR_1),
        }
        for what, (layout, records) in cases.items():
            with self.subTest(what):
                with self.assertRaises(ValueError):
                    self.files.digest(layout, ("bad.fq", records))
        with self.assertRaises(ValueError):
            self.files.digest("pairs", ("a_1.fq", PAIR_1), ("a_2.fq", PAIR_2[:2]))


class Measurement(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="bench_test_")
        self.log = os.path.join(self.dir, "log")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def test_success_output_and_memory(self):
        out = os.path.join(self.dir, "out")
        m = bench.measure(["printf", "abc"], self.dir, out, self.log, 60)
        self.assertTrue(m.ok)
        with open(out) as f:
            self.assertEqual(f.read(), "abc")
        self.assertGreater(m.peak_mib, 0)

    def test_failure_reports_status_and_message(self):
        m = bench.measure(["sh", "-c", "echo '(ERROR) bad input' >&2; exit 1"], self.dir, None,
                          self.log, 60)
        self.assertFalse(m.ok)
        self.assertEqual(m.message, "exit 1: (ERROR) bad input")

    def test_timeout_kills_the_command_and_its_children(self):
        marker = os.path.join(self.dir, "late")
        m = bench.measure(["sh", "-c", "(sleep 3; touch %s) & wait" % marker], self.dir, None,
                          self.log, 1)
        self.assertFalse(m.ok)
        self.assertEqual(m.message, "timed out after 1 s")
        self.assertLess(m.seconds, 2.5)
        # The background child was killed with the group, so it never wrote.
        import time
        time.sleep(2.5)
        self.assertFalse(os.path.exists(marker))

    def test_pinned_command_runs_on_the_given_processors(self):
        out = os.path.join(self.dir, "out")
        script = "import os; print(sorted(os.sched_getaffinity(0)))"
        first = min(os.sched_getaffinity(0))
        m = bench.measure(["python3", "-c", script], self.dir, out, self.log, 60, str(first))
        self.assertTrue(m.ok, m.message)
        with open(out) as f:
            self.assertEqual(f.read(), "[%d]\n" % first)
        self.assertGreater(m.peak_mib, 5)  # python's, not taskset's alone

    def test_processor_lists(self):
        self.assertEqual(bench.cpu_list("0,1"), {0, 1})
        self.assertEqual(bench.cpu_list("2-4,7"), {2, 3, 4, 7})
        for bad in ("", "a", "1,", "3-1", "0-", "-2"):
            with self.assertRaises(ValueError, msg=bad):
                bench.cpu_list(bad)

    def test_peak_memory_parsed_from_gnu_time_report(self):
        report = os.path.join(self.dir, "report")
        with open(report, "w") as f:
            f.write("\tUser time (seconds): 0.00\n"
                    "\tMaximum resident set size (kbytes): 819200\n"
                    "\tExit status: 0\n")
        self.assertEqual(bench.peak_rss_mib(report), 800.0)


if __name__ == "__main__":
    unittest.main()
