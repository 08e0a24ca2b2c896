#!/usr/bin/python3
"""The pictures of the HTML page (--html) as headless Chromium draws them, checked pixel by pixel,
and its graphs used as a reader would: zoomed by dragging, hovered for a frame number.

The program is taken from SEGSCOPE_PROGRAM (CTest passes the test build), else the release build.
The timeline (an SVG element, with the page's style) is rendered to PNG by
`chromium --headless --screenshot`; the graphs, which the page's script draws with the embedded
charting library, are driven through the DevTools protocol on a pipe (--remote-debugging-pipe, no
network): the page is opened, mouse events are sent, the charts' state is read and parts of the
page are captured as PNG. The PNGs are decoded here (zlib only), and the colours the page's legends
give are looked for:

- tcptrace/zwnd.dmp holds no retransmission (the JSON output counts none) but zero-window probes:
  no pixel of its graphs may have the retransmission colour, and the probes' colour must show.
  A capture with retransmissions, drawn the same way, must show the retransmission colour, or
  the check could not see it at all.
- ndpi/1kxun.pcap holds two sessions years apart: the bars of its timeline must not be slivers;
  the widest covers at least a fifth of the plot's width.
- zeek/retransmit-fast009.pcap: the first view of the data direction is the episode of the
  retransmissions (not the minute to the reset); a drag across the chart narrows the visible
  range of all four charts of the direction, a double-click shows the whole connection again, and
  hovering a point names its frame (frame.number==N).

Exit status 77 (skipped) when Chromium or the shared corpus beside the clone is missing; the
test of the PNG decoder runs in any case. SEGSCOPE_SCREENSHOTS=DIR keeps the screenshots there.
"""
import base64
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CORPUS = os.path.join(os.path.dirname(REPO), "shared", "captures")
PROGRAM = os.path.abspath(os.environ.get("SEGSCOPE_PROGRAM")
                          or os.path.join(REPO, "build", "release", "segscope"))
CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
KEEP = os.environ.get("SEGSCOPE_SCREENSHOTS")
WIDTH = 1100


# --- PNG -----------------------------------------------------------------------------------------

def decode_png(data):
    """Width, height and rows of RGB tuples of an 8-bit RGB or RGBA PNG without interlacing."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG file")
    pos, idat, header = 8, [], None
    while pos + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if len(body) != length:
            raise ValueError("chunk cut short")
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat.append(body)
        elif kind == b"IEND":
            break
    if header is None:
        raise ValueError("no IHDR chunk")
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace != 0:
        raise ValueError(f"unsupported PNG: depth {depth}, colour type {colour}, interlace {interlace}")
    bpp = 3 if colour == 2 else 4
    stride = width * bpp
    try:
        raw = zlib.decompress(b"".join(idat))
    except zlib.error as e:
        raise ValueError(f"image data damaged: {e}") from e
    if len(raw) < height * (stride + 1):
        raise ValueError("image data cut short")
    rows, prev = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        if kind == 1:
            for x in range(bpp, stride):
                line[x] = (line[x] + line[x - bpp]) & 255
        elif kind == 2:
            line = bytearray((a + b) & 255 for a, b in zip(line, prev))
        elif kind == 3:
            for x in range(stride):
                left = line[x - bpp] if x >= bpp else 0
                line[x] = (line[x] + (left + prev[x]) // 2) & 255
        elif kind == 4:
            for x in range(stride):
                a = line[x - bpp] if x >= bpp else 0
                b, c = prev[x], prev[x - bpp] if x >= bpp else 0
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        elif kind != 0:
            raise ValueError(f"unknown filter {kind}")
        rows.append([tuple(line[x:x + 3]) for x in range(0, stride, bpp)])
        prev = line
    return width, height, rows


def encode_png(width, height, rows, filters):
    """An RGBA PNG of rows of RGBA tuples, row y filtered with filters[y] (for the decoder test)."""
    out, prev = b"", bytes(width * 4)
    for y in range(height):
        line = bytes(v for px in rows[y] for v in px)
        kind = filters[y]
        enc = bytearray(len(line))
        for x in range(len(line)):
            a = line[x - 4] if x >= 4 else 0
            b, c = prev[x], prev[x - 4] if x >= 4 else 0
            p = a + b - c
            pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            paeth = a if pa <= pb and pa <= pc else b if pb <= pc else c
            pred = [0, a, b, (a + b) // 2, paeth][kind]
            enc[x] = (line[x] - pred) & 255
        out += bytes([kind]) + bytes(enc)
        prev = line

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(out)) + chunk(b"IEND", b""))


# --- A browser driven on a pipe -------------------------------------------------------------------

class Browser:
    """Headless Chromium driven through the DevTools protocol on a pipe: messages are JSON texts
    ended by a NUL byte, read by Chromium on its descriptor 3 and written on its descriptor 4."""

    def __init__(self, directory, width=1100, height=900):
        to_child = os.pipe()
        from_child = os.pipe()
        # Out of the way of 3 and 4, which the child's copies must become.
        self.fds = [os.dup(fd) for fd in (to_child[0], to_child[1], from_child[0], from_child[1])]
        for fd in to_child + from_child:
            os.close(fd)
        child_read, self.write_fd, self.read_fd, child_write = self.fds
        for fd in (self.write_fd, self.read_fd):
            os.set_inheritable(fd, False)

        def place():
            os.dup2(child_read, 3)
            os.dup2(child_write, 4)
        self.proc = subprocess.Popen(
            [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars", "--no-first-run",
             "--force-device-scale-factor=1", "--force-color-profile=srgb", "--remote-debugging-pipe",
             f"--user-data-dir={os.path.join(directory, 'cdp-profile')}", f"--window-size={width},{height}",
             "about:blank"],
            pass_fds=(3, 4, child_read, child_write), preexec_fn=place,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(child_read)
        os.close(child_write)
        self.buffer = b""
        self.next_id = 0
        self.events = []
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        self.session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        self.call("Page.enable", session=True)
        self.call("Emulation.setDeviceMetricsOverride",
                  {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False}, session=True)

    def close(self):
        try:
            self.call("Browser.close")
        except (OSError, AssertionError):
            pass
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        for fd in (self.write_fd, self.read_fd):
            os.close(fd)

    def receive(self, deadline):
        while b"\0" not in self.buffer:
            if time.monotonic() > deadline:
                raise AssertionError("Chromium did not answer in time")
            chunk = os.read(self.read_fd, 1 << 16)
            if not chunk:
                raise AssertionError("Chromium closed the pipe")
            self.buffer += chunk
        text, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(text)

    def call(self, method, params=None, session=False, timeout=60):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = self.session
        os.write(self.write_fd, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            reply = self.receive(deadline)
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise AssertionError(f"{method}: {reply['error']}")
                return reply.get("result", {})
            self.events.append(reply)

    def open(self, path, ready="window.SegScopeReady === true", timeout=60):
        """Opens a file and waits until the expression ready holds; the seconds it took."""
        start = time.monotonic()
        self.call("Page.navigate", {"url": "file://" + os.path.abspath(path)}, session=True)
        while not self.evaluate(ready):
            if time.monotonic() - start > timeout:
                raise AssertionError(f"{path} was not ready in {timeout} s")
            time.sleep(0.02)
        return time.monotonic() - start

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True}, session=True)
        if "exceptionDetails" in result:
            raise AssertionError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def mouse(self, kind, x, y, buttons=0, button="none", clicks=0, modifiers=0):
        self.call("Input.dispatchMouseEvent", {"type": kind, "x": x, "y": y, "button": button,
                                               "buttons": buttons, "clickCount": clicks,
                                               "modifiers": modifiers}, session=True)

    def drag(self, x0, y, x1):
        self.mouse("mouseMoved", x0, y)
        self.mouse("mousePressed", x0, y, buttons=1, button="left", clicks=1)
        for i in range(1, 6):
            self.mouse("mouseMoved", x0 + (x1 - x0) * i / 5, y, buttons=1, button="left")
        self.mouse("mouseReleased", x1, y, button="left", clicks=1)

    def screenshot(self, rect):
        """Rows of pixels of the page's rectangle (x, y, width, height in page coordinates)."""
        x, y, w, h = rect
        data = self.call("Page.captureScreenshot", {
            "format": "png", "captureBeyondViewport": True,
            "clip": {"x": x, "y": y, "width": w, "height": h, "scale": 1}}, session=True)["data"]
        return base64.b64decode(data)


# --- Pages -----------------------------------------------------------------------------------------

def colour(text):
    """(r, g, b) of #rrggbb."""
    return tuple(int(text[i:i + 2], 16) for i in (1, 3, 5))


def legend_colour(page, name):
    """The colour the page's legends give to the entry named name exactly."""
    found = set(re.findall(r'background:(#[0-9a-fA-F]{6})"></i>' + re.escape(name) + "</span>", page))
    if len(found) != 1:
        raise AssertionError(f"legend entry {name!r}: {sorted(found)}")
    return colour(found.pop())


def svgs(page, kind):
    """The SVG elements of class kind in the page."""
    return re.findall(r'<svg class="' + kind + r'".*?</svg>', page, re.S)


# The page rectangle (x, y, width, height) of the first element a selector finds.
RECT_OF = """(() => {{ const e = document.querySelector({selector!r}); e.scrollIntoView();
  const r = e.getBoundingClientRect(); return [r.left + scrollX, r.top + scrollY, r.width, r.height]; }})()"""


def near(pixel, wanted, tolerance=2):
    return all(abs(a - b) <= tolerance for a, b in zip(pixel, wanted))


class Pictures:
    """Runs the program and renders parts of its pages in a scratch directory."""

    def __init__(self, directory):
        self.dir = directory
        self.count = 0

    def page(self, capture):
        out = os.path.join(self.dir, "page.html")
        if os.path.exists(out):
            os.remove(out)  # an existing page is replaced only with /f
        run = subprocess.run([PROGRAM, "/q", "--html", out, capture], capture_output=True, timeout=300)
        if run.returncode not in (0, 1) or not os.path.exists(out):
            raise AssertionError(f"segscope failed on {capture}: {run.stderr.decode(errors='replace')}")
        with open(out, encoding="utf-8") as f:
            return f.read()

    def render(self, page, pictures, name):
        """Rows of pixels of the pictures (SVG texts) drawn one below the other with page's style."""
        style = re.search(r"<style>.*?</style>", page, re.S).group(0)
        height = sum(int(re.search(r'height="(\d+)"', p).group(1)) + 24 for p in pictures) + 40
        html = os.path.join(self.dir, f"{name}.html")
        with open(html, "w", encoding="utf-8") as f:
            f.write('<!DOCTYPE html><html lang="en"><head><meta charset="utf-8">' + style
                    + "</head><body>" + "".join(f"<div>{p}</div>" for p in pictures) + "</body></html>")
        png = os.path.join(self.dir, f"{name}.png")
        self.count += 1
        run = subprocess.run(
            [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars", "--no-first-run",
             "--force-device-scale-factor=1", "--force-color-profile=srgb",
             f"--user-data-dir={os.path.join(self.dir, 'profile')}",
             f"--window-size={WIDTH},{height}", f"--screenshot={png}", "file://" + html],
            capture_output=True, timeout=180)
        if run.returncode != 0 or not os.path.exists(png):
            raise AssertionError(f"chromium failed: {run.stderr.decode(errors='replace')[-2000:]}")
        if KEEP:
            os.makedirs(KEEP, exist_ok=True)
            shutil.copy(png, os.path.join(KEEP, f"{name}.png"))
        with open(png, "rb") as f:
            width, height, rows = decode_png(f.read())
        return rows

    def json_retransmissions(self, capture):
        run = subprocess.run([PROGRAM, "/q", "--json", capture], capture_output=True, timeout=300)
        total = 0
        for line in run.stdout.decode(errors="replace").splitlines():
            o = json.loads(line)
            total += o["client_retransmissions"] + o["server_retransmissions"]
        return total


def count(rows, wanted):
    return sum(1 for row in rows for px in row if near(px, wanted))


class DecoderTest(unittest.TestCase):
    """The decoder gives back what was encoded, with every filter type."""

    def test_round_trip(self):
        width, height = 7, 10
        rows = [[((x * 37 + y * 11) & 255, (x * y * 5) & 255, (255 - x * 9 - y) & 255, 255) for x in range(width)]
                for y in range(height)]
        data = encode_png(width, height, rows, [y % 5 for y in range(height)])
        w, h, got = decode_png(data)
        self.assertEqual((w, h), (width, height))
        self.assertEqual(got, [[px[:3] for px in row] for row in rows])
        with self.assertRaises(ValueError):
            decode_png(data[:40])


@unittest.skipIf(CHROMIUM is None, "Chromium is not installed")
@unittest.skipIf(not os.path.isdir(CORPUS), "no capture corpus beside the clone")
class ScreenshotTest(unittest.TestCase):

    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="segscope_pixels_")
        self.pictures = Pictures(self.scratch)

    def tearDown(self):
        shutil.rmtree(self.scratch, ignore_errors=True)

    def capture(self, name):
        path = os.path.join(CORPUS, name)
        if not os.path.exists(path):
            self.skipTest(f"{name} is not in the corpus")
        return path

    def graph_pixels(self, page_text, name):
        """Rows of pixels of the page's graphs section as the page's script draws it."""
        path = os.path.join(self.scratch, f"{name}.html")
        with open(path, "w", encoding="utf-8") as f:
            f.write(page_text)
        browser = Browser(self.scratch)
        try:
            browser.open(path)
            # The figures, not the legend above them (its squares have every colour).
            first = browser.evaluate(RECT_OF.format(selector="#graphs figure"))
            section = browser.evaluate(RECT_OF.format(selector="#graphs"))
            rect = [section[0], first[1], section[2], section[1] + section[3] - first[1]]
            png = browser.screenshot(rect)
        finally:
            browser.close()
        if KEEP:
            os.makedirs(KEEP, exist_ok=True)
            with open(os.path.join(KEEP, f"{name}-graphs.png"), "wb") as f:
                f.write(png)
        return decode_png(png)[2]

    def test_zero_window_probes_are_not_drawn_as_retransmissions(self):
        zwnd = self.capture("tcptrace/zwnd.dmp")
        self.assertEqual(self.pictures.json_retransmissions(zwnd), 0)
        page = self.pictures.page(zwnd)
        retransmission = legend_colour(page, "retransmission")
        probe = legend_colour(page, "zero-window probe")
        self.assertEqual(page.count('<div class="direction"'), 1, "one direction carried data")
        rows = self.pictures.render(page, svgs(page, "timeline"), "zwnd") + self.graph_pixels(page, "zwnd")
        self.assertEqual(count(rows, retransmission), 0, "a retransmission is drawn")
        self.assertGreater(count(rows, probe), 0, "no zero-window probe is drawn")

        # The same check sees the colour where there are retransmissions.
        other = self.capture("packets/tcp_retransmissions.pcapng")
        self.assertGreater(self.pictures.json_retransmissions(other), 0)
        page = self.pictures.page(other)
        rows = self.pictures.render(page, svgs(page, "timeline"), "retransmissions") + \
            self.graph_pixels(page, "retransmissions")
        self.assertGreater(count(rows, legend_colour(page, "retransmission")), 0)

    def test_timeline_bars_are_no_slivers(self):
        page = self.pictures.page(self.capture("ndpi/1kxun.pcap"))
        timeline = svgs(page, "timeline")
        self.assertEqual(len(timeline), 1)
        width = int(re.search(r'width="(\d+)"', timeline[0]).group(1))
        plot = width - 330 - 20  # the labels' column on the left, the margin on the right
        outcomes = [legend_colour(page, name) for name in (
            "handshake failed", "reset", "closed by both sides", "closed by one side",
            "open at the end of the capture")]
        rows = self.pictures.render(page, timeline, "1kxun")
        widest = 0
        for row in rows:
            run = 0
            for px in row:
                run = run + 1 if any(near(px, c) for c in outcomes) else 0
                widest = max(widest, run)
        self.assertGreaterEqual(widest, plot / 5, f"the widest bar is {widest} of {plot} pixels")


@unittest.skipIf(CHROMIUM is None, "Chromium is not installed")
@unittest.skipIf(not os.path.isdir(CORPUS), "no capture corpus beside the clone")
class ChartTest(unittest.TestCase):
    """The graphs of zeek/retransmit-fast009.pcap used as a reader would."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="segscope_charts_")
        capture = os.path.join(CORPUS, "zeek", "retransmit-fast009.pcap")
        if not os.path.exists(capture):
            raise unittest.SkipTest("zeek/retransmit-fast009.pcap is not in the corpus")
        cls.page = os.path.join(cls.scratch, "page.html")
        run = subprocess.run([PROGRAM, "/q", "--html", cls.page, capture], capture_output=True, timeout=300)
        if run.returncode != 0:
            raise AssertionError(run.stderr.decode(errors="replace"))
        cls.browser = Browser(cls.scratch)

    def setUp(self):
        # Each test starts from the page as it opens.
        self.browser.open(self.page)

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def ranges(self):
        """The visible time range of every chart."""
        return self.browser.evaluate("window.SegScopeCharts.map(g => g.xAxisRange())")

    def data_chart(self):
        """The time-sequence chart of the data direction: its index and its plot's page rectangle."""
        # The chart with retransmissions (columns 2 and 3: plain and fast).
        index = self.browser.evaluate(
            "window.SegScopeCharts.findIndex(g => g.getLabels().length > 3 && "
            "[...Array(g.numRows()).keys()].some(r => g.getValue(r, 2) !== null || g.getValue(r, 3) !== null))")
        self.assertGreaterEqual(index, 0)
        area = self.browser.evaluate(f"""(() => {{ const g = window.SegScopeCharts[{index}];
            g.graphDiv.scrollIntoView(); const r = g.graphDiv.getBoundingClientRect(); const a = g.getArea();
            return [r.left + a.x, r.top + a.y, a.w, a.h]; }})()""")
        return index, area

    def test_first_view_is_the_retransmission_episode(self):
        index, _ = self.data_chart()
        lo, hi = self.ranges()[index]
        span = self.browser.evaluate(f"window.SegScopeCharts[{index}].xAxisExtremes()[1]")
        self.assertGreater(span, 60, "the connection lasts a minute (to its reset)")
        # The retransmissions lie between 0.52 and 0.83 s: the first view holds them and little else.
        self.assertLessEqual(lo, 0.52)
        self.assertGreaterEqual(hi, 0.83)
        self.assertLess(hi - lo, 0.1 * span)

    def test_drag_zooms_every_chart_of_the_direction_and_double_click_shows_all(self):
        index, (x, y, w, h) = self.data_chart()
        before = self.ranges()
        self.browser.drag(x + 0.3 * w, y + h / 2, x + 0.6 * w)
        after = self.ranges()
        lo, hi = after[index]
        self.assertLess(hi - lo, 0.5 * (before[index][1] - before[index][0]), "the drag did not zoom")
        # The other charts of the direction follow.
        followers = [r for i, r in enumerate(after) if i != index and r == after[index]]
        self.assertGreaterEqual(len(followers), 2)
        self.browser.mouse("mousePressed", x + w / 2, y + h / 2, buttons=1, button="left", clicks=2)
        self.browser.mouse("mouseReleased", x + w / 2, y + h / 2, button="left", clicks=2)
        self.browser.call("Input.dispatchMouseEvent", {"type": "mouseMoved", "x": x + 1, "y": y + 1}, session=True)
        whole = self.ranges()[index]
        self.assertGreater(whole[1] - whole[0], 60, "a double-click did not show the whole connection")

    def test_hover_names_the_frame(self):
        index, (x, y, w, h) = self.data_chart()
        text = ""
        for i in range(1, 40):
            self.browser.mouse("mouseMoved", x + w * i / 40, y + h / 2)
            text = self.browser.evaluate(f"window.SegScopeCharts[{index}].segscopeInfo.textContent")
            if "frame.number==" in text:
                break
        match = re.search(r"frame (\d+).*frame\.number==(\d+)", text)
        self.assertIsNotNone(match, text)
        self.assertEqual(match.group(1), match.group(2))
        self.assertGreater(int(match.group(1)), 0)


if __name__ == "__main__":
    result = unittest.main(exit=False, verbosity=2).result
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(77 if result.skipped else 0)
