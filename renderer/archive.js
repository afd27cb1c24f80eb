// The traffic archive on the page: the Traffic view's table of what is kept per repository,
// the banner that warns while unsaved days are about to leave GitHub's 14-day window, and the
// toast that stands in for a desktop notification when the program runs in a browser.
// app.js owns the wiring (events, the Refresh now button); this file owns these elements.
(function () {
  "use strict";

  var TOAST_MS = 8000;

  function isObject(value) {
    return value !== null && typeof value === "object" && !Array.isArray(value);
  }

  function text(value) {
    return value == null ? "" : String(value);
  }

  function entriesOf(value) {
    return Array.isArray(value) ? value.filter(isObject) : [];
  }

  function noTrafficAccess(entry) {
    return typeof entry.noTrafficAccess === "string" && entry.noTrafficAccess !== "";
  }

  // Unknown days sort last and never count as "losing"; nor do the days of a repository whose
  // traffic GitHub refuses, since no fetch can save them.
  function daysLeft(entry) {
    if (noTrafficAccess(entry)) return Infinity;
    var days = entry.daysUntilLoss;
    return typeof days === "number" && Number.isFinite(days) ? Math.max(0, days) : Infinity;
  }

  function plural(n, one, many) {
    return n + " " + (n === 1 ? one : many);
  }

  // At risk first, then fewest days left, then name. The program sends them sorted already;
  // sorting again keeps the table right if it ever does not.
  function sortEntries(entries) {
    return entries.slice().sort(function (a, b) {
      var risk = (b.atRisk === true) - (a.atRisk === true);
      if (risk) return risk;
      var da = daysLeft(a);
      var db = daysLeft(b);
      if (da !== db) return da < db ? -1 : 1;
      var na = text(a.repo);
      var nb = text(b.repo);
      return na < nb ? -1 : na > nb ? 1 : 0;
    });
  }

  function statusOf(entry) {
    if (noTrafficAccess(entry) && entry.atRisk !== true) {
      return {
        label: "No traffic access",
        cls: "info",
        title: "GitHub refused this repository's traffic on " + entry.noTrafficAccess + ": it needs push access",
      };
    }
    if (entry.atRisk !== true) return { label: "Safe", cls: "ok" };
    var days = daysLeft(entry);
    if (days === 0) return { label: "Losing days", cls: "error" };
    if (days === Infinity) return { label: "At risk", cls: "warn" };
    return { label: "At risk: " + plural(days, "day", "days") + " left", cls: "warn" };
  }

  // The newest lost ranges, after the count of the earlier ones the program left out.
  function rangesText(entry) {
    var named = entriesOf(entry.missingRanges)
      .map(function (r) {
        return r.to && r.to !== r.from ? text(r.from) + " – " + text(r.to) : text(r.from);
      })
      .filter(Boolean);
    var more = entry.missingRangesMore;
    if (typeof more === "number" && Number.isFinite(more) && more > 0) {
      named.unshift(plural(more, "earlier range", "earlier ranges"));
    }
    return named.join(", ");
  }

  function bannerText(atRisk) {
    var losing = atRisk.filter(function (e) {
      return daysLeft(e) === 0;
    }).length;
    if (losing) {
      return "Quillon is losing traffic days of " + plural(losing, "repository", "repositories") + ".";
    }
    var soonest = Math.min.apply(null, atRisk.map(daysLeft));
    var when = soonest === Infinity ? "soon" : "in " + plural(soonest, "day", "days");
    return (
      "Traffic of " +
      plural(atRisk.length, "repository", "repositories") +
      " will be lost " +
      when +
      " unless Quillon fetches."
    );
  }

  function cell(row, value, cls) {
    var td = document.createElement("td");
    if (cls) td.className = cls;
    td.textContent = value;
    row.appendChild(td);
    return td;
  }

  // `options.githubUrl(repo)` gives a repository's web page (app.js owns the address rule).
  function create(options) {
    var $ = function (id) {
      return document.getElementById(id);
    };
    var el = {
      table: $("archive-table"),
      body: $("archive-tbody"),
      empty: $("archive-empty"),
      meta: $("archive-meta"),
      banner: $("archive-banner"),
      bannerText: $("archive-banner-text"),
      toast: $("toast"),
      toastTitle: $("toast-title"),
      toastBody: $("toast-body"),
      toastClose: $("btn-toast-dismiss"),
    };
    var entries = [];
    var lastCheckedAt = -Infinity;
    var toastTimer = null;

    // The class and the attribute go together, as for every element the page hides at load.
    function setHidden(node, hide) {
      node.classList.toggle("hidden", hide);
      if (hide) node.setAttribute("hidden", "");
      else node.removeAttribute("hidden");
    }

    function renderTable() {
      var atRisk = entries.filter(function (e) {
        return e.atRisk === true;
      }).length;
      el.meta.textContent = entries.length
        ? plural(entries.length, "repo", "repos") + (atRisk ? " · " + atRisk + " at risk" : "")
        : "";
      setHidden(el.table, entries.length === 0);
      setHidden(el.empty, entries.length !== 0);
      el.body.textContent = "";
      entries.forEach(function (entry) {
        var row = document.createElement("tr");
        var name = text(entry.repo);
        var link = document.createElement("a");
        link.href = options.githubUrl(name);
        link.target = "_blank";
        link.rel = "noopener noreferrer";
        link.textContent = name;
        cell(row, "").appendChild(link);
        cell(row, text(entry.firstDay));
        cell(row, window.QuillonCharts.formatNumber(entry.daysKept), "num");
        var missing = cell(row, window.QuillonCharts.formatNumber(entry.missingDays), "num");
        var ranges = rangesText(entry);
        if (ranges) missing.title = "Missing: " + ranges;
        var status = statusOf(entry);
        var badge = document.createElement("span");
        badge.className = "archive-status " + status.cls;
        badge.textContent = status.label;
        if (status.title) badge.title = status.title;
        cell(row, "").appendChild(badge);
        if (entry.atRisk === true) row.className = "is-at-risk";
        el.body.appendChild(row);
      });
    }

    function renderBanner(list) {
      var atRisk = list.filter(function (e) {
        return e.atRisk === true;
      });
      setHidden(el.banner, atRisk.length === 0);
      if (!atRisk.length) return;
      var losing = atRisk.some(function (e) {
        return daysLeft(e) === 0;
      });
      el.banner.classList.toggle("error", losing);
      el.bannerText.textContent = bannerText(atRisk);
    }

    // A document without an archive list (the page's own empty one after a failed load, or an
    // older program) tells nothing about the banner, so the banner keeps its last source.
    function render(doc) {
      var series = isObject(doc) && isObject(doc.series) ? doc.series : {};
      var traffic = isObject(series.traffic) ? series.traffic : {};
      var known = Array.isArray(traffic.archive);
      entries = sortEntries(entriesOf(traffic.archive));
      renderTable();
      if (known) renderBanner(entries);
    }

    // "archive:status" carries the at-risk entries of the program's latest check. Its rows
    // replace the table's rows of the same repositories, so that table and banner agree.
    function applyStatus(payload) {
      if (!isObject(payload) || !Array.isArray(payload.atRisk)) return;
      var checkedAt = typeof payload.checkedAt === "number" ? payload.checkedAt : -Infinity;
      if (checkedAt < lastCheckedAt) return;
      lastCheckedAt = checkedAt;
      var fresh = entriesOf(payload.atRisk);
      var byRepo = new Map(
        fresh.map(function (e) {
          return [text(e.repo), e];
        }),
      );
      entries = sortEntries(
        entries.map(function (e) {
          return byRepo.get(text(e.repo)) || e;
        }),
      );
      renderTable();
      renderBanner(fresh);
    }

    function hideToast() {
      clearTimeout(toastTimer);
      toastTimer = null;
      setHidden(el.toast, true);
    }

    // One toast at a time: a newer notification replaces the shown one and restarts its time.
    function notify(payload) {
      var p = isObject(payload) ? payload : {};
      var title = text(p.title);
      var body = text(p.body);
      if (!title && !body) return;
      el.toastTitle.textContent = title;
      el.toastBody.textContent = body;
      setHidden(el.toastTitle, !title);
      setHidden(el.toastBody, !body);
      el.toast.setAttribute("data-id", text(p.id));
      el.toast.setAttribute("data-action", text(p.action));
      setHidden(el.toast, false);
      clearTimeout(toastTimer);
      toastTimer = setTimeout(hideToast, TOAST_MS);
    }

    el.toastClose.addEventListener("click", hideToast);
    renderTable();

    return { render: render, applyStatus: applyStatus, notify: notify };
  }

  window.QuillonArchive = { create: create };
})();
