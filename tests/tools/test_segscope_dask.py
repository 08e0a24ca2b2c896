#!/usr/bin/python3
"""tools/segscope-dask on a local Dask cluster against one-process runs of segscope.

The program is taken from SEGSCOPE_PROGRAM (CTest passes the test build), else the release build.
For each switch set, one cluster run over a mix of corpus captures (pcap, pcapng, Sniffer, snoop,
a damaged and a truncated file, a gzip copy, a mask, a file named twice) must write the same
standard output, standard error, exit status and HTML page as segscope itself. Every run goes
through a wrapper that records which stage commands were started, so a run that printed the
right answer without its stages fails.

The local cluster is checked for its security: every listener of it refuses a connection without
TLS or without the cluster's certificate, and nothing listens beyond 127.0.0.1. A worker killed
in the middle of the merge must take the merge's process with it, and a scheduler (started here
on 127.0.0.1 with TLS) killed in the middle of a run must end the run with one line.

Exit status 77 (skipped) when the Python module distributed or cryptography, the built program
or the shared corpus beside the clone is missing; the argument tests of the script run in any
case.
"""
import asyncio
import contextlib
import difflib
import gzip
import http.client
import importlib
import itertools
import json
import os
import shlex
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import time
import types
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(REPO, "tools", "segscope-dask")
CORPUS = os.path.join(os.path.dirname(REPO), "shared", "captures")
PROGRAM = os.path.abspath(os.environ.get("SEGSCOPE_PROGRAM")
                          or os.path.join(REPO, "build", "release", "segscope"))
SAMPLE = os.path.join(REPO, "samples", "http-loopback.pcap")
PARTITIONS = 3
RUN_TIMEOUT = 240
# Seconds a connection to a listener of the cluster may try before it counts as refused.
CONNECT_TIMEOUT = 3

# The script's local cluster needs cryptography for its TLS certificate.
try:
    importlib.import_module("distributed")
    importlib.import_module("cryptography")
    HAVE_DASK = True
except ImportError:
    HAVE_DASK = False
NO_DASK = "the Python module distributed or cryptography is missing"
NO_PROGRAM = "the program is not built"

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
            (["f.pcap", "--scheduler", "TLS://h:8786", "--partitions=2"],
             {"scheduler": "tls://h:8786", "partitions": 2}, ["f.pcap"]),
            # An address without a protocol is a TLS address; the TLS files go together.
            (["--scheduler=h:8786", "--tls-ca-file", "ca.pem", "--TLS-Cert=c.pem",
              "--tls-key", "k.pem", "f.pcap"],
             {"scheduler": "tls://h:8786", "tls-ca-file": "ca.pem", "tls-cert": "c.pem",
              "tls-key": "k.pem"}, ["f.pcap"]),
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
                     ["--scheduler", "tls://h:1", "--workers", "2", "x"],
                     # A scheduler without TLS, TLS files without a scheduler or incomplete.
                     ["--scheduler", "tcp://h:8786", "x"], ["--scheduler=ws://h:1", "x"],
                     ["--tls-ca-file", "ca.pem", "--tls-cert", "c.pem", "--tls-key", "k", "x"],
                     ["--scheduler", "h:1", "--tls-cert", "c.pem", "--tls-key", "k.pem", "x"]):
            with self.subTest(argv=argv):
                with self.assertRaises(module.UsageError):
                    module.split_arguments(argv)


class StageArgumentTest(unittest.TestCase):
    """The stage commands after the split-task count get segscope's switches only (the files
    come from the list in the work dir); a merge whose rows would not fit in the work dir is
    refused before it starts."""

    def test_switches_only(self):
        module = load_script()
        cases = [
            (["/q", "a.pcap", "--json", "b*.pcap"], ["/q", "--json"]),
            # The value of --html and --threads stays, whatever it looks like.
            (["--html", "x.pcap", "--THREADS", "3", "c.pcap"], ["--html", "x.pcap", "--THREADS", "3"]),
            (["--html=p.html", "-q", "/o", "/tmp/a.pcap", "dir/"], ["--html=p.html", "-q", "/o"]),
            (["--unknown-switch", "a.pcap"], ["--unknown-switch"]),
        ]
        for args, kept in cases:
            with self.subTest(args=args):
                self.assertEqual(module.switches_only(args), kept)

    def test_room_for_the_merge(self):
        module = load_script()
        with tempfile.TemporaryDirectory() as work:
            # Two row files of blocks of 700 and 300 uncompressed bytes, and a missing one.
            def block(stored, raw):
                return (stored.to_bytes(4, "little") + raw.to_bytes(4, "little") + bytes(8)
                        + bytes(stored))
            for k, blocks in ((1, [(10, 700)]), (2, [(5, 200), (7, 100)])):
                with open(os.path.join(work, f"partition{k}.rows"), "wb") as f:
                    f.write(bytes(48) + b"".join(block(*b) for b in blocks) + bytes(32))
            self.assertEqual(module.rows_bytes(work, 3), 1000)
            real = module.shutil.disk_usage
            try:
                module.shutil.disk_usage = lambda _: types.SimpleNamespace(free=999)
                with self.assertRaisesRegex(RuntimeError, "has 0 MB free, the merge's output needs about 1 MB"):
                    module.check_room(["--merge", "--json"], work, 3)
                for switch in ("/C", "--csv", "--summary"):
                    module.check_room(["--merge", switch], work, 3)  # no rows on standard output
                module.shutil.disk_usage = lambda _: types.SimpleNamespace(free=1000)
                module.check_room(["--merge"], work, 3)
            finally:
                module.shutil.disk_usage = real


def wait_until(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} after {seconds} s")
        time.sleep(0.1)


def alive(pid):
    """Whether the process runs (a zombie waiting for its new parent to reap it does not)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def kill_if_alive(pid):
    if alive(pid):
        os.kill(pid, signal.SIGKILL)


def stop(process):
    process.kill()
    process.communicate()


def descendants(pid):
    import psutil
    return {p.pid for p in psutil.Process(pid).children(recursive=True)}


def read_address(scheduler_file):
    """The address in a scheduler's file, None while the file is missing or being written."""
    try:
        with open(scheduler_file) as f:
            return json.load(f)["address"]
    except (FileNotFoundError, ValueError, KeyError):
        return None


def write_security_files(security, folder):
    """The PEM files of a temporary Security, whose certificate is its own authority."""
    paths = {}
    for name, text in (("ca", security.tls_ca_file), ("cert", security.tls_client_cert),
                       ("key", security.tls_client_key)):
        paths[name] = os.path.join(folder, name + ".pem")
        with os.fdopen(os.open(paths[name], os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600),
                       "w") as f:
            f.write(text)
    return paths


def first_difference(name, expected, actual):
    lines = difflib.unified_diff(expected.decode("utf-8", "replace").splitlines(),
                                 actual.decode("utf-8", "replace").splitlines(),
                                 "segscope", "segscope-dask", lineterm="", n=1)
    return f"{name} differs:\n" + "\n".join(list(lines)[:20])


@unittest.skipUnless(HAVE_DASK, NO_DASK)
@unittest.skipUnless(os.access(PROGRAM, os.X_OK), NO_PROGRAM)
class GraphShapeTest(unittest.TestCase):
    """The task graph the script hands the scheduler, seen through a client that only records what
    it is given: N splits, one task standing for all of them, P analyses that depend on that task
    alone (N + P dependencies, not N x P), and the merge after every analysis."""

    class Future:
        def __init__(self, key, value):
            self.key, self.value = key, value

        def result(self):
            return self.value

    class Client:
        def __init__(self, splits, outputs):
            self.splits, self.outputs, self.submitted = splits, outputs, []

        def submit(self, func, *args, key, pure, retries):
            deps = [a.key for a in args if isinstance(a, GraphShapeTest.Future)]
            self.submitted.append((key.rsplit("-", 1)[0], deps))
            if key.startswith("split-tasks"):
                value = (0, f"{self.splits}\n".encode(), b"")
            elif key.startswith("merge"):
                value = (0,) + self.outputs
            else:
                value = None
            return GraphShapeTest.Future(key.rsplit("-", 1)[0], value)

    def test_analyses_depend_on_one_task_that_stands_for_the_splits(self):
        module = load_script()
        for splits, partitions in ((1, 1), (5, 3), (40, 64)):
            with self.subTest(splits=splits, partitions=partitions), tempfile.TemporaryDirectory() as work:
                outputs = []
                for name in ("out", "err"):
                    path = os.path.join(work, name)
                    with open(path, "wb"):
                        pass
                    outputs.append(path)
                client = self.Client(splits, tuple(outputs))
                out_r, out_w = os.pipe()
                try:
                    run = module.Run(["a.pcap"], "segscope", out_w, out_w)
                    self.assertEqual(run.execute(client, work, partitions), 0)
                finally:
                    os.close(out_r)
                    os.close(out_w)
                deps = {key: d for key, d in client.submitted}
                keys = [key for key, _ in client.submitted]
                self.assertEqual(sum(k.startswith("split-") and k != "split-tasks" for k in keys), splits)
                self.assertEqual(deps["splits-done"], [f"split-{i}" for i in range(1, splits + 1)])
                for k in range(1, partitions + 1):
                    self.assertEqual(deps[f"analyse-{k}"], ["splits-done"])
                self.assertEqual(deps["merge"], [f"analyse-{k}" for k in range(1, partitions + 1)])
                analyse_edges = sum(len(d) for key, d in client.submitted
                                    if key == "splits-done" or key.startswith("analyse-"))
                self.assertEqual(analyse_edges, splits + partitions)


class ClusterTest(unittest.TestCase):

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="segscope-dask-test-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.cwd = os.path.join(self.root, "cwd")
        self.tmp = os.path.join(self.root, "tmp")
        os.makedirs(self.cwd)
        os.makedirs(self.tmp)
        self.stage_log = os.path.join(self.root, "stages.log")

    def wrapper(self, fail_stage="", first_merge_pids=""):
        """A program that notes its stage switch and runs the real one (or fails that stage).

        With first_merge_pids, the first merge runs the real one, then writes its own process
        id and its parent's (the worker's) to that file and sleeps in their place.
        """
        path = os.path.join(self.root, "segscope-wrapper")
        with open(path, "w") as f:
            f.write("#!/bin/sh\n"
                    f"printf '%s %s\\n' \"$1\" \"$2\" >> {shlex.quote(self.stage_log)}\n")
            if fail_stage:
                f.write(f"if [ \"$1 $2\" = {shlex.quote(fail_stage)} ]; then\n"
                        "  echo 'stage failed on purpose' >&2; exit 3\nfi\n")
            if first_merge_pids:
                pids = shlex.quote(first_merge_pids)
                f.write(f"if [ \"$1\" = --merge ] && mkdir {pids}.first 2>/dev/null; then\n"
                        f"  {shlex.quote(PROGRAM)} \"$@\"\n"
                        f"  echo \"$$ $PPID\" > {pids}.new && mv {pids}.new {pids}\n"
                        "  exec sleep 120\nfi\n")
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

    def test_missing_named_file_gives_the_programs_output(self):
        # The split tasks and the splits exit 0 once their files are written; the merge names the
        # missing file and sets the status, as one process does.
        args = [SAMPLE, "missing.pcap"]
        expected = self.run_program([PROGRAM] + args)
        self.assertEqual(expected[0], 1)
        self.assertIn(b'File "missing.pcap" not found', expected[2])
        self.assert_same(expected, self.run_dask(args, self.wrapper()))

    def test_stage_failing_for_good(self):
        actual = self.run_dask([SAMPLE], self.wrapper(fail_stage="--analyse 2"))
        self.assertEqual(actual[0], 1)
        self.assertEqual(actual[1], b"")
        self.assertEqual(actual[2].decode().splitlines(),
                         ["segscope-dask: analyse task 2 of 3 failed: exit status 3: "
                          "stage failed on purpose"])
        # Run once and retried twice, then given up; no merge.
        stages = self.stages_run()
        self.assertEqual(stages.count(["--analyse", "2"]), 3)
        self.assertNotIn("--merge", [s[0] for s in stages])

    def test_worker_killed_during_the_merge(self):
        """The merge's process dies with its worker; the merge run again overwrites the page
        the first attempt wrote and removes the standard output that attempt had spooled."""
        pids = os.path.join(self.root, "merge-pids")
        work_dir = os.path.join(self.root, "work")
        args = ["--html", PAGE, SAMPLE]
        expected = self.run_program([PROGRAM] + args)
        self.assertIsNotNone(expected[3])
        open(self.stage_log, "w").close()
        env = dict(os.environ, SEGSCOPE_PROGRAM=self.wrapper(first_merge_pids=pids),
                   TMPDIR=self.tmp)
        script = subprocess.Popen([SCRIPT, "--partitions", str(PARTITIONS), "--work-dir",
                                   work_dir] + args, cwd=self.cwd, env=env,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
        self.addCleanup(stop, script)
        wait_until(lambda: os.path.exists(pids), RUN_TIMEOUT, "the merge did not start")
        with open(pids) as f:
            child, worker = map(int, f.read().split())
        self.addCleanup(kill_if_alive, child)
        # Only a worker process of the script's own cluster is killed.
        self.assertIn(worker, descendants(script.pid))
        self.assertTrue(alive(child))
        spooled = [n for n in os.listdir(work_dir) if n.startswith("merge-")]
        self.assertTrue(any(n.endswith(".stdout") for n in spooled), spooled)
        os.kill(worker, signal.SIGKILL)
        wait_until(lambda: not alive(child), 10, "the merge's process outlived its worker")
        out, err = script.communicate(timeout=RUN_TIMEOUT)
        page = os.path.join(self.cwd, PAGE)
        with open(page, "rb") as f:
            html = f.read()
        self.assert_same(expected, (script.returncode, out, err, html))
        # The second merge overwrote the first one's page; nothing of either is left.
        self.assertEqual([s for s in self.stages_run() if s[0] == "--merge"],
                         [["--merge", "--partitions"], ["--merge", "--force"]])
        self.assertEqual([n for n in os.listdir(work_dir) if n.startswith("merge-")], [])


async def identify(address, connection_args):
    """Asks a listener of the cluster who it is, as a client of it would."""
    from distributed.comm import connect
    comm = await connect(address, timeout=CONNECT_TIMEOUT, **connection_args)
    try:
        await comm.write({"op": "identity", "reply": True})
        return await comm.read()
    finally:
        await comm.close()


@unittest.skipUnless(HAVE_DASK, NO_DASK)
class LocalClusterSecurityTest(unittest.TestCase):
    """The local cluster of the script, as it starts it, with one worker."""

    @classmethod
    def setUpClass(cls):
        from distributed import Client
        cls.cluster = load_script().local_cluster(1)
        cls.addClassCleanup(cls.cluster.close)
        with Client(cls.cluster) as client:
            client.wait_for_workers(1, timeout=60)
            workers = client.scheduler_info()["workers"]
        cls.listeners = [("scheduler", cls.cluster.scheduler_address)]
        cls.http_servers = [("scheduler", cls.cluster.scheduler.http_server.port)]
        for address, worker in workers.items():
            cls.listeners += [("worker", address), ("nanny", worker["nanny"])]
            cls.http_servers.append(("worker", worker["services"]["dashboard"]))

    def credentials(self):
        """(name, address of the listener -> address to connect to, connection arguments)."""
        from distributed.security import Security
        own = self.cluster.security
        foreign = Security.temporary()
        # Both trust the cluster's certificate: only the cluster can refuse them.
        trusting = ssl.create_default_context(ssl.Purpose.SERVER_AUTH, cadata=own.tls_ca_file)
        trusting.check_hostname = False
        other = Security(tls_ca_file=own.tls_ca_file, tls_client_cert=foreign.tls_client_cert,
                         tls_client_key=foreign.tls_client_key, require_encryption=True)
        return [
            ("no TLS", lambda a: a.replace("tls://", "tcp://", 1), {}),
            ("TLS without a client certificate", str,
             {"ssl_context": trusting, "require_encryption": True}),
            ("another certificate", str, other.get_connection_args("client")),
        ]

    def test_refuses_connections_without_its_certificate(self):
        import dask
        from distributed import Client
        self.assertTrue(self.cluster.scheduler_address.startswith("tls://127.0.0.1:"))
        own = self.cluster.security.get_connection_args("client")
        with dask.config.set({"distributed.comm.timeouts.connect": f"{CONNECT_TIMEOUT}s"}):
            for role, address in self.listeners:
                with self.subTest(listener=role, credentials="the cluster's own"):
                    answer = asyncio.run(identify(address, own))
                    self.assertEqual(answer["id"].split("-")[0].lower(), role)
                for name, to_address, connection_args in self.credentials():
                    with self.subTest(listener=role, credentials=name):
                        started = time.monotonic()
                        with self.assertRaises(OSError):
                            asyncio.run(identify(to_address(address), connection_args))
                        self.assertLess(time.monotonic() - started, 4 * CONNECT_TIMEOUT)
            with self.subTest(client="plain, without TLS"):
                started = time.monotonic()
                plain = self.cluster.scheduler_address.replace("tls://", "tcp://", 1)
                with self.assertRaises(OSError):
                    Client(plain, timeout=CONNECT_TIMEOUT).close()
                self.assertLess(time.monotonic() - started, 4 * CONNECT_TIMEOUT)

    def test_listens_on_loopback_only_without_dashboard(self):
        import psutil
        me = psutil.Process()
        listening = set()  # (port, address) of every listening socket of the cluster's processes
        for process in [me] + me.children(recursive=True):
            for conn in process.connections("inet"):
                if conn.status == psutil.CONN_LISTEN:
                    listening.add((conn.laddr.port, conn.laddr.ip))
        self.assertEqual({ip for _, ip in listening}, {"127.0.0.1"}, listening)
        for role, port in self.listeners + self.http_servers:
            self.assertIn((int(str(port).rsplit(":", 1)[-1]), "127.0.0.1"), listening, role)
        # The HTTP servers that Dask starts in any case serve no page: no dashboard, no
        # information about the cluster.
        for (role, port), page in itertools.product(
                self.http_servers, ("/status", "/health", "/metrics", "/info/main/workers.html",
                                    "/json/identity.json")):
            with self.subTest(server=role, page=page):
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
                try:
                    conn.request("GET", page)
                    self.assertEqual(conn.getresponse().status, 404)
                finally:
                    conn.close()


@unittest.skipUnless(HAVE_DASK, NO_DASK)
@unittest.skipUnless(os.access(PROGRAM, os.X_OK), NO_PROGRAM)
class SchedulerLostTest(unittest.TestCase):
    """A scheduler and a worker on 127.0.0.1 with TLS; the scheduler is killed during a run."""

    def start(self, argv, log):
        """Starts a process in a group of its own, killed with everything in it at the end."""
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                   start_new_session=True)

        def stop_group():
            with contextlib.suppress(ProcessLookupError):
                os.killpg(process.pid, signal.SIGKILL)
            process.wait()
        self.addCleanup(stop_group)
        return process

    def test_lost_scheduler_ends_the_run_with_one_line(self):
        from distributed.security import Security
        root = tempfile.mkdtemp(prefix="segscope-dask-test-")
        self.addCleanup(shutil.rmtree, root, True)
        files = write_security_files(Security.temporary(), root)
        tls = ["--tls-ca-file", files["ca"], "--tls-cert", files["cert"], "--tls-key",
               files["key"]]
        log = open(os.path.join(root, "cluster.log"), "wb")
        self.addCleanup(log.close)
        scheduler_file = os.path.join(root, "scheduler.json")
        scheduler = self.start(
            [sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
             "--port", "0", "--protocol", "tls", "--no-dashboard", "--dashboard-address",
             "127.0.0.1:0", "--scheduler-file", scheduler_file] + tls, log)
        wait_until(lambda: read_address(scheduler_file), 60, "the scheduler did not start")
        address = read_address(scheduler_file)
        self.assertTrue(address.startswith("tls://127.0.0.1:"), address)
        self.start([sys.executable, "-m", "distributed.cli.dask_worker", address, "--host",
                    "127.0.0.1", "--nworkers", "1", "--nthreads", "1", "--no-dashboard",
                    "--dashboard-address", "127.0.0.1:0", "--local-directory",
                    os.path.join(root, "worker")] + tls, log)

        # Every stage after the count waits until the test has killed the scheduler.
        started = os.path.join(root, "started")
        program = os.path.join(root, "segscope-wrapper")
        with open(program, "w") as f:
            f.write("#!/bin/sh\n"
                    f"[ \"$1\" = --split-tasks ] || {{ touch {shlex.quote(started)}; "
                    "exec sleep 60; }\n"
                    f"exec {shlex.quote(PROGRAM)} \"$@\"\n")
        os.chmod(program, 0o755)
        script = subprocess.Popen(
            [SCRIPT, "--scheduler", address, "--partitions", "1", SAMPLE] + tls, cwd=root,
            env=dict(os.environ, SEGSCOPE_PROGRAM=program), stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(stop, script)
        wait_until(lambda: os.path.exists(started) or script.poll() is not None, RUN_TIMEOUT,
                   "no stage started")
        self.assertIsNone(script.poll(), "the run ended before the scheduler was killed")
        os.killpg(scheduler.pid, signal.SIGKILL)
        out, err = script.communicate(timeout=60)
        self.assertEqual((script.returncode, out, err.decode("utf-8", "replace").splitlines()),
                         (1, b"", [f"segscope-dask: lost the connection to the Dask scheduler "
                                   f"at {address}"]))


if __name__ == "__main__":
    result = unittest.main(exit=False, verbosity=2).result
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(77 if result.skipped else 0)
