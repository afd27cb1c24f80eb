// Canvas charts for the dashboard: bar and line series with a grid, axis labels and a
// per-point tooltip. Every draw repaints the canvas from scratch; only the hit areas of the
// last draw are kept, for hovering.
(function () {
  "use strict";

  var hoverData = new WeakMap(); // canvas -> { hits: [{x0, x1, y0, y1, point}], options }
  var tooltipEl = null;

  var numberFormat = new Intl.NumberFormat(undefined, { maximumFractionDigits: 3 });

  function formatNumber(n) {
    if (typeof n !== "number" || !Number.isFinite(n)) return "—";
    return numberFormat.format(n === 0 ? 0 : n); // never "-0"
  }

  // Text for inner HTML and attribute values; shared by every module of the page.
  function escapeHtml(value) {
    return String(value == null ? "" : value)
      .replace(/&/g, "&amp;")
      .replace(/</g, "&lt;")
      .replace(/>/g, "&gt;")
      .replace(/"/g, "&quot;");
  }

  function cssVar(name, fallback) {
    var value = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
    return value || fallback;
  }

  function isHex7(color) {
    return typeof color === "string" && /^#[0-9a-fA-F]{6}$/.test(color);
  }

  function withAlpha(color, alpha) {
    return isHex7(color) ? color + alpha : color;
  }

  function numericValue(point) {
    var v = point ? Number(point.value) : 0;
    return Number.isFinite(v) ? v : 0;
  }

  // ---- Tooltip ----

  function ensureTooltip() {
    if (tooltipEl) return tooltipEl;
    tooltipEl = document.createElement("div");
    tooltipEl.id = "chart-tooltip";
    tooltipEl.className = "chart-tooltip hidden";
    tooltipEl.setAttribute("role", "tooltip");
    document.body.appendChild(tooltipEl);
    return tooltipEl;
  }

  function hideTooltip() {
    if (tooltipEl) tooltipEl.classList.add("hidden");
  }

  function countLeftOut(point) {
    var n = Number(point.reposMore);
    return Number.isInteger(n) && n > 0 ? n : 0;
  }

  function tooltipHtml(point, options) {
    var label = options.valueLabel || "Delta";
    var maxRepos = options.maxRepos || 8;
    var value = numericValue(point);
    var html =
      '<div class="tt-date">' +
      escapeHtml(point.date == null ? "" : point.date) +
      "</div>" +
      '<div class="tt-total">' +
      escapeHtml(label) +
      " <strong>" +
      escapeHtml(formatNumber(value)) +
      "</strong></div>";
    var repos = Array.isArray(point.repos) ? point.repos : [];
    if (repos.length > 0) {
      html += '<div class="tt-repos">';
      repos.slice(0, maxRepos).forEach(function (repo) {
        var name = String((repo && repo.name) || "");
        var short = name.lastIndexOf("/") >= 0 ? name.slice(name.lastIndexOf("/") + 1) : name;
        var delta = Number(repo && repo.delta);
        var sign = delta > 0 ? "+" : "";
        html +=
          '<div class="tt-row"><span class="tt-repo">' +
          escapeHtml(short) +
          '</span><span class="tt-delta">' +
          escapeHtml(sign + formatNumber(delta)) +
          "</span></div>";
      });
      // The program's document names only the first few and counts the rest in reposMore.
      var more = Math.max(0, repos.length - maxRepos) + countLeftOut(point);
      if (more > 0) {
        html += '<div class="tt-more">+' + more + " more</div>";
      }
      html += "</div>";
    } else {
      html +=
        '<div class="tt-empty">' + (value > 0 ? "No per-repo breakdown" : "No change") + "</div>";
    }
    return html;
  }

  function showTooltip(point, options, mouseX, mouseY) {
    var tip = ensureTooltip();
    tip.innerHTML = tooltipHtml(point, options);
    tip.classList.remove("hidden");
    var rect = tip.getBoundingClientRect();
    var left = mouseX + 12;
    var top = mouseY + 12;
    if (left + rect.width > window.innerWidth - 8) left = mouseX - 12 - rect.width;
    if (top + rect.height > window.innerHeight - 8) top = mouseY - 12 - rect.height;
    tip.style.left = Math.max(8, left) + "px";
    tip.style.top = Math.max(8, top) + "px";
  }

  // ---- Hover ----

  function bindHover(canvas) {
    if (canvas.dataset.chartHover === "1") return;
    canvas.dataset.chartHover = "1";
    canvas.addEventListener("mousemove", function (event) {
      var data = hoverData.get(canvas);
      if (!data || data.hits.length === 0) {
        hideTooltip();
        canvas.style.cursor = "default";
        return;
      }
      var rect = canvas.getBoundingClientRect();
      var x = event.clientX - rect.left;
      var y = event.clientY - rect.top;
      var hit = null;
      for (var i = 0; i < data.hits.length; i++) {
        var h = data.hits[i];
        if (x >= h.x0 && x <= h.x1 && y >= h.y0 && y <= h.y1) {
          hit = h;
          break;
        }
      }
      if (!hit) {
        hideTooltip();
        canvas.style.cursor = "default";
        return;
      }
      canvas.style.cursor = "pointer";
      showTooltip(hit.point, data.options, event.clientX, event.clientY);
    });
    canvas.addEventListener("mouseleave", function () {
      hideTooltip();
      canvas.style.cursor = "default";
    });
  }

  // Shows the tooltip of the index-th hit area of the last draw, as a hover over the middle of
  // that bar or point would, and returns how many hit areas there are (0: nothing to show).
  function showPointTooltip(canvas, index) {
    var data = canvas ? hoverData.get(canvas) : null;
    var hits = data ? data.hits : [];
    if (index < 0 || index >= hits.length) {
      hideTooltip();
      return hits.length;
    }
    var hit = hits[index];
    var rect = canvas.getBoundingClientRect();
    showTooltip(hit.point, data.options, rect.left + (hit.x0 + hit.x1) / 2, rect.top + hit.y0);
    return hits.length;
  }

  // The tooltip on show as one line to read out ("2026-03-07, New stars 5, alpha +3, beta +2"),
  // or "" while it is hidden.
  function tooltipText() {
    if (!tooltipEl || tooltipEl.classList.contains("hidden")) return "";
    var parts = [];
    tooltipEl.querySelectorAll(".tt-date, .tt-total, .tt-row, .tt-more, .tt-empty").forEach(function (node) {
      parts.push(
        node.classList.contains("tt-row") && node.children.length === 2
          ? node.children[0].textContent + " " + node.children[1].textContent
          : node.textContent,
      );
    });
    return parts.join(", ");
  }

  // ---- Drawing ----

  var CHART_DEFAULTS = {
    color: "",
    mode: "line",
    emptyText: "No data yet",
    valueLabel: "Delta",
    tooltips: false,
    interactive: true,
    maxRepos: 8,
  };

  function chartSize(canvas) {
    var parent = canvas.parentElement;
    var w = parent ? parent.clientWidth : 0;
    var h = parent ? parent.clientHeight : 0;
    if (!w || !h) {
      w = canvas.clientWidth;
      h = canvas.clientHeight;
    }
    if (!w || !h) {
      w = 300;
      h = 120;
    }
    return { w: w, h: h };
  }

  function drawLineChart(canvas, series, options) {
    if (!canvas || typeof canvas.getContext !== "function") return;
    var given = options || {};
    var opts = {};
    Object.keys(CHART_DEFAULTS).forEach(function (key) {
      opts[key] = given[key] === undefined || given[key] === null ? CHART_DEFAULTS[key] : given[key];
    });
    if (!opts.color) opts.color = cssVar("--chart-stars", "#0078d4");
    var points = Array.isArray(series) ? series : [];
    var bars = opts.mode === "bars";
    var interactive = opts.interactive !== false && (bars || opts.tooltips === true);

    var size = chartSize(canvas);
    var w = size.w;
    var h = size.h;
    var ratio = window.devicePixelRatio || 1;
    canvas.width = Math.max(1, Math.floor(w * ratio));
    canvas.height = Math.max(1, Math.floor(h * ratio));
    canvas.style.width = w + "px";
    canvas.style.height = h + "px";
    var ctx = canvas.getContext("2d");
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);

    var pad = { top: 8, right: 8, bottom: h < 100 ? 16 : 20, left: w < 180 ? 32 : 38 };
    var plotW = Math.max(1, w - pad.left - pad.right);
    var plotH = Math.max(1, h - pad.top - pad.bottom);
    var bottom = pad.top + plotH;
    ctx.clearRect(0, 0, w, h);

    var textColor = cssVar("--text-secondary", "rgba(128,128,128,0.8)");
    var gridColor = cssVar("--border", "rgba(128,128,128,0.2)");
    var font = cssVar("--font", "system-ui, sans-serif");
    var hits = [];
    hoverData.set(canvas, { hits: hits, options: opts });
    bindHover(canvas);

    if (points.length === 0) {
      ctx.fillStyle = textColor;
      ctx.font = "10px " + font;
      ctx.textAlign = "center";
      ctx.textBaseline = "middle";
      ctx.fillText(String(opts.emptyText), w / 2, h / 2);
      return;
    }

    var n = points.length;
    var values = points.map(numericValue);
    var max = Math.max(1, Math.max.apply(null, values));
    var min = Math.min(0, Math.min.apply(null, values));
    var range = max - min || 1;
    var yOf = function (v) {
      return pad.top + plotH - ((v - min) / range) * plotH;
    };
    var xOf = function (i) {
      return n === 1 ? pad.left + plotW / 2 : pad.left + (i / (n - 1)) * plotW;
    };

    // Grid and value labels: the top line carries the maximum, the bottom line the minimum.
    var intervals = h < 100 ? 3 : 4;
    ctx.font = "9px " + font;
    ctx.textAlign = "right";
    ctx.textBaseline = "alphabetic";
    ctx.lineWidth = 1;
    for (var g = 0; g <= intervals; g++) {
      var gy = pad.top + (plotH * g) / intervals;
      ctx.strokeStyle = gridColor;
      ctx.beginPath();
      ctx.moveTo(pad.left, gy);
      ctx.lineTo(pad.left + plotW, gy);
      ctx.stroke();
      ctx.fillStyle = textColor;
      ctx.fillText(formatNumber(Math.round(max - (range * g) / intervals)), pad.left - 4, gy + 3);
    }

    var slot = plotW / n;
    if (bars) {
      var gap = n > 40 ? 1 : 2;
      var barW = Math.max(1, slot - gap);
      ctx.fillStyle = withAlpha(opts.color, "cc");
      for (var b = 0; b < n; b++) {
        var v = values[b];
        var barH = bottom - yOf(v);
        if (v > 0) barH = Math.max(2, barH);
        var x0 = pad.left + b * slot;
        if (barH > 0) ctx.fillRect(x0 + gap / 2, bottom - barH, barW, barH);
        if (interactive) {
          hits.push({ x0: x0, x1: x0 + slot, y0: pad.top, y1: bottom, point: points[b] });
        }
      }
    } else {
      if (n > 1) {
        ctx.beginPath();
        ctx.moveTo(xOf(0), bottom);
        for (var a = 0; a < n; a++) ctx.lineTo(xOf(a), yOf(values[a]));
        ctx.lineTo(xOf(n - 1), bottom);
        ctx.closePath();
        ctx.fillStyle = withAlpha(opts.color, "18");
        ctx.fill();

        ctx.beginPath();
        for (var l = 0; l < n; l++) {
          if (l === 0) ctx.moveTo(xOf(l), yOf(values[l]));
          else ctx.lineTo(xOf(l), yOf(values[l]));
        }
        ctx.strokeStyle = opts.color;
        ctx.lineWidth = 1.75;
        ctx.lineJoin = "round";
        ctx.lineCap = "round";
        ctx.stroke();
      }

      var everyPoint = n <= 24 || n <= 3 || interactive;
      var k = Math.ceil(n / 16);
      var radius = n <= 3 ? 4 : 2.5;
      var slotRadius = n === 1 ? 14 : Math.max(8, slot / 2);
      var halfWidth = Math.max(10, slotRadius);
      ctx.fillStyle = opts.color;
      for (var m = 0; m < n; m++) {
        if (!everyPoint && m % k !== 0 && m !== n - 1) continue;
        var mx = xOf(m);
        ctx.beginPath();
        ctx.arc(mx, yOf(values[m]), radius, 0, Math.PI * 2);
        ctx.fill();
        if (interactive) {
          hits.push({ x0: mx - halfWidth, x1: mx + halfWidth, y0: pad.top, y1: bottom, point: points[m] });
        }
      }
    }

    // Axis labels (month-day) under the points' line positions, also in bar mode.
    var step =
      n <= 10 ? Math.max(1, Math.floor(n / 4)) : Math.ceil(n / Math.max(4, Math.floor(w / 56)));
    ctx.font = "9px " + font;
    ctx.textAlign = "center";
    ctx.textBaseline = "alphabetic";
    ctx.fillStyle = textColor;
    for (var i = 0; i < n; i++) {
      if (n !== 1 && i % step !== 0 && i !== n - 1) continue;
      var date = points[i] && points[i].date != null ? String(points[i].date) : "";
      ctx.fillText(date.slice(5), xOf(i), h - 4);
    }
  }

  window.QuillonCharts = {
    escapeHtml: escapeHtml,
    drawLineChart: drawLineChart,
    formatNumber: formatNumber,
    hideTooltip: hideTooltip,
    showPointTooltip: showPointTooltip,
    tooltipText: tooltipText,
  };
})();
