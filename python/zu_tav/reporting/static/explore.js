(function () {
  "use strict";
  // Every text from the data enters the page through textContent or setAttribute, never as markup.
  var root = document.currentScript && document.currentScript.closest(".zu-explore");
  if (!root) { return; }
  var data = JSON.parse(root.querySelector("script.zx-data").textContent);
  var NS = "http://www.w3.org/2000/svg";
  var COLOR = data.colors;  // the palette of the pictures, from the data
  // The compared groups: two (a against b) or several side by side, each in its colour; a unit's
  // group g + 1 is the g-th group's, 0 none of them.
  var GROUPS = data.groups;
  var GROUP_NAMES = GROUPS ? (GROUPS.names || [GROUPS.a, GROUPS.b]) : [];
  var GROUP_COLOR = [COLOR.none].concat(GROUPS && GROUPS.colors ? GROUPS.colors : [COLOR.a, COLOR.b]);
  var GROUP_MEANS = GROUPS ? (GROUPS.means || [GROUPS.meanA, GROUPS.meanB]) : [];
  var W = 460, H = 400, PAD = 34, MAX_WIDTH = 8, NODE_R = 5;
  // Room left of and below the plane for the tick values and the axes' names.
  // (and a little above and right of it, for the halves of the outermost tick values).
  var MARGIN_LEFT = 52, MARGIN_BOTTOM = 40, MARGIN_TOP = 8, MARGIN_RIGHT = 16;
  var VIEW_BOX = -MARGIN_LEFT + " " + -MARGIN_TOP + " " + (W + MARGIN_LEFT + MARGIN_RIGHT) + " " +
    (H + MARGIN_TOP + MARGIN_BOTTOM);
  var K = data.nAxes, units = data.units, nShown = units.labels.length, nConn = data.connections.length;
  var state = { pair: 0, view: 0, unit: -1, connection: -1, hover: -1 };
  var paths = units.paths;  // with segments: each point's unit and its points in segment order

  function svg(tag, attrs, parent) {
    var node = document.createElementNS(NS, tag);
    for (var key in attrs) { node.setAttribute(key, String(attrs[key])); }
    if (parent) { parent.appendChild(node); }
    return node;
  }
  function el(tag, className, text, parent) {
    var node = document.createElement(tag);
    if (className) { node.className = className; }
    if (text !== undefined && text !== null) { node.textContent = String(text); }
    if (parent) { parent.appendChild(node); }
    return node;
  }
  function clear(node) { while (node.firstChild) { node.removeChild(node.firstChild); } }
  function fmt(v) {
    if (v === null || v === undefined) { return "\u2014"; }
    if (v === 0) { return "0"; }
    var size = Math.abs(v);
    if (size >= 1e5 || size < 1e-3) { return v.toExponential(2); }
    return String(Number(v.toPrecision(3)));
  }
  function fmtP(v) {  // p and q values as the report writes them (its rule, from the data)
    var rule = data.pFormat;
    if (v === null || v === undefined) { return "\u2014"; }
    if (v < rule.smallest) { return "< " + String(rule.smallest); }
    var rounded = Number(v.toPrecision(rule.digits));
    return rounded.toFixed(Math.max(0, rule.digits - 1 - Math.floor(Math.log10(rounded))));
  }
  function r1(v) { return Math.round(v * 10) / 10; }

  // The plane: axis i across, axis j up (j null: a model of one axis, drawn along a line).
  function coordinate(values, row, axis) { return axis === null ? 0 : values[row * K + axis]; }
  function scale(xs, ys, pad) {
    var x0 = Math.min.apply(null, xs), x1 = Math.max.apply(null, xs);
    var y0 = Math.min.apply(null, ys), y1 = Math.max.apply(null, ys);
    var dx = (x1 - x0) || 1, dy = (y1 - y0) || 1;
    var s = Math.min((W - 2 * pad) / dx, (H - 2 * pad) / dy);
    var ox = (W - s * (x0 + x1)) / 2, oy = (H + s * (y0 + y1)) / 2;
    return { x: function (v) { return ox + s * v; }, y: function (v) { return oy - s * v; },
             // the values at the plane's edges: [left, right] across, [bottom, top] up
             across: [-ox / s, (W - ox) / s], up: [(oy - H) / s, oy / s] };
  }
  // Round values every 1, 2 or 5 times a power of ten, about `count` of them over [lo, hi],
  // each written with as many decimals as the step needs.
  function ticks(lo, hi, count) {
    var raw = (hi - lo) / count;
    if (!(raw > 0) || !isFinite(raw)) { return []; }
    var power = Math.pow(10, Math.floor(Math.log10(raw))), ratio = raw / power;
    var step = (ratio < 1.5 ? 1 : ratio < 3.5 ? 2 : ratio < 7.5 ? 5 : 10) * power;
    var decimals = Math.max(0, -Math.floor(Math.log10(step) + 1e-9));
    var out = [];
    for (var k = Math.ceil(lo / step - 1e-9); k * step <= hi + step * 1e-9; k++) {
      var text = (k * step).toFixed(decimals);
      out.push({ value: k * step, text: Number(text) === 0 ? (0).toFixed(decimals) : text });
    }
    return out;
  }
  // Dashed lines through zero, tick values on the left and bottom margins, and the axes' names
  // (with their shares of the variance) beside them.
  function drawAxes(target, sc, i, j) {
    var x0 = sc.x(0), y0 = sc.y(0);
    svg("rect", { "class": "zx-frame", x: 0, y: 0, width: W, height: H, fill: "none" }, target);
    if (x0 > 0 && x0 < W) { svg("line", { "class": "zx-axis", x1: r1(x0), y1: 0, x2: r1(x0), y2: H }, target); }
    if (y0 > 0 && y0 < H) { svg("line", { "class": "zx-axis", x1: 0, y1: r1(y0), x2: W, y2: r1(y0) }, target); }
    var marks = svg("g", { "class": "zx-ticks zx-ticks-x", "data-axis": i }, target);
    ticks(sc.across[0], sc.across[1], 5).forEach(function (tick) {
      var x = r1(sc.x(tick.value));
      svg("line", { "class": "zx-tick", x1: x, y1: H, x2: x, y2: H + 4 }, marks);
      svg("text", { "class": "zx-tick-label", x: x, y: H + 16, "text-anchor": "middle",
                    "data-value": tick.value }, marks).textContent = tick.text;
    });
    svg("text", { "class": "zx-axis-label", x: W / 2, y: H + MARGIN_BOTTOM - 6, "text-anchor": "middle" },
        target).textContent = data.axisTitles[i];
    if (j !== null) {
      marks = svg("g", { "class": "zx-ticks zx-ticks-y", "data-axis": j }, target);
      ticks(sc.up[0], sc.up[1], 5).forEach(function (tick) {
        var y = r1(sc.y(tick.value));
        svg("line", { "class": "zx-tick", x1: -4, y1: y, x2: 0, y2: y }, marks);
        svg("text", { "class": "zx-tick-label", x: -6, y: y, "text-anchor": "end", "dominant-baseline": "middle",
                      "data-value": tick.value }, marks).textContent = tick.text;
      });
      svg("text", { "class": "zx-axis-label", x: -H / 2, y: 14 - MARGIN_LEFT, "text-anchor": "middle",
                    transform: "rotate(-90)" }, target).textContent = data.axisTitles[j];
    }
  }

  // Static frame: controls, notes, two pictures, two boxes of details, a tooltip.
  var app = root.querySelector(".zx-app");
  var controls = el("div", "zx-controls", null, app);
  var axesLabel = el("label", null, "Axes ", controls);
  var axesSelect = el("select", "zx-axes", null, axesLabel);
  data.pairs.forEach(function (pair, index) {
    var option = el("option", null, data.axes[pair[0]] + (pair[1] === null ? "" : " \u00d7 " + data.axes[pair[1]]), axesSelect);
    option.value = String(index);
  });
  var viewLabel = el("label", null, "Network ", controls);
  var viewSelect = el("select", "zx-view", null, viewLabel);
  data.views.forEach(function (view, index) {
    el("option", null, view.label, viewSelect).value = String(index);
  });
  var clearButton = el("button", "zx-clear", "Clear selection", controls);
  clearButton.type = "button";
  if (data.sampleNote) { el("p", "zx-note zx-sample", data.sampleNote, app); }
  var panels = el("div", "zx-panels", null, app);
  var pointsFigure = el("figure", null, null, panels);
  var pointsSvg = svg("svg", { "class": "zx-points", viewBox: VIEW_BOX, role: "img",
                               "aria-label": "The units' points" }, pointsFigure);
  var pointsCaption = el("figcaption", null, paths ?
    "Unit-segments: hover a point to see the unit and its path through the segments, in their order (a ring marks the first); click it to draw its network." :
    "Units: hover a point to see the unit; click it to draw its network.", pointsFigure);
  var networkFigure = el("figure", null, null, panels);
  var networkSvg = svg("svg", { "class": "zx-network", viewBox: VIEW_BOX, role: "img",
                                "aria-label": "The network" }, networkFigure);
  var networkCaption = el("figcaption", null, null, networkFigure);
  var boxes = el("div", "zx-boxes", null, app);
  var unitBox = el("div", "zx-box zx-unit", null, boxes);
  var connectionBox = el("div", "zx-box zx-connection", null, boxes);
  var tooltip = el("div", "zx-tooltip", null, app);
  tooltip.hidden = true;
  if (GROUPS) {
    var legend = el("span", "zx-legend", null, pointsCaption);
    GROUP_NAMES.forEach(function (name, g) {
      var swatch = el("span", "zx-swatch", null, legend);
      swatch.style.background = GROUP_COLOR[g + 1];
      swatch.setAttribute("data-group", g);
      legend.appendChild(document.createTextNode(GROUPS.by + " = " + name +
        (g === GROUP_NAMES.length - 1 ? " (squares: the groups' means)" : "")));
    });
  }

  function metaValue(c, i) { return units.meta.levels[c][units.meta.codes[c][i]]; }
  function positionText(i) {
    var parts = [];
    for (var axis = 0; axis < K; axis++) { parts.push(data.axisNames[axis] + " = " + fmt(units.points[i * K + axis])); }
    return parts;
  }

  var pointsScale = null, pathLayer = null;
  // The hovered unit's path: a line through its unit-segments' points in the segments' order.
  function drawPath() {
    if (!pathLayer) { return; }
    clear(pathLayer);
    if (!paths || state.hover < 0) { return; }
    var members = paths.members[paths.of[state.hover]], sc = pointsScale.sc;
    var vertices = members.map(function (n) { return r1(sc.x(pointsScale.xs[n])) + "," + r1(sc.y(pointsScale.ys[n])); });
    var line = svg("polyline", { "class": "zx-path", points: vertices.join(" "), fill: "none",
                                 "data-segments": members.length }, pathLayer);
    svg("title", {}, line).textContent = units.labels[state.hover];
    if (members.length) {  // the first segment's end of the path, marked
      var first = vertices[0].split(",");
      svg("circle", { "class": "zx-path-start", cx: first[0], cy: first[1], r: 6, fill: "none" }, pathLayer);
    }
  }
  function pathText(i) {
    var members = paths.members[paths.of[i]];
    return "Path through " + members.length + " segment" + (members.length === 1 ? "" : "s") + ": " +
      members.map(function (n) { return paths.segments[n]; }).join(" \u2192 ");
  }

  function drawPoints() {
    clear(pointsSvg);
    var pair = data.pairs[state.pair], i = pair[0], j = pair[1];
    var xs = [], ys = [], n;
    for (n = 0; n < nShown; n++) { xs.push(coordinate(units.points, n, i)); ys.push(coordinate(units.points, n, j)); }
    var means = GROUP_MEANS;
    means.forEach(function (m) { xs.push(m[i]); ys.push(j === null ? 0 : m[j]); });
    var sc = scale(xs, ys, PAD);
    drawAxes(pointsSvg, sc, i, j);
    pointsScale = { sc: sc, xs: xs, ys: ys };
    pathLayer = svg("g", { "class": "zx-paths" }, pointsSvg);  // under the dots: they stay hoverable
    drawPath();
    var dots = svg("g", { "class": "zx-dots" }, pointsSvg);
    for (n = 0; n < nShown; n++) {
      svg("circle", { "class": "zx-dot" + (n === state.unit ? " zx-selected" : ""), "data-unit": n,
                      cx: r1(sc.x(xs[n])), cy: r1(sc.y(ys[n])), r: n === state.unit ? 5 : 3.5,
                      fill: GROUP_COLOR[units.groups[n]] }, dots);
    }
    means.forEach(function (m, g) {
      var x = sc.x(m[i]), y = sc.y(j === null ? 0 : m[j]);
      svg("rect", { "class": "zx-mean", x: r1(x - 6), y: r1(y - 6), width: 12, height: 12,
                    fill: GROUP_COLOR[g + 1], "data-group": g }, pointsSvg);
    });
    if (state.unit >= 0) { dots.appendChild(dots.childNodes[state.unit]); }  // the chosen unit on top
  }

  // An edge's path in pixels: a straight line, a bowed arrow for a directed connection
  // (the two directions bow to opposite sides), or a small loop for a code to itself.
  function edgeShape(k, sc, width) {
    var pair = data.pairs[state.pair];
    var f = data.from[k], t = data.to[k];
    var x1 = sc.x(coordinate(data.nodes, f, pair[0])), y1 = sc.y(coordinate(data.nodes, f, pair[1]));
    var x2 = sc.x(coordinate(data.nodes, t, pair[0])), y2 = sc.y(coordinate(data.nodes, t, pair[1]));
    if (f === t) {
      var d = 11 + width;
      return { d: "M" + r1(x1) + "," + r1(y1) + " C" + r1(x1 - d) + "," + r1(y1 - 2.2 * d) + " " +
                  r1(x1 + d) + "," + r1(y1 - 2.2 * d) + " " + r1(x1) + "," + r1(y1), head: null };
    }
    if (!data.ordered) { return { d: "M" + r1(x1) + "," + r1(y1) + " L" + r1(x2) + "," + r1(y2), head: null }; }
    var cx = (x1 + x2) / 2 - (y2 - y1) * 0.15, cy = (y1 + y2) / 2 + (x2 - x1) * 0.15;
    var ex = x2 - cx, ey = y2 - cy, length = Math.sqrt(ex * ex + ey * ey) || 1;
    var ux = ex / length, uy = ey / length, size = 5 + width;
    var tipX = x2 - ux * (NODE_R + 2), tipY = y2 - uy * (NODE_R + 2);
    var baseX = tipX - ux * size, baseY = tipY - uy * size;
    var head = [tipX, tipY, baseX - uy * size / 2, baseY + ux * size / 2, baseX + uy * size / 2, baseY - ux * size / 2]
      .map(r1);
    return { d: "M" + r1(x1) + "," + r1(y1) + " Q" + r1(cx) + "," + r1(cy) + " " + r1(baseX) + "," + r1(baseY),
             head: head[0] + "," + head[1] + " " + head[2] + "," + head[3] + " " + head[4] + "," + head[5] };
  }
  function drawEdge(parent, k, sc, width, color, opacity, interactive) {
    var shape = edgeShape(k, sc, width);
    var group = svg("g", interactive ? { "class": "zx-edge", "data-connection": k, tabindex: 0, role: "button",
                                         "aria-label": data.connections[k] } : { "class": "zx-overlay" }, parent);
    if (interactive) {
      svg("title", {}, group).textContent = data.connections[k];
      if (k === state.connection) {
        svg("path", { "class": "zx-halo", d: shape.d, "stroke-width": width + 6 }, group);
      }
    }
    svg("path", { "class": "zx-line", d: shape.d, fill: "none", stroke: color, "stroke-opacity": opacity,
                  "stroke-width": r1(Math.max(width, 0.1) * 10) / 10, "stroke-linecap": "round" }, group);
    if (shape.head) { svg("polygon", { points: shape.head, fill: color, "fill-opacity": opacity }, group); }
    if (interactive) {  // a wider, invisible stroke on top takes the clicks of a thin edge
      svg("path", { "class": "zx-hit", d: shape.d, "stroke-width": Math.max(12, width + 6) }, group);
    }
  }
  function largest(values) {
    var m = 0;
    for (var k = 0; k < values.length; k++) { if (values[k] !== null && Math.abs(values[k]) > m) { m = Math.abs(values[k]); } }
    return m;
  }

  // The codes' labels, each put where it covers no label placed before it and no node: beside
  // its node (right, left, above or below), else twice as far with a line back to the node;
  // where nothing is free, to the upper right.
  var LABEL_PLACES = [[7, -7, "start"], [7, 15, "start"], [-7, -7, "end"], [-7, 15, "end"],
                      [0, -11, "middle"], [0, 21, "middle"]];
  function boxOf(text) {  // an element not drawn (a hidden page) has no box: nothing to avoid
    try { return text.getBBox(); } catch (error) { return { x: 0, y: 0, width: 0, height: 0 }; }
  }
  function overlaps(a, b) {
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
  }
  function placeLabels(target, px, py) {
    var placed = [], nodes = [];
    for (var c = 0; c < px.length; c++) {
      nodes.push({ x: px[c] - NODE_R, y: py[c] - NODE_R, width: 2 * NODE_R, height: 2 * NODE_R });
    }
    for (c = 0; c < px.length; c++) {
      var text = svg("text", { "class": "zx-code" }, target);
      text.textContent = data.codes[c];
      var chosen = null;
      for (var far = 1; far <= 2 && !chosen; far++) {
        for (var p = 0; p < LABEL_PLACES.length && !chosen; p++) {
          var place = LABEL_PLACES[p], dx = place[0] * (far === 1 ? 1 : 2.4), dy = place[1] * (far === 1 ? 1 : 1.8);
          text.setAttribute("x", r1(px[c] + dx));
          text.setAttribute("y", r1(py[c] + dy));
          text.setAttribute("text-anchor", place[2]);
          var box = boxOf(text);
          var free = box.x >= 0 && box.y >= 0 && box.x + box.width <= W && box.y + box.height <= H;
          for (var q = 0; free && q < placed.length; q++) { free = !overlaps(box, placed[q]); }
          for (q = 0; free && q < nodes.length; q++) { free = !overlaps(box, nodes[q]); }
          if (free) { chosen = { box: box, far: far }; }
        }
      }
      if (!chosen) {  // crowded everywhere: the usual place
        text.setAttribute("x", r1(px[c] + 7)); text.setAttribute("y", r1(py[c] - 7));
        text.setAttribute("text-anchor", "start");
        chosen = { box: boxOf(text), far: 1 };
      } else if (chosen.far > 1) {
        // From the node's rim to the nearest point of the label's box.
        var b = chosen.box, lx = Math.max(b.x, Math.min(px[c], b.x + b.width));
        var ly = Math.max(b.y, Math.min(py[c], b.y + b.height));
        var length = Math.max(Math.sqrt((lx - px[c]) * (lx - px[c]) + (ly - py[c]) * (ly - py[c])), 1e-9);
        var sx = px[c] + (lx - px[c]) * NODE_R / length, sy = py[c] + (ly - py[c]) * NODE_R / length;
        target.insertBefore(svg("line", { "class": "zx-leader", x1: r1(sx), y1: r1(sy), x2: r1(lx), y2: r1(ly) }), text);
      }
      placed.push(chosen.box);
    }
  }

  function drawNetwork() {
    clear(networkSvg);
    var pair = data.pairs[state.pair], i = pair[0], j = pair[1];
    var xs = [], ys = [], c;
    for (c = 0; c < data.codes.length; c++) { xs.push(coordinate(data.nodes, c, i)); ys.push(coordinate(data.nodes, c, j)); }
    var sc = scale(xs, ys, PAD + 12);
    drawAxes(networkSvg, sc, i, j);
    var view = data.views[state.view], values = view.values, top = largest(values);
    var order = [];
    for (var k = 0; k < nConn; k++) { if (values[k]) { order.push(k); } }
    order.sort(function (p, q) { return Math.abs(values[p]) - Math.abs(values[q]); });
    var edges = svg("g", { "class": "zx-edges" }, networkSvg);
    order.forEach(function (k) {
      var v = values[k], share = Math.abs(v) / top;
      var color = view.kind === "difference" ? (v > 0 ? COLOR.a : COLOR.b) : view.color || COLOR[view.kind];
      drawEdge(edges, k, sc, MAX_WIDTH * share, color, 0.3 + 0.7 * share, true);
    });
    if (state.unit >= 0) {
      var row = units.weights.slice(state.unit * nConn, (state.unit + 1) * nConn), unitTop = largest(row);
      var overlay = svg("g", { "class": "zx-unit-network" }, networkSvg);
      for (k = 0; k < nConn; k++) {
        if (row[k]) { drawEdge(overlay, k, sc, 5 * Math.abs(row[k]) / unitTop, COLOR.unit, 0.8, false); }
      }
    }
    var px = [], py = [];
    for (c = 0; c < data.codes.length; c++) {
      px.push(sc.x(xs[c])); py.push(sc.y(ys[c]));
      svg("circle", { "class": "zx-node", cx: r1(px[c]), cy: r1(py[c]), r: NODE_R }, networkSvg);
    }
    placeLabels(networkSvg, px, py);
    clear(networkCaption);
    networkCaption.appendChild(document.createTextNode(
      view.label + ": width grows with the " + (view.kind === "difference" ? "size of the difference" : "mean line weight") +
      "; click a connection for its test and its lines of talk."));
    if (state.unit >= 0) {
      networkCaption.appendChild(document.createTextNode(" In black: the network of " + units.labels[state.unit] + "."));
    }
  }

  function showUnit() {
    clear(unitBox);
    if (state.unit < 0) { return; }
    var i = state.unit;
    el("h3", null, "Unit " + units.labels[i], unitBox);
    var table = el("table", null, null, unitBox);
    units.meta.columns.forEach(function (column, c) {
      var tr = el("tr", null, null, table);
      el("th", null, column, tr);
      el("td", null, metaValue(c, i), tr);
    });
    el("div", null, "Position: " + positionText(i).join(", "), unitBox);
    el("div", "zx-note", "Its network is drawn in black over the chosen network.", unitBox);
  }

  function testHeader(column) {
    var g = data.groups, a = g ? g.a : "a", b = g ? g.b : "b";
    return ({ n_a: "units in " + a, n_b: "units in " + b, mean_a: "mean in " + a, mean_b: "mean in " + b,
              difference: "difference", ci_lower: "interval, lower", ci_upper: "interval, upper",
              cohens_d: "Cohen's d", p_value: "p", q_value: "q (adjusted)" })[column] || column;
  }

  function showConnection() {
    clear(connectionBox);
    var k = state.connection;
    if (k < 0) { return; }
    var label = data.connections[k];
    el("h3", null, "Connection " + label, connectionBox);
    var means = el("table", "zx-means", null, connectionBox);
    data.views.forEach(function (view) {
      var tr = el("tr", null, null, means);
      el("th", null, view.label, tr);
      el("td", null, fmt(view.values[k]), tr);
    });
    var row = data.tests && data.tests.rows[label];
    if (row) {
      el("div", null, "Tested difference:", connectionBox);
      var tests = el("table", "zx-test", null, connectionBox);
      data.tests.columns.forEach(function (column, c) {
        var tr = el("tr", null, null, tests);
        el("th", null, testHeader(column), tr);
        el("td", null, /^[pq]_value$/.test(column) ? fmtP(row[c]) : fmt(row[c]), tr);
      });
    } else if (data.tests) {
      el("div", "zx-note", "This connection was not tested.", connectionBox);
    }
    var found = data.excerpts[label] || [];
    if (data.excerptNote) { el("p", "zx-note", data.excerptNote, connectionBox); return; }
    if (!found.length) { el("p", "zx-note", "No lines of talk are shown for this connection.", connectionBox); return; }
    el("div", null, "Lines of talk behind it (the focal line in bold, with its window lines):", connectionBox);
    var list = el("ol", "zx-excerpts", null, connectionBox);
    found.forEach(function (excerpt) {
      var item = el("li", "zx-excerpt", null, list);
      var head = [excerpt.unit === null ? "" : "Unit " + excerpt.unit];
      if (excerpt.conversation !== null) { head.push("conversation " + excerpt.conversation); }
      if (excerpt.group && GROUPS) { head.push(GROUPS.by + " = " + GROUP_NAMES[excerpt.group - 1]); }
      if (excerpt.value !== null) { head.push("value " + fmt(excerpt.value)); }
      var title = el("div", null, head.join(" \u00b7 "), item);
      if (excerpt.group) { title.style.borderLeft = "3px solid " + GROUP_COLOR[excerpt.group]; title.style.paddingLeft = "0.3em"; }
      excerpt.lines.forEach(function (line) {
        var text = (line[0] === null ? "" : "line " + line[0] + ": ") + (line[1] === null ? "" : line[1]);
        el("div", "zx-line-text" + (line[2] ? " zx-focal" : ""), text, item);
      });
    });
  }

  function redraw() { drawPoints(); drawNetwork(); }
  axesSelect.addEventListener("change", function () { state.pair = Number(axesSelect.value); redraw(); });
  viewSelect.addEventListener("change", function () { state.view = Number(viewSelect.value); drawNetwork(); });
  clearButton.addEventListener("click", function () {
    state.unit = -1; state.connection = -1; redraw(); showUnit(); showConnection();
  });

  function dotOf(target) {
    return target && target.classList && target.classList.contains("zx-dot") ? Number(target.getAttribute("data-unit")) : -1;
  }
  function placeTooltip(event) {
    var box = app.getBoundingClientRect();
    var x = event.clientX - box.left + 14, y = event.clientY - box.top + 14;
    if (x + 260 > box.width) { x = Math.max(0, x - 290); }
    tooltip.style.left = x + "px";
    tooltip.style.top = y + "px";
  }
  pointsSvg.addEventListener("mouseover", function (event) {
    var i = dotOf(event.target);
    if (i < 0) { return; }
    clear(tooltip);
    el("strong", "zx-tip-unit", units.labels[i], tooltip);
    units.meta.columns.forEach(function (column, c) { el("div", null, column + ": " + metaValue(c, i), tooltip); });
    el("div", "zx-tip-position", positionText(i).join(", "), tooltip);
    if (paths) { el("div", "zx-tip-path", pathText(i), tooltip); }
    tooltip.hidden = false;
    state.hover = i;
    drawPath();
    placeTooltip(event);
  });
  pointsSvg.addEventListener("mousemove", function (event) { if (!tooltip.hidden) { placeTooltip(event); } });
  pointsSvg.addEventListener("mouseout", function (event) {
    if (dotOf(event.target) >= 0) { tooltip.hidden = true; state.hover = -1; drawPath(); }
  });
  pointsSvg.addEventListener("click", function (event) {
    var i = dotOf(event.target);
    if (i < 0) { return; }
    state.unit = state.unit === i ? -1 : i;
    redraw();
    showUnit();
  });
  function chooseEdge(event) {
    var edge = event.target.closest && event.target.closest(".zx-edge");
    if (!edge) { return; }
    state.connection = Number(edge.getAttribute("data-connection"));
    drawNetwork();
    showConnection();
    var again = networkSvg.querySelector('.zx-edge[data-connection="' + state.connection + '"]');
    if (again && event.type === "keydown") { again.focus(); }
  }
  networkSvg.addEventListener("click", chooseEdge);
  networkSvg.addEventListener("keydown", function (event) {
    if (event.key === "Enter" || event.key === " ") { event.preventDefault(); chooseEdge(event); }
  });

  app.hidden = false;
  redraw();
})();
