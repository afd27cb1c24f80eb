// Keyboard and screen-reader access to the page: the two tab lists (arrow keys, Home/End, one
// tab stop each), the table splitter from the keyboard, the welcome card as a modal dialog, the
// progress bar's value, polite announcements of fetch progress and new log lines, and for every
// chart a text alternative, its figures as a table on demand and its bars one by one from the
// arrow keys. app.js owns what these elements show; this file follows it (mostly by watching
// the classes and texts app.js sets) and adds only what assistive technology needs.
(function () {
  "use strict";

  var SPLITTER_STEP = 10;
  var RANGE_TEXTS = { 7: "last 7 days", 30: "last 30 days", 90: "last 90 days", all: "all time" };

  function $(id) {
    return document.getElementById(id);
  }

  function fmt(n) {
    return window.QuillonCharts.formatNumber(n);
  }

  function isShown(node) {
    return !!node && !node.hidden && !node.classList.contains("hidden") && node.getClientRects().length > 0;
  }

  function watch(node, options, callback) {
    if (!node) return;
    new MutationObserver(callback).observe(node, options);
  }

  function numeric(point) {
    var v = point ? Number(point.value) : 0;
    return Number.isFinite(v) ? v : 0;
  }

  function todayText() {
    return new Date().toISOString().slice(0, 10);
  }

  // "New stars, last 30 days: 1,416 in all, 177 today" for a series of daily changes (bars);
  // "Cumulative stars, last 30 days: 630 today, up 90 from 540 on 2026-03-01" for a series of
  // levels (lines); the chart's empty text when there is nothing to show.
  function chartSummary(title, rangeText, series, mode, emptyText) {
    var head = title + ", " + rangeText + ": ";
    var points = Array.isArray(series) ? series : [];
    if (points.length === 0) return head + (emptyText || "no data yet");
    var last = points[points.length - 1];
    var lastDate = last && last.date != null ? String(last.date) : "";
    var when = lastDate === todayText() ? "today" : "on " + lastDate;
    if (mode === "bars") {
      var total = points.reduce(function (sum, p) {
        return sum + numeric(p);
      }, 0);
      return head + fmt(total) + " in all, " + fmt(numeric(last)) + " " + when;
    }
    var first = points[0];
    var change = numeric(last) - numeric(first);
    var firstDate = first && first.date != null ? String(first.date) : "";
    if (points.length === 1) return head + fmt(numeric(last)) + " " + when;
    return (
      head +
      fmt(numeric(last)) +
      " " +
      when +
      ", " +
      (change < 0 ? "down " + fmt(-change) : "up " + fmt(change)) +
      " from " +
      fmt(numeric(first)) +
      " on " +
      firstDate
    );
  }

  function escapeHtml(value) {
    return window.QuillonCharts.escapeHtml(value);
  }

  function reposText(point) {
    var repos = point && Array.isArray(point.repos) ? point.repos : [];
    return repos
      .map(function (r) {
        var delta = Number(r && r.delta);
        return String((r && r.name) || "") + " " + (delta > 0 ? "+" : "") + fmt(delta);
      })
      .join(", ");
  }

  function tableHtml(caption, valueLabel, series) {
    var withRepos = series.some(function (p) {
      return p && Array.isArray(p.repos) && p.repos.length > 0;
    });
    return (
      '<table class="repo-table chart-table"><caption>' +
      escapeHtml(caption) +
      '</caption><thead><tr><th scope="col">Date</th><th scope="col" class="num">' +
      escapeHtml(valueLabel) +
      "</th>" +
      (withRepos ? '<th scope="col">By repository</th>' : "") +
      "</tr></thead><tbody>" +
      series
        .map(function (p) {
          return (
            '<tr><th scope="row">' +
            escapeHtml(p && p.date) +
            '</th><td class="num">' +
            escapeHtml(fmt(numeric(p))) +
            "</td>" +
            (withRepos ? "<td>" + escapeHtml(reposText(p)) + "</td>" : "") +
            "</tr>"
          );
        })
        .join("") +
      "</tbody></table>"
    );
  }

  // options.tableHeight() gives the repository table's height; options.resizeTable(px) sets it
  // (clamped, applied and saved as a drag's release would) and returns what it set;
  // options.tableBounds() gives { min, max }.
  function create(options) {
    var announcer = document.createElement("div");
    announcer.id = "a11y-announcer";
    announcer.className = "sr-only";
    announcer.setAttribute("role", "status");
    announcer.setAttribute("aria-live", "polite");
    document.body.appendChild(announcer);
    var announceTimer = 0;

    // A polite message; the same text twice in a row is still read out the second time.
    function announce(message) {
      if (!message) return;
      clearTimeout(announceTimer);
      announcer.textContent = "";
      announceTimer = setTimeout(function () {
        announcer.textContent = message;
      }, 50);
    }

    // ---- Tab lists: one tab stop, arrow keys and Home/End move and select ----

    function tabList(list) {
      if (!list) return;
      var tabs = Array.prototype.slice.call(list.querySelectorAll('[role="tab"]'));
      function sync() {
        tabs.forEach(function (tab) {
          var on = tab.classList.contains("active");
          if (tab.getAttribute("aria-selected") !== String(on)) tab.setAttribute("aria-selected", String(on));
          tab.tabIndex = on ? 0 : -1;
        });
      }
      tabs.forEach(function (tab) {
        watch(tab, { attributes: true, attributeFilter: ["class"] }, sync);
      });
      list.addEventListener("keydown", function (event) {
        var current = tabs.indexOf(event.target);
        if (current < 0) return;
        var next = -1;
        if (event.key === "ArrowRight") next = (current + 1) % tabs.length;
        else if (event.key === "ArrowLeft") next = (current - 1 + tabs.length) % tabs.length;
        else if (event.key === "Home") next = 0;
        else if (event.key === "End") next = tabs.length - 1;
        if (next < 0) return;
        event.preventDefault();
        tabs[next].focus();
        if (!tabs[next].classList.contains("active")) tabs[next].click();
      });
      sync();
    }

    // The Health tab reads "Health 3" and, as its description, "3 items need attention".
    function healthTabNote() {
      var count = $("health-tab-count");
      var tab = count ? count.closest('[role="tab"]') : null;
      if (!tab) return;
      var note = document.createElement("span");
      note.id = "health-tab-note";
      note.className = "sr-only";
      // Beside the tabs, inside the title bar's landmark like everything else there.
      tab.parentNode.parentNode.insertBefore(note, tab.parentNode.nextSibling);
      tab.setAttribute("aria-describedby", note.id);
      function sync() {
        var hidden = count.classList.contains("hidden") || count.textContent === "";
        note.textContent = hidden ? "" : count.title;
      }
      watch(count, { attributes: true, childList: true, characterData: true, subtree: true }, sync);
      sync();
    }

    // ---- Progress and log ----

    function progress() {
      var bar = $("progress-bar");
      var textEl = $("progress-text");
      var elapsed = $("progress-elapsed");
      if (!bar || !textEl) return;
      var lastText = "";
      function sync() {
        var value = textEl.textContent;
        var time = elapsed ? elapsed.textContent : "";
        bar.setAttribute("aria-valuetext", time ? value + ", " + time : value || "Idle");
        if (value !== lastText) {
          lastText = value;
          if (isShown(bar)) announce(value);
        }
      }
      watch(textEl, { childList: true, characterData: true, subtree: true }, sync);
      watch(elapsed, { childList: true, characterData: true, subtree: true }, sync);
      watch(bar, { attributes: true, attributeFilter: ["class"] }, sync);
      sync();
    }

    // The log panel is redrawn whole on every line; only its newest line is read out.
    function log() {
      var panel = $("log-panel");
      if (!panel) return;
      var lastLine = "";
      watch(panel, { childList: true }, function () {
        var lines = panel.querySelectorAll(".log-line");
        var line = lines.length ? lines[lines.length - 1].textContent : "";
        if (line && line !== lastLine && isShown(panel)) announce(line);
        lastLine = line;
      });
    }

    // ---- Table splitter ----

    var splitter = $("split-table");

    function syncSplitter() {
      if (!splitter) return;
      var bounds = options.tableBounds();
      var now = options.tableHeight();
      splitter.setAttribute("aria-valuemin", String(bounds.min));
      splitter.setAttribute("aria-valuemax", String(Math.max(bounds.min, bounds.max)));
      splitter.setAttribute("aria-valuenow", String(now));
      splitter.setAttribute("aria-valuetext", "Table " + now + " pixels high");
    }

    function wireSplitter() {
      if (!splitter) return;
      splitter.addEventListener("keydown", function (event) {
        var bounds = options.tableBounds();
        var height = options.tableHeight();
        var next = null;
        // The splitter moves with the key; a splitter moved up makes the table taller.
        if (event.key === "ArrowUp") next = height + SPLITTER_STEP;
        else if (event.key === "ArrowDown") next = height - SPLITTER_STEP;
        else if (event.key === "Home") next = bounds.min;
        else if (event.key === "End") next = bounds.max;
        if (next === null) return;
        event.preventDefault();
        options.resizeTable(next);
        syncSplitter();
      });
      watch(document.documentElement, { attributes: true, attributeFilter: ["style"] }, syncSplitter);
      window.addEventListener("resize", syncSplitter);
      syncSplitter();
    }

    // ---- The welcome card: a modal dialog that keeps focus while open and gives it back ----

    function dialog() {
      var overlay = $("onboarding-overlay");
      if (!overlay) return;
      var returnTo = null;
      var open = false;
      function focusables() {
        return Array.prototype.slice.call(
          overlay.querySelectorAll("button:not([disabled]), a[href], [tabindex]:not([tabindex='-1'])"),
        );
      }
      function sync() {
        var shown = !overlay.hidden && !overlay.classList.contains("hidden");
        if (shown === open) return;
        open = shown;
        if (shown) {
          var active = document.activeElement;
          returnTo = active && active !== document.body && !overlay.contains(active) ? active : null;
          var first = focusables()[0];
          if (first) first.focus();
          return;
        }
        var focusLost = !document.activeElement || document.activeElement === document.body ||
          overlay.contains(document.activeElement);
        if (!focusLost) return;
        var target = returnTo && returnTo.isConnected && isShown(returnTo) ? returnTo : null;
        if (!target) target = document.querySelector('#view-tabs [role="tab"][aria-selected="true"]');
        if (target) target.focus();
        returnTo = null;
      }
      overlay.addEventListener("keydown", function (event) {
        if (event.key === "Escape") {
          event.preventDefault();
          event.stopPropagation();
          var dismiss = $("btn-onboarding-dismiss");
          if (dismiss) dismiss.click();
          return;
        }
        if (event.key !== "Tab") return;
        var items = focusables();
        if (items.length === 0) return;
        var index = items.indexOf(document.activeElement);
        var next = event.shiftKey
          ? index <= 0 ? items.length - 1 : index - 1
          : index < 0 || index === items.length - 1 ? 0 : index + 1;
        event.preventDefault();
        items[next].focus();
      });
      // Focus that lands outside the open card (a click on the dim backdrop, say) goes back in.
      document.addEventListener("focusin", function (event) {
        if (open && !overlay.contains(event.target)) {
          var first = focusables()[0];
          if (first) first.focus();
        }
      });
      watch(overlay, { attributes: true, attributeFilter: ["class", "hidden"] }, sync);
      sync();
    }

    // ---- Charts: a text alternative, a table on demand and the bars from the keyboard ----

    var charts = new Map(); // canvas id -> { canvas, card, series, mode, valueLabel, emptyText, index }

    function chartTitle(card) {
      var heading = card.querySelector(".chart-header h2");
      return heading ? heading.textContent.trim() : "Chart";
    }

    function rangeText() {
      var tab = document.querySelector("#range-tabs .range-tab.active");
      var range = tab ? tab.getAttribute("data-range") : "30";
      return RANGE_TEXTS[range] || "last " + range + " days";
    }

    function renderChartTable(chart) {
      if (!chart.wrap || chart.wrap.hidden) return;
      var caption = chart.summary || chartTitle(chart.card);
      if (chart.series.length === 0) {
        chart.wrap.innerHTML = '<p class="ops-empty">' + escapeHtml(chart.emptyText || "No data yet") + "</p>";
        return;
      }
      chart.wrap.innerHTML = tableHtml(caption, chart.valueLabel || chartTitle(chart.card), chart.series);
    }

    function setTableShown(chart, shown) {
      var body = chart.card.querySelector(".chart-body");
      chart.wrap.hidden = !shown;
      if (body) body.classList.toggle("hidden", shown);
      chart.toggle.setAttribute("aria-expanded", String(shown));
      chart.toggle.textContent = shown ? "Show as chart" : "Show as table";
      if (shown) renderChartTable(chart);
      else window.QuillonCharts.hideTooltip();
    }

    var CHART_KEYS = ["ArrowRight", "ArrowLeft", "Home", "End"];

    function chartKeys(chart, event) {
      if (event.key === "Escape") {
        chart.index = -1;
        return;
      }
      if (CHART_KEYS.indexOf(event.key) < 0) return;
      event.preventDefault();
      // Asking for no point hides the tooltip and tells how many points there are.
      var count = window.QuillonCharts.showPointTooltip(chart.canvas, -1);
      if (count === 0) return;
      var index = chart.index;
      if (event.key === "ArrowRight") index = index < 0 ? 0 : Math.min(count - 1, index + 1);
      else if (event.key === "ArrowLeft") index = index < 0 ? count - 1 : Math.max(0, index - 1);
      else if (event.key === "Home") index = 0;
      else index = count - 1;
      chart.index = index;
      window.QuillonCharts.showPointTooltip(chart.canvas, index);
      announce(window.QuillonCharts.tooltipText());
    }

    function setUpChart(canvas) {
      var card = canvas.closest(".chart-card");
      if (!card) return null;
      var chart = { canvas: canvas, card: card, series: [], mode: "line", index: -1 };
      canvas.setAttribute("role", "img");
      canvas.setAttribute("aria-label", chartTitle(card));
      var header = card.querySelector(".chart-header");
      var wrap = document.createElement("div");
      wrap.id = canvas.id + "-table";
      wrap.className = "chart-table-wrap";
      wrap.hidden = true;
      // A scrolling region must be reachable from the keyboard to be scrolled from it.
      wrap.tabIndex = 0;
      wrap.setAttribute("role", "region");
      wrap.setAttribute("aria-label", chartTitle(card) + " as a table");
      card.appendChild(wrap);
      var toggle = document.createElement("button");
      toggle.type = "button";
      toggle.className = "text-btn compact chart-table-toggle";
      toggle.setAttribute("aria-controls", wrap.id);
      toggle.setAttribute("aria-expanded", "false");
      toggle.textContent = "Show as table";
      if (header) header.appendChild(toggle);
      chart.wrap = wrap;
      chart.toggle = toggle;
      toggle.addEventListener("click", function () {
        setTableShown(chart, wrap.hidden);
      });
      canvas.addEventListener("keydown", function (event) {
        chartKeys(chart, event);
      });
      canvas.addEventListener("blur", function () {
        chart.index = -1;
        window.QuillonCharts.hideTooltip();
      });
      charts.set(canvas.id, chart);
      return chart;
    }

    // Called after each draw with what was drawn.
    function describeChart(canvas, series, drawOptions) {
      if (!canvas) return;
      var chart = charts.get(canvas.id) || setUpChart(canvas);
      if (!chart) return;
      var o = drawOptions || {};
      chart.series = Array.isArray(series) ? series : [];
      chart.mode = o.mode;
      chart.valueLabel = o.valueLabel;
      chart.emptyText = o.emptyText;
      var interactive = o.mode === "bars" || o.tooltips === true;
      chart.summary = chartSummary(chartTitle(chart.card), rangeText(), chart.series, o.mode, o.emptyText);
      var label = chart.summary;
      if (interactive && chart.series.length) label += ". Arrow keys read the days one by one";
      canvas.setAttribute("aria-label", label);
      // Only a chart whose days can be read one by one is a stop of its own on the way through.
      if (interactive && chart.series.length) canvas.tabIndex = 0;
      else canvas.removeAttribute("tabindex");
      if (chart.index >= chart.series.length) chart.index = -1;
      renderChartTable(chart);
    }

    document.addEventListener("keydown", function (event) {
      if (event.key === "Escape") window.QuillonCharts.hideTooltip();
    });

    tabList($("view-tabs"));
    tabList($("range-tabs"));
    healthTabNote();
    progress();
    log();
    wireSplitter();
    dialog();
    Array.prototype.forEach.call(document.querySelectorAll(".chart-card canvas"), setUpChart);

    return { describeChart: describeChart, syncSplitter: syncSplitter, announce: announce };
  }

  window.QuillonA11y = { create: create, chartSummary: chartSummary };
})();
