#!/usr/bin/python3
"""tools/segscope-dask on a local Dask cluster against one-process runs of segscope.

The program is taken from SEGSCOPE_PROGRAM (CTest passes the test build), else the release build.
For each switch set, one cluster run over a mix of corpus captures (pcap, pcapng, Sniffer, snoop,
a damaged and a truncated file, a gzip copy, a mask, a file named twice) must write the same
standard output, standard error, exit status and HTML page as segscope itself. Every run goes
through a wrapper that records which stage commands were started, so a run that printed the
right answer without its stages fails.

Exit status 77 (skipped) when the Python module distributed or the shared corpus beside the
clone is missing; the argument tests of the script run in any case.
"""
import difflib
import gzip
import importlib
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import types
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(REPO, "tools", "segscope-dask")
CORPUS = os.path.join(os.path.dirname(REPO), "shared", "captures")
PROGRAM = os.path.abspath(os.environ.get("SEGSCOPE_PROGRAM")
                          or os.path.join(REPO, "build", "release", "segscope"))
PARTITIONS = 3
RUN_TIMEOUT = 240

try:
    importlib.import_module("distributed")
    HAVE_DASK = True
except ImportError:
    HAVE_DASK = False

# Relative to the run's current directory, where "corpus" links to the shared captures and the
# gzip copy lies (its name has no folder: segscope reports it with the current directory).
FILES = [
    "corpus/zeek/wikipedia.pcap",
    "corpus/pcapplusplus/many_interfaces-1.pcapng",
    "corpus/pcapplusplus/nanosecs_big_endian.pcap",
    "corpus/ndpi/fuzz-2021-10-13.pcap",  # damaged: exit status 1
    "corpus/tcpdump/tcp_rst_data-trunc.pcap",
    "corpus/tcptrace/fast_reuse.dmp",
    "corpus/tcptrace/NASA_ipv6.snoop",
    "corpus/converted/zwnd*",  # a mask segscope expands: a Sniffer ENC and a CAP file
    "corpus/tcpdump/empty.pcapng",
    "corpus/ndpi/1kxun.pcap",
    "corpus/suricata-verify/tcp-split-handshake-01-4whs/split-handshake-4whs.pcap",
    "qinq.pcap.gz",  # gzip copy of GZIP_SOURCE
    "corpus/zeek/wikipedia.pcap",  # named twice: analysed twice
]
GZIP_SOURCE = "zeek/http-qinq-0.pcap"
GZIP_COPY = "qinq.pcap.gz"
PAGE = "page.html"

SWITCH_SETS = [
    ("report", []),
    ("json", ["--json"]),
    ("summary and page", ["--summary", "--html", PAGE]),
    ("extended symptoms", ["--extended-symptoms"]),
    ("quiet json", ["/q", "--json"]),
]


def load_script():
    """The script as a module (its name has no .py), without running its main."""
    module = types.ModuleType("segscope_dask")
    module.__file__ = SCRIPT
    with open(SCRIPT) as f:
        exec(compile(f.read(), SCRIPT, "exec"), module.__dict__)
    return module


class ArgumentTest(unittest.TestCase):
    """The script's own options are taken out, everything else reaches segscope in order."""

    def test_split(self):
        cases = [
            (["--partitions", "4", "/q", "a.pcap"], {"partitions": 4}, ["/q", "a.pcap"]),
            (["--JSON", "--Work-Dir=w", "x", "--workers", "3"],
             {"work-dir": "w", "workers": 3}, ["--JSON", "x"]),
            # The value of --html and --threads is never an option of the script.
            (["--html", "--partitions", "--threads", "--work-dir", "f"], {},
             ["--html", "--partitions", "--threads", "--work-dir", "f"]),
            (["--html=p.html", "--threads=2", "-q", "/o", "/tmp/a.pcap"], {},
             ["--html=p.html", "--threads=2", "-q", "/o", "/tmp/a.pcap"]),
            (["f.pcap", "--scheduler", "tcp://h:8786", "--partitions=2"],
             {"scheduler": "tcp://h:8786", "partitions": 2}, ["f.pcap"]),
            (["x", "--html"], {}, ["x", "--html"]),
        ]
        module = load_script()
        for argv, options, passed in cases:
            with self.subTest(argv=argv):
                got_options, got_passed, wants_help = module.split_arguments(argv)
                self.assertEqual(got_options, options)
                self.assertEqual(got_passed, passed)
                self.assertFalse(wants_help)
        self.assertTrue(module.split_arguments(["x", "--help"])[2])

    def test_refused(self):
        module = load_script()
        for argv in (["--partitions"], ["--partitions", "0", "x"], ["--workers=two", "x"],
                     ["--work-dir="], ["--split", "1", "x"], ["--MERGE", "x"], ["-"],
                     ["--scheduler", "tcp://h:1", "--workers", "2", "x"]):
            with self.subTest(argv=argv):
                with self.assertRaises(module.UsageError):
                    module.split_arguments(argv)


def first_difference(name, expected, actual):
    lines = difflib.unified_diff(expected.decode("utf-8", "replace").splitlines(),
                                 actual.decode("utf-8", "replace").splitlines(),
                                 "segscope", "segscope-dask", lineterm="", n=1)
    return f"{name} differs:\n" + "\n".join(list(lines)[:20])


@unittest.skipUnless(HAVE_DASK, "the Python module distributed is missing")
class ClusterTest(unittest.TestCase):

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="segscope-dask-test-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.cwd = os.path.join(self.root, "cwd")
        self.tmp = os.path.join(self.root, "tmp")
        os.makedirs(self.cwd)
        os.makedirs(self.tmp)
        self.stage_log = os.path.join(self.root, "stages.log")

    def wrapper(self, fail_stage=""):
        """A program that notes its stage switch and runs the real one (or fails that stage)."""
        path = os.path.join(self.root, "segscope-wrapper")
        with open(path, "w") as f:
            f.write("#!/bin/sh\n"
                    f"printf '%s %s\\n' \"$1\" \"$2\" >> {shlex.quote(self.stage_log)}\n")
            if fail_stage:
                f.write(f"if [ \"$1 $2\" = {shlex.quote(fail_stage)} ]; then\n"
                        "  echo 'stage failed on purpose' >&2; exit 3\nfi\n")
            f.write(f"exec {shlex.quote(PROGRAM)} \"$@\"\n")
        os.chmod(path, 0o755)
        return path

    def run_program(self, argv, env=None):
        proc = subprocess.run(argv, cwd=self.cwd, env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=RUN_TIMEOUT, check=False)
        page = os.path.join(self.cwd, PAGE)
        html = None
        if os.path.exists(page):
            with open(page, "rb") as f:
                html = f.read()
            os.unlink(page)
        return proc.returncode, proc.stdout, proc.stderr, html

    def run_dask(self, args, program, extra_env=None):
        open(self.stage_log, "w").close()
        env = dict(os.environ, SEGSCOPE_PROGRAM=program, TMPDIR=self.tmp, **(extra_env or {}))
        return self.run_program([SCRIPT, "--partitions", str(PARTITIONS)] + args, env)

    def stages_run(self):
        with open(self.stage_log) as f:
            return [line.split() for line in f if line.strip()]

    def assert_stages(self, split_tasks):
        stages = self.stages_run()
        self.assertEqual({int(s[1]) for s in stages if s[0] == "--split"},
                         set(range(1, split_tasks + 1)))
        self.assertEqual({int(s[1]) for s in stages if s[0] == "--analyse"},
                         set(range(1, PARTITIONS + 1)))
        self.assertEqual(sum(1 for s in stages if s[0] == "--merge"), 1)

    def assert_same(self, expected, actual):
        for name, want, got in zip(("exit status", "stdout", "stderr", "HTML page"),
                                   expected, actual):
            if isinstance(want, bytes) and want != got:
                self.fail(first_difference(name, want, got or b""))
            self.assertEqual(want, got, name)

    @unittest.skipUnless(os.path.isdir(CORPUS), "the shared capture corpus is missing")
    def test_corpus_runs_match_one_process(self):
        os.symlink(CORPUS, os.path.join(self.cwd, "corpus"))
        with open(os.path.join(CORPUS, GZIP_SOURCE), "rb") as src, \
                gzip.open(os.path.join(self.cwd, GZIP_COPY), "wb") as dst:
            shutil.copyfileobj(src, dst)
        wrapper = self.wrapper()
        for label, switches in SWITCH_SETS:
            with self.subTest(switches=label):
                args = switches + FILES
                count = subprocess.run(
                    [PROGRAM, "--split-tasks", "--partitions", str(PARTITIONS), "--work-dir",
                     self.tmp] + args, cwd=self.cwd, capture_output=True, check=True)
                split_tasks = int(count.stdout)
                expected = self.run_program([PROGRAM] + args)
                self.assertGreater(len(expected[1]), 0)
                if "--html" in switches:
                    self.assertIsNotNone(expected[3])
                actual = self.run_dask(args, wrapper)
                self.assert_same(expected, actual)
                self.assert_stages(split_tasks)
                # The temporary work dir is gone.
                self.assertEqual([n for n in os.listdir(self.tmp)
                                  if n.startswith("segscope-dask-")], [])

        # A worker killed before its analysis: Dask restarts it and reruns the task.
        marker = os.path.join(self.root, "killed")
        work_dir = os.path.join(self.root, "work", "new")
        args = ["/o"] + FILES
        expected = self.run_program([PROGRAM] + args)
        actual = self.run_dask(["--work-dir", work_dir] + args, wrapper,
                               {"SEGSCOPE_DASK_KILL_ONCE": marker})
        self.assertTrue(os.path.exists(marker), "no analysis task killed its worker")
        self.assert_same(expected, actual)
        # A given work dir is made and kept; the merge's output files are not left in it.
        self.assertTrue(os.path.isdir(work_dir))
        self.assertEqual([n for n in os.listdir(work_dir) if n.startswith("merge-")], [])

    def test_stage_failing_for_good(self):
        sample = os.path.join(REPO, "samples", "http-loopback.pcap")
        actual = self.run_dask([sample], self.wrapper(fail_stage="--analyse 2"))
        self.assertEqual(actual[0], 1)
        self.assertEqual(actual[1], b"")
        self.assertEqual(actual[2].decode().splitlines(),
                         ["segscope-dask: analyse task 2 of 3 failed: exit status 3: "
                          "stage failed on purpose"])
        # Run once and retried twice, then given up; no merge.
        stages = self.stages_run()
        self.assertEqual(stages.count(["--analyse", "2"]), 3)
        self.assertNotIn("--merge", [s[0] for s in stages])


if __name__ == "__main__":
    result = unittest.main(exit=False, verbosity=2).result
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(77 if result.skipped else 0)
