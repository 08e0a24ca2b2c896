#!/usr/bin/env python3
"""What an installation of SegScope delivers, checked on a build folder.

    test_install.py GROUP --build-dir DIR --source-dir DIR --program FILE

GROUP is one of
  tree        cmake --install into a prefix and into DESTDIR: exactly the program, the manual page,
              the completion and the README, and each of them works from there;
  manpage     the manual page renders without warnings and names every switch of the usage text,
              every report column, JSON key, symptom and capture location;
  completion  the bash completion offers the switches, file names after --html and capture files;
  package     cpack -G DEB: name, control fields, contents, and the unpacked program runs.

Exit status 0 when every check passed, 1 on a failure, 77 (skipped) when a tool the group needs
is missing.
"""

import argparse
import gzip
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIP = 77
SAMPLE = os.path.join("samples", "http-loopback.pcap")

# Where the installed files go under the prefix; the manual page may be compressed.
INSTALLED = {
    "program": ["bin/segscope"],
    "manual page": ["share/man/man1/segscope.1.gz", "share/man/man1/segscope.1"],
    "completion": ["share/bash-completion/completions/segscope"],
    "README": ["share/doc/segscope/README.md"],
    "copyright file": ["share/doc/segscope/copyright"],
    "changelog": ["share/doc/segscope/changelog.gz", "share/doc/segscope/changelog"],
}

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL: " + message, file=sys.stderr)
    return condition


def run(args, **kwargs):
    kwargs.setdefault("stdout", subprocess.PIPE)
    kwargs.setdefault("stderr", subprocess.PIPE)
    return subprocess.run(args, text=True, **kwargs)


def skip(reason):
    print("SKIP: " + reason)
    sys.exit(SKIP)


def need_tools(*tools):
    missing = [t for t in tools if shutil.which(t) is None]
    if missing:
        skip("missing " + ", ".join(missing))


# --- what the program says about itself -------------------------------------------------------

def usage_switches(program):
    """Every switch the usage text (/h) names: "/c", "--json", "--work-dir" ..."""
    out = run([program, "/h"]).stdout
    found = []
    for line in out.splitlines():
        for m in re.finditer(r"(?:^|(?<=[\s,(]))(--[a-z][a-z-]*|[/-][a-zA-Z])(?=$|[\s,=)])", line):
            if m.group(1) not in found:
                found.append(m.group(1))
    return found


def report_columns(program, source_dir):
    columns = []
    for extra in ([], ["--extended-symptoms"]):
        out = run([program, "/q", *extra, os.path.join(source_dir, SAMPLE)]).stdout
        columns += [c for c in out.splitlines()[0].split(";") if c not in columns]
    return columns


def json_keys(program, source_dir):
    out = run([program, "/q", "--json", os.path.join(source_dir, SAMPLE)]).stdout
    return list(json.loads(out.splitlines()[0]).keys())


def catalogue_texts(path, pattern):
    with open(path, encoding="utf-8") as f:
        return re.findall(pattern, f.read())


def location_texts(source_dir):
    with open(os.path.join(source_dir, "base", "definition_tcp_conversationstate.cpp"), encoding="utf-8") as f:
        text = f.read()
    table = text[text.index("kLocationTexts"):]
    table = re.sub(r"//.*", "", table[:table.index("};")])
    return re.findall(r'"(\w+)"', table)


# --- groups -----------------------------------------------------------------------------------

def installed_files(root):
    found = set()
    for dirpath, _, files in os.walk(root):
        for name in files:
            found.add(os.path.relpath(os.path.join(dirpath, name), root))
    return found


def check_installed_tree(prefix_dir, source_dir, what):
    files = installed_files(prefix_dir)
    expected = set()
    for kind, candidates in INSTALLED.items():
        present = [c for c in candidates if c in files]
        check(len(present) == 1, f"{what}: {kind} installed once as one of {candidates}, found {present}")
        expected.update(present)
    check(files == expected, f"{what}: nothing else is installed, extra: {sorted(files - expected)}")

    program = os.path.join(prefix_dir, "bin", "segscope")
    if os.path.exists(program):
        r = run([program, "/q", os.path.join(source_dir, SAMPLE)])
        check(r.returncode == 0 and r.stdout.startswith("Address A;Port A;"),
              f"{what}: the installed program reports on the sample (exit {r.returncode})")
    completion = os.path.join(prefix_dir, INSTALLED["completion"][0])
    if os.path.exists(completion):
        r = run(["bash", "-c", 'source "$1" && complete -p segscope', "bash", completion])
        check(r.returncode == 0 and "_segscope" in r.stdout, f"{what}: the installed completion registers itself")
    page = [os.path.join(prefix_dir, c) for c in INSTALLED["manual page"] if os.path.exists(os.path.join(prefix_dir, c))]
    if page and shutil.which("man"):
        r = run(["man", "-l", page[0]], env={**os.environ, "MANPAGER": "cat", "MANWIDTH": "80"})
        check(r.returncode == 0 and "segscope" in r.stdout and "EXIT STATUS" in r.stdout,
              f"{what}: man -l renders the installed page: {r.stderr.strip()}")


def group_tree(a):
    with tempfile.TemporaryDirectory() as tmp:
        prefix = os.path.join(tmp, "prefix")
        r = run(["cmake", "--install", a.build_dir, "--prefix", prefix])
        if check(r.returncode == 0, "cmake --install --prefix: " + r.stderr):
            check_installed_tree(prefix, a.source_dir, "--prefix")

        stage = os.path.join(tmp, "stage")
        r = run(["cmake", "--install", a.build_dir, "--prefix", "/opt/segscope"],
                env={**os.environ, "DESTDIR": stage})
        if check(r.returncode == 0, "DESTDIR install: " + r.stderr):
            check(installed_files(stage) == {os.path.join("opt/segscope", f) for f in installed_files(os.path.join(stage, "opt/segscope"))},
                  "DESTDIR: every file lands under DESTDIR/prefix")
            check_installed_tree(os.path.join(stage, "opt/segscope"), a.source_dir, "DESTDIR")


def render(page, *groff_args):
    return run(["groff", "-man", *groff_args, page])


def group_manpage(a):
    if shutil.which("groff") is None and shutil.which("mandoc") is None:
        skip("neither groff nor mandoc")
    page = os.path.join(a.build_dir, "doc", "segscope.1")

    if shutil.which("groff"):
        r = render(page, "-ww", "-z")
        check(r.returncode == 0 and r.stderr == "", "groff -ww -z -man gives no warnings: " + r.stderr)
        r = render(page, "-Tascii", "-P-cbou", "-rLL=200n")
        text = r.stdout
    else:
        text = run(["mandoc", "-T", "ascii", "-O", "width=200", page]).stdout
        text = re.sub(r".\x08", "", text)
    if shutil.which("mandoc"):
        r = run(["mandoc", "-T", "lint", "-W", "warning", page])
        check(r.returncode == 0, "mandoc -T lint -W warning: " + r.stdout + r.stderr)
    # A name may be broken across lines, as "Client discarded" / "packets".
    flat = " ".join(text.split())

    def mentioned(name):
        return re.search(r"(?<![\w-])" + re.escape(name) + r"(?![\w-])", flat) is not None

    program = a.program
    switches = usage_switches(program)
    check(len(switches) >= 15 and "--json" in switches and "/c" in switches,
          f"the usage text yields its switches: {switches}")
    # A one-letter switch is "/x" or "-x": the page names both forms.
    switches += ["-" + s[1] for s in switches if s.startswith("/")]
    version = run([program, "--version"]).stdout.split()[-1]
    symptoms = catalogue_texts(os.path.join(a.source_dir, "base", "definition_tcp_symptoms.cpp"), r'\{"(t\w+)",')

    table = [
        ("section", ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "OUTPUT", "ENVIRONMENT",
                     "EXIT STATUS", "FILES", "EXAMPLES", "SEE ALSO"]),
        ("switch of the usage text", switches),
        ("report column", report_columns(program, a.source_dir)),
        ("JSON key", json_keys(program, a.source_dir)),
        ("symptom", [s for s in symptoms if s != "tsNone"]),
        ("capture location", location_texts(a.source_dir)),
        ("environment variable", ["SEGSCOPE_THREADS", "SEGSCOPE_DECOMPRESS_LIMIT", "TMPDIR"]),
        ("related program", ["tcpdump(1)", "tshark(1)", "capinfos(1)", "editcap(1)"]),
        ("version", ["SegScope " + version]),
    ]
    for kind, names in table:
        check(len(names) > 0, f"there are {kind}s to look for")
        missing = [n for n in names if not mentioned(n)]
        check(not missing, f"the manual page names every {kind}; missing: {missing}")
    check(len(symptoms) == 84, f"the symptom catalogue was read: {len(symptoms)} names")
    check(len(location_texts(a.source_dir)) == 15, "the capture locations were read")


COMPLETE = r'''
source "$1"; shift
COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
_segscope
printf '%s\n' "${COMPREPLY[@]}"
'''


def group_completion(a):
    need_tools("bash")
    script = os.path.join(a.source_dir, "tools", "segscope-completion.bash")
    r = run(["bash", "-c", 'source "$1" && complete -p segscope', "bash", script])
    check(r.returncode == 0 and "-F _segscope segscope" in r.stdout, "complete -p segscope: " + r.stdout + r.stderr)

    with tempfile.TemporaryDirectory() as tmp:
        for name in ["trace.pcap", "ring.PCAPNG", "with space.pcap", "old.cap.gz", "notes.txt", "readme"]:
            open(os.path.join(tmp, name), "w").close()
        os.mkdir(os.path.join(tmp, "captures"))

        def complete(*words):
            r = run(["bash", "-c", COMPLETE, "bash", script, "segscope", *words], cwd=tmp)
            check(r.returncode == 0 and r.stderr == "", f"completing {words}: {r.stderr}")
            return [w for w in r.stdout.split("\n") if w]

        # (words after "segscope", offered, not offered, exactly these)
        cases = [
            (["--js"], ["--json"], [], True),
            (["--ext"], ["--extended-symptoms"], [], True),
            (["--work"], ["--work-dir"], [], True),
            (["--html", ""], ["notes.txt", "readme", "trace.pcap", "captures"], [], False),
            (["--html", "no"], ["notes.txt"], [], True),
            (["--html", "=", "no"], ["notes.txt"], [], True),
            (["--work-dir", ""], ["captures"], [], True),
            (["--threads", ""], [], [], True),
            ([""], ["trace.pcap", "ring.PCAPNG", "with space.pcap", "old.cap.gz", "captures"],
             ["notes.txt", "readme"], True),
            (["tr"], ["trace.pcap"], [], True),
            (["/q", "--json", "w"], ["with space.pcap"], [], True),
            # Names decide nothing for the program: with no capture among them, every file.
            (["no"], ["notes.txt"], [], True),
        ]
        for words, offered, not_offered, exact in cases:
            got = complete(*words)
            if exact:
                check(sorted(got) == sorted(offered), f"completing {words} offers {offered}, got {got}")
            else:
                check(all(o in got for o in offered) and not any(n in got for n in not_offered),
                      f"completing {words} offers {offered} and not {not_offered}, got {got}")

        switches = usage_switches(a.program)
        offered = complete("-") + complete("/")
        for s in switches:
            check(s in offered, f"the switch {s} of the usage text is completed")
            if s.startswith("/"):
                check("-" + s[1] in offered, f"the switch -{s[1]} is completed")


def group_package(a):
    need_tools("cpack", "dpkg", "dpkg-deb", "dpkg-shlibdeps", "file")
    arch = run(["dpkg", "--print-architecture"]).stdout.strip()
    version = run([a.program, "--version"]).stdout.split()[-1]
    with tempfile.TemporaryDirectory() as tmp:
        r = run(["cpack", "-G", "DEB", "-B", tmp], cwd=a.build_dir)
        if not check(r.returncode == 0, "cpack -G DEB: " + r.stdout + r.stderr):
            return
        debs = [f for f in os.listdir(tmp) if f.endswith(".deb")]
        check(debs == [f"segscope_{version}_{arch}.deb"], f"one package segscope_{version}_{arch}.deb: {debs}")
        if not debs:
            return
        deb = os.path.join(tmp, debs[0])

        def field(name):
            return run(["dpkg-deb", "-f", deb, name]).stdout.strip()

        # dpkg-shlibdeps computes Depends from what the program links: the C and C++ runtimes,
        # zlib, libzstd and libpcap (and, in the sanitizer test build, the ASan and UBSan runtimes, which
        # that binary does need).
        depends = field("Depends")
        for lib in ["libc6", "libstdc++6", "zlib1g", "libzstd1", "libpcap0.8"]:
            check(re.search(r"(^|, )" + re.escape(lib) + r"( \(>= [^)]+\))?(,|$)", depends) is not None,
                  f"Depends names {lib}: {depends}")
        for name, expected in [("Package", "segscope"), ("Version", version), ("Architecture", arch),
                               ("Section", "net")]:
            check(field(name) == expected, f"{name} is {expected}: {field(name)}")
        check(re.fullmatch(r".+ <[^@ ]+@[^> ]+>", field("Maintainer")) is not None, "Maintainer is name <address>")
        description = field("Description").splitlines()
        check(len(description) >= 3 and all(len(l) < 80 for l in description),
              f"Description has a summary and a long text in lines under 80: {description}")

        listing = run(["dpkg-deb", "-c", deb]).stdout
        for kind, candidates in INSTALLED.items():
            check(any(re.search(r" \./usr/" + re.escape(c) + "$", listing, re.M) for c in candidates),
                  f"the package holds the {kind} under /usr")

        root = os.path.join(tmp, "root")
        check(run(["dpkg-deb", "-x", deb, root]).returncode == 0, "dpkg-deb -x")
        sample = os.path.join(a.source_dir, SAMPLE)
        unpacked = run([os.path.join(root, "usr", "bin", "segscope"), sample])
        built = run([a.program, sample])
        check(unpacked.returncode == 0 and unpacked.stdout.startswith("Address A;Port A;Address B;PortB;"),
              f"the unpacked program reports on the sample (exit {unpacked.returncode}): {unpacked.stderr}")
        check(unpacked.stdout == built.stdout, "the unpacked program reports what the built one does")
        with gzip.open(os.path.join(root, "usr", "share", "man", "man1", "segscope.1.gz"), "rt") as f:
            check(f.read().startswith(".\\\""), "the packaged manual page is gzipped roff")
        # The copyright file carries the licence of the charting library compiled in; the changelog's
        # first entry is this version.
        with open(os.path.join(root, "usr", "share", "doc", "segscope", "copyright"), encoding="utf-8") as f:
            text = f.read()
            check("dygraphs" in text and "MIT" in text and "Permission is hereby granted" in text,
                  "the copyright file carries the dygraphs licence")
        with gzip.open(os.path.join(root, "usr", "share", "doc", "segscope", "changelog.gz"), "rt") as f:
            first = f.readline()
            check(first.startswith(f"segscope ({version}) "), f"the changelog starts with this version: {first!r}")
        # lintian (when installed) finds no error and no warning in the package.
        if shutil.which("lintian"):
            lint = run(["lintian", "--allow-root", deb])
            problems = [l for l in lint.stdout.splitlines() if l.startswith(("E:", "W:"))]
            check(not problems, f"lintian: {problems}")


GROUPS = {"tree": group_tree, "manpage": group_manpage, "completion": group_completion, "package": group_package}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("group", choices=GROUPS)
    p.add_argument("--build-dir", required=True)
    p.add_argument("--source-dir", required=True)
    p.add_argument("--program", required=True)
    a = p.parse_args()
    a.build_dir, a.source_dir, a.program = map(os.path.abspath, (a.build_dir, a.source_dir, a.program))
    GROUPS[a.group](a)
    if failures:
        print(f"{len(failures)} check(s) failed", file=sys.stderr)
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
