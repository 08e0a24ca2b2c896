// The interactive graphs of the HTML page, drawn with dygraphs (embedded in the page before this
// script). The program writes each direction's points as JSON in <script type="application/json"
// class="graph-data"> elements; this script turns them into four charts per direction (time and
// sequence, round-trip time, throughput, bytes in flight) that zoom together: drag to zoom,
// shift-drag to pan, double-click to see the whole connection. Hovering a point shows its frame
// number, time, value and kind, so the segment can be found in Wireshark with frame.number==N.
(function () {
  "use strict";
  var KINDS = ["data segment", "retransmission", "fast retransmission", "spurious retransmission",
               "zero-window probe", "acknowledged", "acknowledged + receive window", "SACK block",
               "gap (bytes not captured before it)", "zero window", "reset segment"];
  // Kinds drawn as a bar from the segment's first byte (y0) up to its last (y).
  var BAR = [true, true, true, true, true, false, false, true, false, false, false];
  var STEP = [false, false, false, false, false, true, true, false, false, false, false];
  var charts = [];
  window.SegScopeCharts = charts;
  var COLOURS = [];

  // At most Digits significant digits, without trailing zeros.
  function short(v, digits) { return String(parseFloat(v.toPrecision(digits))); }
  function bytes(v) {
    var a = Math.abs(v);
    if (a >= 1e9) return short(v / 1e9, 4) + " GB";
    if (a >= 1e6) return short(v / 1e6, 4) + " MB";
    if (a >= 1e4) return short(v / 1e3, 4) + " kB";
    return String(Math.round(v)) + " B";
  }
  function seconds(v) {
    var a = Math.abs(v);
    if (a === 0) return "0 s";
    if (a < 1e-3) return short(v * 1e6, 4) + " \u00b5s";
    if (a < 1) return short(v * 1e3, 4) + " ms";
    return short(v, 7) + " s";
  }
  function rate(v) {
    var a = Math.abs(v);
    if (a >= 1e9) return short(v / 1e9, 4) + " Gbit/s";
    if (a >= 1e6) return short(v / 1e6, 4) + " Mbit/s";
    if (a >= 1e3) return short(v / 1e3, 4) + " kbit/s";
    return String(Math.round(v)) + " bit/s";
  }
  // A point: [time, value, frame] or, for the time-sequence graph, [time, kind, value, from,
  // frame]; then the file's number when the run read several, and the last frame when the point
  // stands for several segments.
  function frameText(frame, file, last, files) {
    var text = last > frame ? "frames " + frame + "\u2013" + last : "frame " + frame;
    return files > 1 && file > 0 ? text + " of file " + file : text;
  }

  // A bar per point from its first byte to its last, at least 3 pixels high.
  function barPlotter(starts) {
    return function (e) {
      var ctx = e.drawingContext, g = e.dygraph;
      ctx.strokeStyle = e.color;
      ctx.lineWidth = e.strokeWidth > 1.5 ? 2.2 : 1.3;
      ctx.beginPath();
      for (var i = 0; i < e.points.length; ++i) {
        var p = e.points[i];
        if (p.yval === null || isNaN(p.canvasy)) continue;
        var y0 = g.toDomYCoord(starts[p.idx]);
        if (!(y0 - p.canvasy >= 3)) y0 = p.canvasy + 3;
        ctx.moveTo(p.canvasx, y0);
        ctx.lineTo(p.canvasx, p.canvasy);
      }
      ctx.stroke();
    };
  }
  // Marks drawn as shapes: a ring for a gap, a triangle for a zero window, a cross for a reset.
  function markPlotter(shape) {
    return function (e) {
      var ctx = e.drawingContext;
      ctx.strokeStyle = e.color;
      ctx.fillStyle = e.color;
      ctx.lineWidth = 2;
      for (var i = 0; i < e.points.length; ++i) {
        var p = e.points[i];
        if (p.yval === null || isNaN(p.canvasy)) continue;
        var x = p.canvasx, y = p.canvasy;
        ctx.beginPath();
        if (shape === "ring") {
          ctx.arc(x, y, 4, 0, 2 * Math.PI);
          ctx.stroke();
        } else if (shape === "triangle") {
          ctx.moveTo(x, y - 7); ctx.lineTo(x + 5, y + 1); ctx.lineTo(x - 5, y + 1); ctx.closePath();
          ctx.fill();
        } else {
          ctx.moveTo(x - 5, y - 5); ctx.lineTo(x + 5, y + 5);
          ctx.moveTo(x - 5, y + 5); ctx.lineTo(x + 5, y - 5);
          ctx.stroke();
        }
      }
    };
  }

  function makeChart(holder, info, rows, options) {
    var div = document.createElement("div");
    div.className = "chart";
    holder.appendChild(div);
    var g = new Dygraph(div, rows, options);
    g.segscopeInfo = info;
    charts.push(g);
    return g;
  }

  // Charts of one direction zoom and pan together.
  function linkCharts(group) {
    var busy = false;
    group.forEach(function (g) {
      g.updateOptions({
        drawCallback: function (me, initial) {
          if (busy || initial) return;
          busy = true;
          var range = me.xAxisRange();
          group.forEach(function (other) {
            if (other !== me) other.updateOptions({ dateWindow: range });
          });
          busy = false;
        }
      }, true);
    });
  }

  function common(info, label, format, zoom, full) {
    var o = {
      width: 900, height: 260, legend: "never", xlabel: "time since the connection's first segment",
      ylabel: label, labelsKMB: false, digitsAfterDecimal: 6,
      axes: {
        x: { valueFormatter: seconds, axisLabelFormatter: function (v) { return seconds(v); } },
        y: { valueFormatter: format, axisLabelFormatter: function (v) { return format(v); }, axisLabelWidth: 70 }
      },
      highlightCircleSize: 4,
      // Room around the data, so that a point at the first or last instant is not drawn on the
      // frame of the graph.
      xRangePad: 8, yRangePad: 8
    };
    if (zoom) o.dateWindow = zoom;
    return o;
  }

  function showHover(info, text) { info.textContent = text; }

  function draw(data, holder) {
    var info = document.createElement("p");
    info.className = "hover";
    info.textContent = "Hover a point for its frame number; drag to zoom, shift-drag to pan, double-click to see the whole connection.";
    var full = [0, Math.max(data.span, 1e-6)];
    var zoom = data.zoom || null;
    var group = [];

    // Time and sequence: one row per point, a column per kind.
    var pts = data.pts, rows = [], starts = [], frames = [], files = [], lasts = [], kinds = [];
    for (var i = 0; i < pts.length; ++i) {
      var p = pts[i], row = [p[0]];
      for (var k = 0; k < KINDS.length; ++k) row.push(k === p[1] ? p[2] : null);
      rows.push(row);
      starts.push(p[3]);
      frames.push(p[4]);
      files.push(p.length > 5 ? p[5] : 0);
      lasts.push(p.length > 6 ? p[6] : 0);
      kinds.push(p[1]);
    }
    // Empty rows at the connection's first and last times: the whole connection is what a
    // double-click shows, not just this direction's points.
    var edge = function (t) {
      var r = [t];
      for (var k = 0; k < KINDS.length; ++k) r.push(null);
      return r;
    };
    if (rows.length > 0) {
      rows.unshift(edge(0)); starts.unshift(0); frames.unshift(0); files.unshift(0); lasts.unshift(0); kinds.unshift(0);
      pts = [[0, 0, 0, 0, 0]].concat(pts);
      rows.push(edge(full[1])); starts.push(0); frames.push(0); files.push(0); lasts.push(0); kinds.push(0);
      pts.push([full[1], 0, 0, 0, 0]);
    }
    var series = {};
    for (var k2 = 0; k2 < KINDS.length; ++k2) {
      var s = { color: COLOURS[k2], strokeWidth: 0, drawPoints: false };
      if (BAR[k2]) s.plotter = barPlotter(starts);
      else if (STEP[k2]) { s.strokeWidth = k2 === 5 ? 1.6 : 1.2; s.stepPlot = true; s.connectSeparatedPoints = true; }
      else s.plotter = markPlotter(k2 === 8 ? "ring" : k2 === 9 ? "triangle" : "cross");
      if (k2 >= 1 && k2 <= 4) s.strokeWidth = 2;
      series[KINDS[k2]] = s;
    }
    if (rows.length > 0) {
      var o = common(info, "sequence (bytes)", bytes, zoom, full);
      o.labels = ["time"].concat(KINDS);
      if (data.yr) o.valueRange = data.yr;
      o.series = series;
      o.highlightCallback = function (e, x, points, row) {
        var k = kinds[row], v = pts[row];
        if (frames[row] === 0) return;
        var what = KINDS[k] + " at " + seconds(x) + ", " + frameText(frames[row], files[row], lasts[row], data.files);
        if (BAR[k]) what += ", bytes " + v[3] + "\u2013" + v[2] + " (" + (v[2] - v[3]) + " B)";
        else what += ", " + (k === 6 ? "window edge " : "sequence ") + v[2];
        showHover(info, what + " \u2014 frame.number==" + frames[row]);
      };
      group.push(makeChart(holder, info, rows, o));
    }

    var small = function (list, label, format, name, colour, kindText) {
      if (!list || list.length === 0) return;
      var r = [[0, null]], f = [0], fi = [0], fl = [0];
      for (var j = 0; j < list.length; ++j) {
        r.push([list[j][0], list[j][1]]);
        f.push(list[j].length > 2 ? list[j][2] : 0);
        fi.push(list[j].length > 3 ? list[j][3] : 0);
        fl.push(list[j].length > 4 ? list[j][4] : 0);
      }
      r.push([full[1], null]); f.push(0); fi.push(0); fl.push(0);
      var o2 = common(info, label, format, zoom, full);
      o2.height = 150;
      o2.labels = ["time", name];
      o2.colors = [colour];
      o2.drawPoints = kindText !== null;
      o2.pointSize = 1.5;
      o2.strokeWidth = kindText !== null ? 0 : 1.4;
      o2.stepPlot = kindText === null;
      o2.highlightCallback = function (e, x, points, row) {
        if (r[row][1] === null) return;
        var text = name + " " + format(r[row][1]) + " at " + seconds(x);
        if (f[row] > 0) text += ", " + kindText + " " + frameText(f[row], fi[row], fl[row], data.files) + " \u2014 frame.number==" + f[row];
        showHover(info, text);
      };
      group.push(makeChart(holder, info, r, o2));
    };
    small(data.rtt, "round-trip time", seconds, "round-trip time", COLOURS[5], "acknowledged by");
    small(data.tput, "throughput", rate, "data sent", COLOURS[0], null);
    small(data.fly, "bytes in flight", bytes, "bytes in flight", COLOURS[0], "after");
    holder.appendChild(info);
    if (group.length > 1) linkCharts(group);
  }

  function start() {
    var style = document.getElementById("graph-colours");
    if (style) COLOURS = JSON.parse(style.textContent);
    var blocks = document.querySelectorAll("script.graph-data");
    for (var i = 0; i < blocks.length; ++i) {
      var holder = document.getElementById(blocks[i].getAttribute("data-for"));
      if (!holder) continue;
      var data;
      try { data = JSON.parse(blocks[i].textContent); } catch (err) { continue; }
      draw(data, holder);
    }
    window.SegScopeReady = true;
  }
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
