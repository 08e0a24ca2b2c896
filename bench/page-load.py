#!/usr/bin/python3
"""How big the HTML page of a capture is and how long headless Chromium takes to open it.

For each capture: the program writes its page (--html), then Chromium opens it through the
DevTools protocol on a pipe (as tests/tools/test_segscope_html_pixels.py does) and the time from
the navigation to the moment the page's script has drawn every chart (window.SegScopeReady) is
taken, the median of --runs openings in a fresh browser each. The bound the page is held to is
3 s and 20 MB; a capture over either is named and the exit status is 1. Each capture is measured
twice: with the graphs of its worst connections (the default page) and, with --graph, of the
--largest connections with the most packets (the longest graphs the page can be asked for).

    bench/page-load.py --program build/release/segscope bench-data/big-lo64k.pcap \\
        bench-data/many-eth1500.pcap
"""
import argparse
import importlib.util
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)


def browser_class():
    path = os.path.join(REPO, "tests", "tools", "test_segscope_html_pixels.py")
    spec = importlib.util.spec_from_file_location("pixels", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    if module.CHROMIUM is None:
        sys.exit("Chromium is not installed")
    return module.Browser


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--program", default=os.path.join(REPO, "build", "release", "segscope"))
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--most-seconds", type=float, default=3.0)
    p.add_argument("--most-mb", type=float, default=20.0)
    p.add_argument("--largest", type=int, default=10, help="connections with the most packets to draw (0: none)")
    p.add_argument("captures", nargs="+")
    a = p.parse_args()
    Browser = browser_class()
    failed = False
    print(f"{'page of':40} {'page MB':>8} {'write s':>8} {'open s (median)':>16} {'charts':>7}")
    with tempfile.TemporaryDirectory(prefix="segscope_page_") as tmp:
        cases = []
        for capture in a.captures:
            cases.append((os.path.basename(capture), capture, []))
            if a.largest > 0:
                rows = subprocess.run([a.program, "/q", "--json", capture], capture_output=True, text=True).stdout
                sizes = []
                for line in rows.splitlines():
                    o = json.loads(line)
                    sizes.append((-(o["client_packets"] + o["server_packets"]), o["connection"]))
                chosen = [str(n) for _, n in sorted(sizes)[:a.largest]]
                cases.append((os.path.basename(capture) + f" --graph {len(chosen)} largest", capture,
                              ["--graph", ",".join(chosen)]))
        for name, capture, extra in cases:
            page = os.path.join(tmp, "page.html")
            if os.path.exists(page):
                os.remove(page)
            start = time.monotonic()
            run = subprocess.run([a.program, "/q", "--html", page] + extra + [capture], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE, text=True)
            written = time.monotonic() - start
            if run.returncode != 0:
                print(f"{capture}: exit {run.returncode}: {run.stderr[-500:]}")
                failed = True
                continue
            size = os.path.getsize(page) / 1e6
            times, charts = [], 0
            for _ in range(a.runs):
                browser = Browser(tmp)
                try:
                    times.append(browser.open(page, timeout=120))
                    charts = browser.evaluate("window.SegScopeCharts.length")
                finally:
                    browser.close()
            median = statistics.median(times)
            print(f"{name:40} {size:8.2f} {written:8.2f} {median:16.2f} {charts:7d}"
                  f"   (openings: {', '.join(f'{t:.2f}' for t in times)})")
            if median > a.most_seconds or size > a.most_mb:
                print(f"  {name}: over the bound ({a.most_seconds} s, {a.most_mb} MB)")
                failed = True
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
