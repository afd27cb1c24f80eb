// The dashboard page: boot, sign-in badges, fetch progress, the three views and four ranges,
// the resizable repository table, health lists with copying, onboarding, the demo banner and
// the debug log. It reaches the core only through window.quillon / trellisBridge, draws
// only through QuillonCharts, and leaves the traffic archive's table, banner and toast to
// QuillonArchive (archive.js).
(function () {
  "use strict";

  var SPLITTER_SIZE = 10;
  var KPI_FALLBACK_H = 52;
  var TABLE_MIN_H = 72;
  var TABLE_MAX_H = 480;
  var LAYOUT_SAVE_DELAY_MS = 200;
  var COPY_CONFIRM_MS = 1200;
  var FOCUS_RECHECK_MS = 800;
  var LOG_LIMIT = 40;
  var BOOT_LOG_LINES = 30;
  var TICK_MS = 100;
  // The web site of the GitHub host the settings name (githubHost); github.com until read.
  var GITHUB_WEB = "https://github.com";
  var GITHUB_HOST =
    /^(?=.{1,253}(?::|$))[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*(?::[1-9][0-9]{0,4})?$/;
  var SAFE_LINK_SCHEMES = ["http:", "https:", "mailto:", "tel:"];

  // Rendered before the first real document and after a failed load; recognised by identity.
  var EMPTY_DASHBOARD = {
    metrics: {
      totalStars: 0,
      totalDownloads: 0,
      starsToday: 0,
      stars7d: 0,
      stars30d: 0,
      downloadsToday: 0,
      downloads7d: 0,
      downloads30d: 0,
      npmDownloads: 0,
      pypiDownloads: 0,
      crateDownloads: 0,
      views14d: 0,
      clones14d: 0,
    },
    series: {
      starsDaily: [],
      starsCumulative: [],
      downloadsDaily: [],
      downloadsTotal: [],
      traffic: { daily: [], referrers: [] },
    },
    repos: [],
    health: { fetchedAt: null, issueCount: 0, issues: [], builds: [], releases: [] },
    meta: { snapshotCount: 0, hasStarHistory: false, hasTraffic: false, lastSnapshotAt: null },
    demoMode: false,
    onboardingComplete: false,
  };

  var KPI_CARDS = [
    ["Total stars", "totalStars"],
    ["Total downloads", "totalDownloads"],
    ["Stars today", "starsToday"],
    ["Stars 7d", "stars7d"],
    ["Stars 30d", "stars30d"],
    ["DL today", "downloadsToday"],
    ["DL 7d", "downloads7d"],
    ["DL 30d", "downloads30d"],
    ["npm (30d)", "npmDownloads"],
    ["PyPI (30d)", "pypiDownloads"],
    ["Views 14d", "views14d"],
    ["Clones 14d", "clones14d"],
  ];

  var TRAFFIC_CARDS = [
    ["Views (14d)", "views14d"],
    ["Clones (14d)", "clones14d"],
    ["npm downloads", "npmDownloads"],
    ["PyPI downloads", "pypiDownloads"],
    ["crates.io", "crateDownloads"],
  ];

  var state = {
    range: 30,
    view: "analytics",
    lastDashboard: null,
    timings: null,
    apiBudget: null, // the GitHub API budget the last fetch left: { limit, remaining, resetAt }
    logLines: [],
    timer: null, // { id, start, mode: "auth" | "fetch" }
    progressText: "",
    debugShown: false,
    layout: { tableH: 140 },
    cliBusy: false,
    lastStatus: null,
    onboardingDismissed: false,
    dashboardRequest: 0,
  };

  var el = {};
  var archive = null; // QuillonArchive's view of the traffic archive, made at boot
  var settingsPanel = null; // QuillonSettings' panel, made at boot
  var notices = null; // QuillonNotices' "Recent" list of the Health view, made at boot
  var a11y = null; // QuillonA11y's keyboard and screen-reader access, made at boot
  var owners = null; // QuillonOwners' filter of the figures by owner, made at boot
  var hiddenByAttribute = new Set();
  var layoutSaveTimer = null;
  var focusTimer = null;
  var copyTimers = new WeakMap();

  // ---- Small helpers ----

  function $(id) {
    return document.getElementById(id);
  }

  // Its own copy: the page must still say "JS load error" when charts.js did not load.
  function escapeHtml(value) {
    return String(value == null ? "" : value)
      .replace(/&/g, "&amp;")
      .replace(/</g, "&lt;")
      .replace(/>/g, "&gt;")
      .replace(/"/g, "&quot;");
  }

  function errorMessage(err) {
    if (err && typeof err.message === "string") return err.message;
    return String(err);
  }

  function fmt(n) {
    return window.QuillonCharts.formatNumber(n);
  }

  function isObject(value) {
    return value !== null && typeof value === "object" && !Array.isArray(value);
  }

  function list(value) {
    return Array.isArray(value) ? value : [];
  }

  function text(value) {
    return value == null ? "" : String(value);
  }

  // Shows or hides with the class, and with the attribute for elements that carried it at load.
  function setHidden(node, hide) {
    if (!node) return;
    node.classList.toggle("hidden", hide);
    if (hiddenByAttribute.has(node)) {
      if (hide) node.setAttribute("hidden", "");
      else node.removeAttribute("hidden");
    }
  }

  // Only web, mail and telephone addresses become links; anything else (javascript:, data:,
  // relative paths) could run script or leave the page, so it counts as no address at all.
  function safeUrl(value) {
    if (typeof value !== "string" || value.trim() === "") return "";
    try {
      var url = new URL(value.trim());
      return SAFE_LINK_SCHEMES.indexOf(url.protocol) >= 0 ? url.href : "";
    } catch (err) {
      return "";
    }
  }

  function githubUrl(repo, suffix) {
    var path = text(repo)
      .split("/")
      .map(function (part) {
        return encodeURIComponent(part);
      })
      .join("/");
    return GITHUB_WEB + "/" + path + (suffix || "");
  }

  // ---- Formats ----

  function formatDuration(ms) {
    if (typeof ms !== "number" || !Number.isFinite(ms)) return "—";
    if (ms < 1000) return Math.round(ms) + "ms";
    if (ms < 60000) return (ms / 1000).toFixed(1) + "s";
    var minutes = Math.floor(ms / 60000);
    var seconds = Math.round((ms - minutes * 60000) / 1000);
    return minutes + "m " + seconds + "s";
  }

  function formatElapsed(start) {
    var from = start != null ? start : state.timer ? state.timer.start : null;
    if (from == null) return "0.0s";
    return formatDuration(Date.now() - from);
  }

  function formatRelative(ms) {
    if (typeof ms !== "number" || !Number.isFinite(ms)) return "Never";
    var ago = Date.now() - ms;
    if (ago < 60000) return "Just now";
    if (ago < 60 * 60000) return Math.floor(ago / 60000) + "m ago";
    if (ago < 48 * 3600000) return Math.floor(ago / 3600000) + "h ago";
    return new Date(ms).toLocaleDateString();
  }

  function formatShortInstant(value) {
    if (value == null || value === "") return "";
    var raw = String(value);
    var date = new Date(raw);
    if (Number.isNaN(date.getTime())) return raw.slice(0, 16);
    return date.toISOString().slice(0, 16).replace("T", " ");
  }

  // ---- Debug log ----

  function renderLog() {
    el.logPanel.innerHTML = state.logLines
      .map(function (line) {
        return (
          '<div class="log-line ' + escapeHtml(line.level) + '">' + escapeHtml(line.text) + "</div>"
        );
      })
      .join("");
    el.logPanel.scrollTop = el.logPanel.scrollHeight;
  }

  function appendLog(entry) {
    if (!entry || entry.message == null || entry.message === "") return;
    var time = entry.time ? String(entry.time).slice(11, 19) : "";
    state.logLines.push({ level: entry.level || "info", text: "[" + time + "] " + entry.message });
    while (state.logLines.length > LOG_LIMIT) state.logLines.shift();
    if (state.debugShown) renderLog();
  }

  function logError(message) {
    appendLog({ level: "error", message: message, time: new Date().toISOString() });
  }

  function logInfo(message) {
    appendLog({ level: "info", message: message, time: new Date().toISOString() });
  }

  function setDebugShown(shown) {
    state.debugShown = shown;
    setHidden(el.logPanel, !shown);
    el.btnDebug.classList.toggle("is-on", shown);
    el.btnDebug.setAttribute("aria-pressed", shown ? "true" : "false");
    if (shown) renderLog();
  }

  function toggleDebug() {
    setDebugShown(!state.debugShown);
    saveSettings({ showDebugBar: state.debugShown });
  }

  async function loadLogs() {
    try {
      var entries = await window.quillon.getLogs(BOOT_LOG_LINES);
      state.logLines = [];
      list(entries).forEach(appendLog);
    } catch (err) {
      /* the log is a convenience; the page works without it */
    }
  }

  function saveSettings(partial) {
    if (!window.quillon) return;
    try {
      window.quillon.setSettings(partial).catch(function () {});
    } catch (err) {
      /* settings writes fail silently */
    }
  }

  // ---- Badges, timer and progress ----

  function setBadge(node, label, badgeState) {
    node.textContent = label;
    node.title = label;
    node.className = "auth-badge " + badgeState;
  }

  function stopTimer() {
    if (state.timer) state.timer.ticking.stop();
    state.timer = null;
  }

  function tick() {
    var timer = state.timer;
    if (!timer) return;
    if (timer.mode === "auth") {
      setBadge(el.authBadge, "Checking " + formatElapsed(timer.start), "pending");
    } else if (timer.mode === "fetch") {
      var average =
        state.progressText.toLowerCase().indexOf("history") >= 0
          ? state.timings && state.timings.historyAvgMs
          : state.timings && state.timings.fetchAvgMs;
      var elapsed = formatElapsed(timer.start);
      if (typeof average === "number" && Number.isFinite(average)) {
        elapsed += " · avg " + formatDuration(average);
      }
      el.progressElapsed.textContent = elapsed;
    }
  }

  // One timer serves both the sign-in check and the fetch progress; starting one stops the other.
  function startTimer(mode, start) {
    stopTimer();
    state.timer = { mode: mode, start: start != null ? start : Date.now(), ticking: null };
    state.timer.ticking = window.QuillonVisibleTimers.every(tick, TICK_MS);
    tick();
  }

  function setFetchButtonsDisabled(disabled) {
    el.btnRefresh.disabled = disabled;
    el.btnHistory.disabled = disabled;
    el.btnArchiveRefresh.disabled = disabled;
  }

  function startFetchProgress(message, startedAt) {
    setFetchButtonsDisabled(true);
    state.progressText = message || "Fetching…";
    el.progressText.textContent = state.progressText;
    el.progressText.title = state.progressText;
    setHidden(el.progressBar, false);
    var start = typeof startedAt === "number" && Number.isFinite(startedAt) ? startedAt : null;
    startTimer("fetch", start);
  }

  function showFetchError(message) {
    stopTimer();
    setFetchButtonsDisabled(false);
    state.progressText = message;
    el.progressText.textContent = message;
    el.progressText.title = message;
    el.progressElapsed.textContent = "";
    setHidden(el.progressBar, false);
  }

  function renderTimings() {
    var t = state.timings || {};
    var parts = [];
    [
      ["auth avg ", t.authAvgMs],
      ["fetch avg ", t.fetchAvgMs],
      ["history avg ", t.historyAvgMs],
    ].forEach(function (pair) {
      if (typeof pair[1] === "number" && Number.isFinite(pair[1])) {
        parts.push(pair[0] + formatDuration(pair[1]));
      }
    });
    var summary = parts.join(" · ");
    el.timingStats.textContent = summary;
    el.timingStats.title = summary;
    setHidden(el.timingStats, summary === "");
  }

  async function loadTimings() {
    try {
      state.timings = await window.quillon.getTimings();
      renderTimings();
    } catch (err) {
      /* timing loads fail silently */
    }
  }

  // ---- CLI status and setup buttons ----

  function updateCliButtons(statusOverride) {
    var status = statusOverride || state.lastStatus || {};
    var busy = state.cliBusy;
    var installed = !!status.installed;
    var authed = !!status.authenticated;
    el.btnInstall.classList.toggle("hidden", installed || busy);
    el.btnInstall.disabled = busy;
    el.btnSignIn.classList.toggle("hidden", !installed || authed || busy);
    el.btnSignIn.disabled = busy || !installed;
  }

  function applyCliStatus(status, durationMs) {
    var s = isObject(status) ? status : {};
    var installed = !!s.installed;
    var authed = !!(s.authenticated || s.ok);
    if (installed) {
      setBadge(el.ghBadge, s.version ? "gh " + s.version : "gh", "ok");
      if (s.path) el.ghBadge.title = s.path;
    } else {
      setBadge(el.ghBadge, "gh missing", "pending");
      el.ghBadge.title = s.message || "GitHub CLI not installed";
    }

    if (!installed) {
      setBadge(el.authBadge, "Install gh", "error");
    } else if (authed) {
      var user = s.user || "authed";
      setBadge(el.authBadge, user, "ok");
      if (typeof durationMs === "number" && Number.isFinite(durationMs)) {
        var average = state.timings && state.timings.authAvgMs;
        el.authBadge.title =
          typeof average === "number" && Number.isFinite(average)
            ? user + " · last " + formatDuration(durationMs) + ", avg " + formatDuration(average)
            : user + " · last " + formatDuration(durationMs);
      }
      renderTimings();
    } else {
      setBadge(el.authBadge, "Not authed", "error");
      el.authBadge.title = s.message || s.error || "Run gh auth login";
    }

    state.lastStatus = {
      installed: installed,
      authenticated: authed,
      version: s.version,
      path: s.path,
      message: s.message || s.error,
      user: s.user,
    };
    updateCliButtons();
  }

  async function checkAuth() {
    if (!window.quillon) {
      setBadge(el.ghBadge, "gh ?", "error");
      setBadge(el.authBadge, "No bridge", "error");
      return;
    }
    startTimer("auth");
    var timer = state.timer;
    try {
      var result = await window.quillon.checkAuth();
      // A fetch that started meanwhile owns the timer now; leave it running.
      if (state.timer === timer) stopTimer();
      var r = isObject(result) ? result : {};
      if (r.timing) state.timings = r.timing;
      applyCliStatus(r, r.ms);
      if (r.ok) logInfo("gh ok: " + text(r.user) + " in " + formatDuration(r.ms));
      else if (r.installed === false) logError(r.error || "gh not installed");
      else logError(r.error || "gh auth failed");
      if (state.lastDashboard) renderStatusLine(state.lastDashboard);
    } catch (err) {
      if (state.timer === timer) stopTimer();
      setBadge(el.authBadge, "Auth timeout", "error");
      logError("auth: " + errorMessage(err));
    }
  }

  async function installGh() {
    if (state.cliBusy || !window.quillon) return;
    state.cliBusy = true;
    updateCliButtons(state.lastStatus || { installed: false, authenticated: false });
    setBadge(el.ghBadge, "Installing…", "pending");
    logInfo("Installing GitHub CLI…");
    try {
      var result = await window.quillon.installGh();
      var r = isObject(result) ? result : {};
      if (isObject(r.status)) applyCliStatus(r.status);
      if (r.ok) {
        logInfo(r.message || "gh installed");
        await checkAuth();
      } else {
        setBadge(el.ghBadge, "gh missing", "error");
        logError(r.error || "Install failed");
      }
    } catch (err) {
      setBadge(el.ghBadge, "Install failed", "error");
      logError("install: " + errorMessage(err));
    } finally {
      state.cliBusy = false;
      updateCliButtons();
    }
  }

  async function signIn() {
    if (state.cliBusy || !window.quillon) return;
    state.cliBusy = true;
    updateCliButtons(state.lastStatus || { installed: true, authenticated: false });
    setBadge(el.authBadge, "Sign in…", "pending");
    logInfo("Starting gh auth login…");
    try {
      var result = await window.quillon.authLogin();
      var r = isObject(result) ? result : {};
      if (r.ok) {
        logInfo(r.message || "auth login started");
        setBadge(el.authBadge, "Complete in console", "pending");
      } else {
        setBadge(el.authBadge, "Sign in failed", "error");
        logError(r.error || "auth login failed");
      }
    } catch (err) {
      logError("auth login: " + errorMessage(err));
      setBadge(el.authBadge, "Sign in failed", "error");
    } finally {
      state.cliBusy = false;
      updateCliButtons();
    }
  }

  // A sign-in finished in the console window is noticed when the user comes back to the page.
  function onWindowFocus() {
    var s = state.lastStatus;
    if (!s || !s.installed || s.authenticated) return;
    clearTimeout(focusTimer);
    focusTimer = setTimeout(checkAuth, FOCUS_RECHECK_MS);
  }

  // ---- Fetch ----

  async function startFetch(includeStarHistory, message) {
    if (!window.quillon) return;
    startFetchProgress(message);
    try {
      var result = await window.quillon.runFetch({ includeStarHistory: includeStarHistory });
      var r = isObject(result) ? result : {};
      if (!r.ok || r.started === false) showFetchError(r.error || "Fetch failed");
    } catch (err) {
      var messageText = errorMessage(err);
      logError(messageText);
      showFetchError(messageText || "Fetch failed");
    }
  }

  // The Refresh button's fetch; the archive banner's "Refresh now" starts the same one.
  function refresh() {
    startFetch(false, "Fetching stars, releases, and builds…");
  }

  function onFetchProgress(payload) {
    var p = isObject(payload) ? payload : {};
    if (p.phase === "error") {
      showFetchError(p.message || "Fetch failed");
      setBadge(el.authBadge, "Error", "error");
      return;
    }
    if (!p.message) return;
    if (p.phase === "auth") {
      startTimer("auth");
    } else {
      startFetchProgress(p.message, p.startedAt);
    }
  }

  function onFetchDone(payload) {
    if (isObject(payload) && payload.timing) state.timings = payload.timing;
    // A run that could not read the budget clears the old one rather than keep a stale figure.
    state.apiBudget = isObject(payload) && isObject(payload.apiBudget) ? payload.apiBudget : null;
    stopTimer();
    setHidden(el.progressBar, true);
    el.progressElapsed.textContent = "";
    setFetchButtonsDisabled(false);
    loadDashboard();
    loadTimings();
    checkAuth();
  }

  // ---- Views and ranges ----

  function redrawSoon() {
    if (!state.lastDashboard) return;
    requestAnimationFrame(function () {
      if (state.lastDashboard) drawCharts(state.lastDashboard);
    });
  }

  function showView(name, save) {
    var view = name === "health" || name === "traffic" ? name : "analytics";
    state.view = view;
    el.panes.forEach(function (pane) {
      var on = pane.getAttribute("data-view") === view;
      pane.classList.toggle("hidden", !on);
      if (on) pane.removeAttribute("hidden");
      else pane.setAttribute("hidden", "");
    });
    el.rangeTabs.classList.toggle("is-hidden", view === "health");
    el.viewTabButtons.forEach(function (tab) {
      var on = tab.getAttribute("data-view") === view;
      tab.classList.toggle("active", on);
      tab.setAttribute("aria-selected", on ? "true" : "false");
    });
    // Canvases in a hidden pane had no size; draw them now that they have one.
    if (view === "analytics" || view === "traffic") redrawSoon();
    window.QuillonCharts.hideTooltip();
    if (save !== false) saveSettings({ activeView: view });
  }

  function onRangeClick(tab) {
    el.rangeTabButtons.forEach(function (t) {
      t.classList.toggle("active", t === tab);
    });
    state.range = tab.getAttribute("data-range");
    loadDashboard();
  }

  // Only the answer to the latest request is rendered, so a slow answer for an earlier range
  // can never replace the figures of the range the user picked last.
  async function loadDashboard() {
    if (!window.quillon) return;
    var request = ++state.dashboardRequest;
    var rangeDays = state.range === "all" ? "all" : Number(state.range);
    try {
      var doc = await window.quillon.getDashboard(rangeDays);
      if (request !== state.dashboardRequest) return;
      if (!isObject(doc) || (!isObject(doc.metrics) && doc.error != null)) {
        throw new Error(isObject(doc) && doc.error != null ? String(doc.error) : "no dashboard");
      }
      renderDashboard(doc);
    } catch (err) {
      if (request !== state.dashboardRequest) return;
      logError("dashboard: " + errorMessage(err));
      renderDashboard(EMPTY_DASHBOARD);
    }
  }

  // ---- Table splitter ----

  function applyLayout() {
    document.documentElement.style.setProperty("--table-h", state.layout.tableH + "px");
  }

  function tableMaxHeight() {
    var main = el.mainPanels;
    if (!main) return TABLE_MAX_H;
    var kpi = el.kpiGrid ? el.kpiGrid.offsetHeight : 0;
    var max = Math.floor(main.clientHeight - (kpi || KPI_FALLBACK_H) - 6 - 120 - SPLITTER_SIZE);
    return Math.min(TABLE_MAX_H, Math.max(TABLE_MIN_H, max));
  }

  function scheduleLayoutSave() {
    clearTimeout(layoutSaveTimer);
    layoutSaveTimer = setTimeout(function () {
      saveSettings({ layout: state.layout, activeView: state.view });
    }, LAYOUT_SAVE_DELAY_MS);
  }

  // The splitter moved from the keyboard: the same bounds and the same save as a drag.
  function resizeTable(height) {
    state.layout.tableH = Math.min(tableMaxHeight(), Math.max(TABLE_MIN_H, Math.round(height)));
    applyLayout();
    scheduleLayoutSave();
    return state.layout.tableH;
  }

  function wireSplitter() {
    var drag = null;
    var splitter = el.splitter;
    splitter.addEventListener("pointerdown", function (event) {
      if (event.button !== 0) return;
      event.preventDefault();
      splitter.classList.add("is-dragging");
      document.body.classList.add("is-resizing");
      try {
        splitter.setPointerCapture(event.pointerId);
      } catch (err) {
        /* capture is a nicety; the drag works without it while the pointer stays on it */
      }
      drag = { y: event.clientY, height: state.layout.tableH, pointerId: event.pointerId };
    });
    splitter.addEventListener("pointermove", function (event) {
      if (!drag) return;
      var height = Math.round(drag.height - (event.clientY - drag.y));
      state.layout.tableH = Math.min(tableMaxHeight(), Math.max(TABLE_MIN_H, height));
      applyLayout();
    });
    var end = function () {
      if (!drag) return;
      var pointerId = drag.pointerId;
      drag = null;
      splitter.classList.remove("is-dragging");
      document.body.classList.remove("is-resizing");
      try {
        if (splitter.hasPointerCapture(pointerId)) splitter.releasePointerCapture(pointerId);
      } catch (err) {
        /* already released */
      }
      scheduleLayoutSave();
    };
    splitter.addEventListener("pointerup", end);
    splitter.addEventListener("pointercancel", end);
  }

  // ---- Rendering ----

  function kpiCardsHtml(cards, metrics) {
    return cards
      .map(function (card) {
        return (
          '<article class="kpi-card"><div class="kpi-label">' +
          escapeHtml(card[0]) +
          '</div><div class="kpi-value">' +
          escapeHtml(fmt(metrics[card[1]])) +
          "</div></article>"
        );
      })
      .join("");
  }

  function renderReferrers(traffic) {
    var referrers = list(traffic.referrers);
    if (referrers.length === 0) {
      el.referrers.innerHTML =
        '<div class="ops-empty">Refresh to collect referrer data (preserved beyond GitHub\'s 14-day limit)</div>';
      return;
    }
    el.referrers.innerHTML = referrers
      .map(function (r) {
        var row = isObject(r) ? r : {};
        var name = row.referrer ? String(row.referrer) : "(direct)";
        return (
          '<div class="referrer-row"><span class="referrer-name" title="' +
          escapeHtml(name) +
          '">' +
          escapeHtml(name) +
          '</span><span class="referrer-count">' +
          escapeHtml(fmt(row.count) + " views · " + fmt(row.uniques) + " unique") +
          "</span></div>"
        );
      })
      .join("");
  }

  function countOrZero(value) {
    return value == null ? 0 : value;
  }

  function renderRepoTable(repos) {
    el.repoCount.textContent = repos.length + " repos";
    el.repoBody.innerHTML = repos
      .map(function (r) {
        var repo = isObject(r) ? r : {};
        var name = text(repo.name);
        return (
          '<tr><td><a href="' +
          escapeHtml(githubUrl(name)) +
          '" target="_blank" rel="noopener noreferrer">' +
          escapeHtml(name) +
          "</a></td>" +
          [
            repo.stars,
            repo.downloads,
            countOrZero(repo.npmDownloads),
            countOrZero(repo.pypiDownloads),
            repo.stars7d,
            repo.stars30d,
          ]
            .map(function (v) {
              return '<td class="num">' + escapeHtml(fmt(v)) + "</td>";
            })
            .join("") +
          "</tr>"
        );
      })
      .join("");
  }

  function trafficSeries(traffic, key) {
    return list(traffic.daily).map(function (day) {
      var d = isObject(day) ? day : {};
      return { date: d.date, value: d[key] == null ? 0 : d[key] };
    });
  }

  function drawCharts(doc) {
    if (owners) doc = owners.view(doc);
    var charts = window.QuillonCharts;
    var root = getComputedStyle(document.documentElement);
    var starsColor = root.getPropertyValue("--chart-stars").trim();
    var downloadsColor = root.getPropertyValue("--chart-downloads").trim();
    var trafficColor = root.getPropertyValue("--chart-traffic").trim() || "#6366f1";
    var series = isObject(doc.series) ? doc.series : {};
    var traffic = isObject(series.traffic) ? series.traffic : {};
    var meta = isObject(doc.meta) ? doc.meta : {};
    el.starsDailySub.textContent =
      meta.hasStarHistory === true ? "From star history" : "From snapshots";

    var plans = [
      ["chart-stars-daily", list(series.starsDaily), starsColor, "bars", "No star deltas yet", "New stars", true],
      ["chart-downloads-daily", list(series.downloadsDaily), downloadsColor, "bars", "Need more daily snapshots", "New downloads", true],
      ["chart-stars-cumulative", list(series.starsCumulative), starsColor, "line", "Refresh to load totals", undefined, false],
      ["chart-downloads-total", list(series.downloadsTotal), downloadsColor, "line", "Refresh to load totals", undefined, false],
      ["chart-traffic-views", trafficSeries(traffic, "views"), trafficColor, "bars", "Refresh to collect traffic snapshots", "Views", false],
      ["chart-traffic-clones", trafficSeries(traffic, "clones"), trafficColor, "bars", "Refresh to collect traffic snapshots", "Clones", false],
    ];
    plans.forEach(function (plan) {
      var options = {
        color: plan[2],
        mode: plan[3],
        emptyText: plan[4],
        valueLabel: plan[5],
        tooltips: plan[6],
      };
      charts.drawLineChart($(plan[0]), plan[1], options);
      if (a11y) a11y.describeChart($(plan[0]), plan[1], options);
    });
  }

  // "API 4,210/5,000, resets 14:05" (the reset in local time); "" without a usable budget.
  function budgetText(budget) {
    if (!isObject(budget)) return "";
    var numbers = [budget.limit, budget.remaining, budget.resetAt];
    for (var i = 0; i < numbers.length; i++) {
      if (typeof numbers[i] !== "number" || !Number.isFinite(numbers[i])) return "";
    }
    var reset = new Date(budget.resetAt);
    if (Number.isNaN(reset.getTime())) return "";
    var hhmm = String(reset.getHours()).padStart(2, "0") + ":" + String(reset.getMinutes()).padStart(2, "0");
    return "API " + fmt(budget.remaining) + "/" + fmt(budget.limit) + ", resets " + hhmm;
  }

  function renderStatusLine(doc) {
    var meta = isObject(doc.meta) ? doc.meta : {};
    var health = isObject(doc.health) ? doc.health : EMPTY_DASHBOARD.health;
    var issueCount = Number(health.issueCount) || 0;
    var line =
      formatRelative(meta.lastSnapshotAt) +
      " · " +
      (meta.snapshotCount == null ? 0 : meta.snapshotCount) +
      " snaps · " +
      (issueCount !== 0 ? issueCount + " attention" : "health ok");
    var budget = budgetText(state.apiBudget);
    if (budget) line += " · " + budget;
    el.lastUpdated.textContent = line;
    el.lastUpdated.title = line;
    renderTimings();
  }

  // ---- Health lists ----

  function runBadge(run) {
    var status = text(run.status).toLowerCase();
    var conclusion = text(run.conclusion).toLowerCase();
    if (["in_progress", "queued", "waiting", "pending"].indexOf(status) >= 0) {
      return { label: status, cls: "info" };
    }
    if (conclusion === "success") return { label: "success", cls: "ok" };
    if (["failure", "timed_out", "cancelled", "startup_failure"].indexOf(conclusion) >= 0) {
      return { label: conclusion, cls: "error" };
    }
    if (conclusion) return { label: conclusion, cls: "warn" };
    return { label: status || "unknown", cls: "info" };
  }

  function hasNoAssets(release) {
    var count = release.assetCount;
    return count != null && count !== "" && Number(count) === 0;
  }

  function releaseFlags(release, noAssetsFlag) {
    var flags = [];
    if (release.draft) flags.push("draft");
    if (release.prerelease) flags.push("pre");
    if (hasNoAssets(release)) flags.push(noAssetsFlag);
    return flags;
  }

  function releaseBadge(release) {
    var flags = releaseFlags(release, "no assets");
    var cls = release.draft || hasNoAssets(release) ? "error" : release.prerelease ? "warn" : "ok";
    return { label: flags.length ? flags[0] : "release", cls: cls, flags: flags };
  }

  function issueLink(issue) {
    return safeUrl(issue.runUrl) || safeUrl(issue.releaseUrl) || githubUrl(issue.repo);
  }

  function issueClass(issue) {
    var severity = issue.severity;
    return severity === "error" || severity === "warn" || severity === "info" ? severity : "info";
  }

  function downloadsText(release) {
    return fmt(release.downloads == null ? 0 : release.downloads) + " dl";
  }

  function opsRow(repo, link, badge, detail, copyText) {
    return (
      '<div class="ops-row"><div class="ops-row-main"><div class="ops-row-top">' +
      '<a class="ops-repo" href="' +
      escapeHtml(link) +
      '" target="_blank" rel="noopener noreferrer">' +
      escapeHtml(repo) +
      '</a><span class="ops-badge ' +
      escapeHtml(badge.cls) +
      '">' +
      escapeHtml(badge.label) +
      '</span></div><div class="ops-msg" title="' +
      escapeHtml(detail) +
      '">' +
      escapeHtml(detail) +
      '</div></div><button type="button" class="ops-copy-one" title="Copy row" data-copy="' +
      escapeHtml(encodeURIComponent(copyText)) +
      '">Copy</button></div>'
    );
  }

  function emptyLine(message) {
    return '<div class="ops-empty">' + escapeHtml(message) + "</div>";
  }

  function healthOf(doc) {
    return doc && isObject(doc.health) ? doc.health : EMPTY_DASHBOARD.health;
  }

  function renderHealth(doc) {
    var health = healthOf(doc);
    var fetched = health.fetchedAt != null;
    var issues = list(health.issues);
    var builds = list(health.builds);
    var releases = list(health.releases);

    el.healthTabCount.textContent = String(issues.length);
    el.healthTabCount.title = issues.length ? issues.length + " items need attention" : "";
    setHidden(el.healthTabCount, issues.length === 0);
    el.issuesMeta.textContent = issues.length ? String(issues.length) : "Clear";
    el.buildsMeta.textContent = builds.length ? String(builds.length) : "—";
    el.releasesMeta.textContent = releases.length ? String(releases.length) : "—";

    el.issuesList.innerHTML = issues.length
      ? issues
          .map(function (item) {
            var issue = isObject(item) ? item : {};
            var repo = text(issue.repo);
            var kind = issue.kind ? String(issue.kind).replace(/_/g, " ") : "issue";
            var message = text(issue.message);
            var link = issueLink(issue);
            return opsRow(
              repo,
              link,
              { label: kind, cls: issueClass(issue) },
              message,
              repo + ": " + message + "\n" + link,
            );
          })
          .join("")
      : emptyLine(fetched ? "No open issues across listed repos" : "Refresh to scan builds & releases");

    el.buildsList.innerHTML = builds.length
      ? builds
          .map(function (item) {
            var run = isObject(item) ? item : {};
            var repo = text(run.repo);
            var badge = runBadge(run);
            var detail = [text(run.name), text(run.branch), formatShortInstant(run.createdAt)]
              .filter(Boolean)
              .join(" · ");
            var link = safeUrl(run.url) || githubUrl(repo, "/actions");
            var copy =
              repo +
              " · " +
              text(run.name) +
              " · " +
              badge.label +
              (run.branch ? " · " + run.branch : "") +
              "\n" +
              link;
            return opsRow(repo, link, badge, detail, copy);
          })
          .join("")
      : emptyLine(fetched ? "No workflow runs found" : "Refresh to load builds");

    el.releasesList.innerHTML = releases.length
      ? releases
          .map(function (item) {
            var release = isObject(item) ? item : {};
            var repo = text(release.repo);
            var badge = releaseBadge(release);
            var detail = [text(release.tag), formatShortInstant(release.publishedAt), downloadsText(release)]
              .filter(Boolean)
              .join(" · ");
            var link = safeUrl(release.url) || githubUrl(repo, "/releases");
            var copy =
              repo +
              " · " +
              text(release.tag) +
              (badge.flags.length ? " (" + badge.flags.join(", ") + ")" : "") +
              " · " +
              downloadsText(release) +
              "\n" +
              link;
            return opsRow(repo, link, badge, detail, copy);
          })
          .join("")
      : emptyLine(fetched ? "No releases published" : "Refresh to load releases");
  }

  // ---- Copying ----

  function listCopyText(kind) {
    var health = healthOf(state.lastDashboard);
    var generated = "Generated " + new Date().toISOString();
    var lines;
    if (kind === "issues") {
      var issues = list(health.issues);
      if (!issues.length) return "No attention items.";
      lines = ["Quillon — Attention", generated, ""];
      issues.forEach(function (item) {
        var issue = isObject(item) ? item : {};
        lines.push("- [" + text(issue.severity || "info") + "] " + text(issue.repo) + ": " + text(issue.message));
        lines.push("  " + issueLink(issue));
      });
    } else if (kind === "builds") {
      var builds = list(health.builds);
      if (!builds.length) return "No recent builds.";
      lines = ["Quillon — Recent builds", generated, ""];
      builds.forEach(function (item) {
        var run = isObject(item) ? item : {};
        lines.push(
          "- " +
            text(run.repo) +
            " · " +
            text(run.name) +
            " · " +
            runBadge(run).label +
            (run.branch ? " · " + run.branch : ""),
        );
        var url = safeUrl(run.url);
        if (url) lines.push("  " + url);
      });
    } else {
      var releases = list(health.releases);
      if (!releases.length) return "No recent releases.";
      lines = ["Quillon — Recent releases", generated, ""];
      releases.forEach(function (item) {
        var release = isObject(item) ? item : {};
        var flags = releaseFlags(release, "no-assets");
        lines.push(
          "- " +
            text(release.repo) +
            " · " +
            text(release.tag) +
            (flags.length ? " (" + flags.join(", ") + ")" : "") +
            " · " +
            downloadsText(release),
        );
        var url = safeUrl(release.url);
        if (url) lines.push("  " + url);
      });
    }
    return lines.join("\n");
  }

  // ---- Export ----

  // The status line of the view whose export the program is still saving (it reports on
  // "export:done" once the user has chosen where).
  var pendingExportStatus = null;

  function setExportStatus(node, message) {
    if (!node) return;
    node.textContent = message;
    node.title = message;
  }

  // The browser host hands the file over; the browser saves it where its user keeps downloads.
  function downloadFile(download) {
    var name = text(download.fileName) || "quillon-export.csv";
    var type = /\.json$/.test(name) ? "application/json" : "text/csv";
    var url = URL.createObjectURL(new Blob([text(download.text)], { type: type + ";charset=utf-8" }));
    var link = document.createElement("a");
    link.href = url;
    link.download = name;
    link.hidden = true;
    document.body.appendChild(link);
    link.click();
    link.remove();
    // The download has started by then; the text is not needed again.
    setTimeout(function () {
      URL.revokeObjectURL(url);
    }, 60000);
    return name;
  }

  async function exportView(button) {
    if (!window.quillon) return;
    var view = button.getAttribute("data-export-view");
    var select = $("export-what-" + view);
    var status = $("export-status-" + view);
    var rangeDays = state.range === "all" ? "all" : Number(state.range);
    button.disabled = true;
    setExportStatus(status, "Exporting\u2026");
    try {
      var answer = await window.quillon.exportSave({
        what: select.value,
        rangeDays: rangeDays,
        format: "csv",
      });
      if (!isObject(answer) || answer.ok !== true) {
        throw new Error(isObject(answer) && answer.error != null ? String(answer.error) : "no answer");
      }
      if (isObject(answer.download)) {
        setExportStatus(status, "Downloaded " + downloadFile(answer.download));
      } else {
        pendingExportStatus = status;
        setExportStatus(status, "Choose where to save\u2026");
      }
    } catch (err) {
      logError("export: " + errorMessage(err));
      setExportStatus(status, "Export failed: " + errorMessage(err));
    } finally {
      button.disabled = false;
    }
  }

  function onExportDone(payload) {
    var status = pendingExportStatus;
    pendingExportStatus = null;
    if (!status || !isObject(payload)) return;
    if (payload.ok === true) {
      setExportStatus(status, "Saved to " + text(payload.path));
    } else if (payload.cancelled === true) {
      setExportStatus(status, "");
    } else {
      setExportStatus(status, "Export failed: " + text(payload.error));
    }
  }

  async function copyText(value, button) {
    var textToCopy = text(value).trim();
    if (!textToCopy) return;
    try {
      if (!navigator.clipboard || typeof navigator.clipboard.writeText !== "function") {
        throw new Error("clipboard not available");
      }
      await navigator.clipboard.writeText(textToCopy);
    } catch (err) {
      logError("copy failed: " + errorMessage(err));
      return;
    }
    if (!button) return;
    if (!button.dataset.restLabel) button.dataset.restLabel = button.textContent;
    button.textContent = "Copied";
    clearTimeout(copyTimers.get(button));
    copyTimers.set(
      button,
      setTimeout(function () {
        button.textContent = button.dataset.restLabel;
      }, COPY_CONFIRM_MS),
    );
  }

  function onListClick(event) {
    var target = event.target instanceof Element ? event.target.closest("[data-copy]") : null;
    if (!target || !event.currentTarget.contains(target)) return;
    event.preventDefault();
    var raw = target.getAttribute("data-copy");
    var decoded;
    try {
      decoded = decodeURIComponent(raw);
    } catch (err) {
      decoded = raw;
    }
    copyText(decoded, target);
  }

  // ---- Onboarding and demo ----

  function renderOnboarding(doc) {
    if (doc.onboardingComplete === true || state.onboardingDismissed) {
      setHidden(el.onboarding, true);
    } else if (doc !== EMPTY_DASHBOARD) {
      setHidden(el.onboarding, false);
    }
  }

  function afterOnboarding() {
    if (!state.lastStatus || !state.lastStatus.authenticated) signIn();
    else startFetch(false, "Fetching your repos…");
  }

  function finishOnboarding() {
    setHidden(el.onboarding, true);
    state.onboardingDismissed = true;
    if (state.lastDashboard && state.lastDashboard !== EMPTY_DASHBOARD) {
      state.lastDashboard.onboardingComplete = true;
    }
    if (!window.quillon) return;
    window.quillon.completeOnboarding().catch(function () {});
  }

  async function dismissDemo() {
    if (!window.quillon) return;
    try {
      await window.quillon.dismissDemo();
    } catch (err) {
      logError("dismiss demo: " + errorMessage(err));
    }
    afterOnboarding();
  }

  // ---- The whole document ----

  function renderDashboard(doc) {
    if (!isObject(doc)) doc = EMPTY_DASHBOARD;
    state.lastDashboard = doc;
    var shown = renderMetrics(doc);
    renderStatusLine(doc);
    setHidden(el.demoBanner, doc.demoMode !== true);
    renderOnboarding(doc);
    // The metrics first, then the charts and the tables in tasks of their own, so that a large
    // document never holds up input for long.
    window.QuillonSteps.run("dashboard", [
      function () {
        drawCharts(doc);
      },
      function () {
        renderRepoTable(list(shown.repos));
        renderReferrers(trafficOf(shown));
        archive.render(doc);
      },
      function () {
        renderHealth(doc);
      },
    ]);
  }

  // The metrics of the owner the filter shows (the whole portfolio without one); answers the
  // figures shown, for the table and the referrers.
  function renderMetrics(doc) {
    if (owners) owners.render(doc);
    var shown = owners ? owners.view(doc) : doc;
    var metrics = isObject(shown.metrics) ? shown.metrics : {};
    el.kpiGrid.innerHTML = kpiCardsHtml(KPI_CARDS, metrics);
    el.trafficKpiGrid.innerHTML = kpiCardsHtml(TRAFFIC_CARDS, metrics);
    return shown;
  }

  function trafficOf(shown) {
    var series = isObject(shown.series) ? shown.series : {};
    return isObject(series.traffic) ? series.traffic : {};
  }

  // The figures that follow the owner filter: metrics, referrers, the table and the charts.
  function renderFigures(doc) {
    var shown = renderMetrics(doc);
    renderReferrers(trafficOf(shown));
    renderRepoTable(list(shown.repos));
    drawCharts(doc);
  }

  // ---- Boot ----

  function collectElements() {
    el.ghBadge = $("gh-badge");
    el.authBadge = $("auth-badge");
    el.btnInstall = $("btn-install-gh");
    el.btnSignIn = $("btn-auth-login");
    el.lastUpdated = $("last-updated");
    el.timingStats = $("timing-stats");
    el.viewTabs = $("view-tabs");
    el.viewTabButtons = Array.prototype.slice.call(el.viewTabs.querySelectorAll(".view-tab"));
    el.healthTabCount = $("health-tab-count");
    el.rangeTabs = $("range-tabs");
    el.rangeTabButtons = Array.prototype.slice.call(el.rangeTabs.querySelectorAll(".range-tab"));
    el.btnDebug = $("btn-debug");
    el.btnHistory = $("btn-star-history");
    el.btnRefresh = $("btn-refresh");
    el.btnArchiveRefresh = $("btn-archive-refresh");
    el.progressBar = $("progress-bar");
    el.progressText = $("progress-text");
    el.progressElapsed = $("progress-elapsed");
    el.logPanel = $("log-panel");
    el.mainPanels = $("main-panels");
    el.panes = Array.prototype.slice.call(el.mainPanels.querySelectorAll(".view-pane"));
    el.kpiGrid = $("kpi-grid");
    el.trafficKpiGrid = $("traffic-kpi-grid");
    el.starsDailySub = $("stars-daily-sub");
    el.splitter = $("split-table");
    el.repoCount = $("repo-count");
    el.repoBody = $("repo-tbody");
    el.referrers = $("referrers-list");
    el.issuesMeta = $("issues-meta");
    el.buildsMeta = $("builds-meta");
    el.releasesMeta = $("releases-meta");
    el.issuesList = $("issues-list");
    el.buildsList = $("builds-list");
    el.releasesList = $("releases-list");
    el.onboarding = $("onboarding-overlay");
    el.demoBanner = $("demo-banner");
    Array.prototype.forEach.call(document.querySelectorAll("[hidden]"), function (node) {
      hiddenByAttribute.add(node);
    });
  }

  function setPlatformClass() {
    var platform = text(navigator.platform);
    if (platform.indexOf("Mac") >= 0) document.body.classList.add("platform-darwin");
    else if (platform.indexOf("Win") >= 0) document.body.classList.add("platform-win32");
    var bridge = window.trellisBridge;
    if (bridge && typeof bridge.hasWindowControls === "function" && !bridge.hasWindowControls()) {
      document.body.classList.add("no-window-controls");
    }
  }

  function wire() {
    el.btnInstall.addEventListener("click", installGh);
    el.btnSignIn.addEventListener("click", signIn);
    el.btnRefresh.addEventListener("click", refresh);
    el.btnArchiveRefresh.addEventListener("click", refresh);
    el.btnHistory.addEventListener("click", function () {
      startFetch(true, "Fetching star history…");
    });
    el.btnDebug.addEventListener("click", toggleDebug);
    el.viewTabs.addEventListener("click", function (event) {
      var tab = event.target instanceof Element ? event.target.closest("[data-view]") : null;
      if (tab && el.viewTabs.contains(tab)) showView(tab.getAttribute("data-view"));
    });
    el.rangeTabButtons.forEach(function (tab) {
      tab.addEventListener("click", function () {
        onRangeClick(tab);
      });
    });
    wireSplitter();
    [el.issuesList, el.buildsList, el.releasesList].forEach(function (node) {
      node.addEventListener("click", onListClick);
    });
    [
      ["btn-copy-issues", "issues"],
      ["btn-copy-builds", "builds"],
      ["btn-copy-releases", "releases"],
    ].forEach(function (pair) {
      var button = $(pair[0]);
      button.addEventListener("click", function () {
        copyText(listCopyText(pair[1]), button);
      });
    });
    document.querySelectorAll("[data-export-view]").forEach(function (button) {
      button.addEventListener("click", function () {
        exportView(button);
      });
    });
    $("btn-onboarding-start").addEventListener("click", function () {
      finishOnboarding();
      afterOnboarding();
    });
    $("btn-onboarding-dismiss").addEventListener("click", finishOnboarding);
    $("btn-dismiss-demo").addEventListener("click", dismissDemo);
    window.addEventListener("focus", onWindowFocus);

    if (window.quillon) {
      window.quillon.onFetchProgress(onFetchProgress);
      window.quillon.onFetchDone(onFetchDone);
      window.quillon.onDashboardUpdated(function (doc) {
        renderDashboard(doc);
      });
      window.quillon.onLogEntry(appendLog);
      window.quillon.onUpdaterStatus(showUpdateStatus);
      window.quillon.onArchiveStatus(archive.applyStatus);
      window.quillon.onNotification(archive.notify);
      window.quillon.onExportDone(onExportDone);
      window.quillon.onNotificationsUpdated(notices.render);
      window.quillon.onSettingsChanged(function (settings) {
        if (settingsPanel) settingsPanel.showSwitches(settings);
      });
      window.quillon.onNotificationOpen(function (payload) {
        if (isObject(payload) && typeof payload.view === "string") showView(payload.view);
      });
      notices.refresh();
    }
    // In the browser the toast is the notification: a click on it opens its view.
    $("toast").addEventListener("click", function (event) {
      if (event.target.closest(".toast-close")) return;
      var view = $("toast").getAttribute("data-action");
      if (view) showView(view);
    });
  }

  // The updater's start-up and daily checks say what they found in a quiet line: a newer
  // version, or why the last check or install failed; an up-to-date check clears it.
  function showUpdateStatus(payload) {
    var el = $("update-status");
    if (!el || !payload || typeof payload !== "object") return;
    var detail = typeof payload.detail === "string" ? payload.detail : "";
    var line = "";
    if (payload.status === "available" && detail) line = "Version " + detail + " available";
    else if (payload.status === "error") line = "Update failed: " + (detail || "unknown error");
    else if (payload.status !== "uptodate") return;
    el.textContent = line;
    el.title = line;
    el.classList.toggle("error", payload.status === "error");
    el.hidden = line === "";
  }

  function watchChartSizes() {
    if (typeof ResizeObserver !== "function") return;
    var observer = new ResizeObserver(function () {
      if ((state.view === "analytics" || state.view === "traffic") && state.lastDashboard) {
        drawCharts(state.lastDashboard);
      }
    });
    Array.prototype.forEach.call(document.querySelectorAll(".chart-body"), function (body) {
      observer.observe(body);
    });
  }

  function applyStoredSettings(settings) {
    var s = isObject(settings) ? settings : {};
    if (typeof s.githubHost === "string" && GITHUB_HOST.test(s.githubHost)) {
      var port = s.githubHost.indexOf(":") >= 0 ? Number(s.githubHost.split(":")[1]) : 0;
      if (port <= 65535) GITHUB_WEB = "https://" + s.githubHost;
    }
    if (settingsPanel) settingsPanel.show(s);
    if (owners) owners.restore(s);
    setDebugShown(s.showDebugBar === true);
    if (isObject(s.layout) && typeof s.layout.tableH === "number" && Number.isFinite(s.layout.tableH)) {
      state.layout = Object.assign({}, s.layout);
      applyLayout();
    }
    if (typeof s.activeView === "string") showView(s.activeView, false);
  }

  async function startUp() {
    var quillon = window.quillon;
    try {
      await quillon.ready();
    } catch (err) {
      setBadge(el.authBadge, "Startup error", "error");
      logError("boot: " + errorMessage(err));
      return;
    }
    try {
      applyStoredSettings(await quillon.getSettings());
    } catch (err) {
      setDebugShown(false);
    }
    await Promise.all([loadTimings(), loadDashboard(), checkAuth()]);
    await loadLogs();
    if (state.debugShown) renderLog();
  }

  function boot() {
    if (!window.QuillonCharts || !window.QuillonArchive) {
      var auth = $("auth-badge");
      var gh = $("gh-badge");
      if (auth) setBadge(auth, "JS load error", "error");
      if (gh) setBadge(gh, "gh ?", "error");
      return;
    }
    collectElements();
    archive = window.QuillonArchive.create({ githubUrl: githubUrl });
    if (window.QuillonSettings) {
      settingsPanel = window.QuillonSettings.create({
        save: function (partial) {
          if (!window.quillon) return Promise.reject(new Error("no connection to Quillon"));
          return window.quillon.setSettings(partial);
        },
        onSaved: function (partial) {
          logInfo("Settings saved: " + JSON.stringify(partial));
        },
      });
    }
    notices = window.QuillonNotices.create({ onOpen: showView });
    if (window.QuillonA11y) {
      a11y = window.QuillonA11y.create({
        tableHeight: function () {
          return state.layout.tableH;
        },
        tableBounds: function () {
          return { min: TABLE_MIN_H, max: tableMaxHeight() };
        },
        resizeTable: resizeTable,
      });
    }
    if (window.QuillonOwners) {
      owners = window.QuillonOwners.create({
        save: saveSettings,
        onChange: function () {
          if (state.lastDashboard) renderFigures(state.lastDashboard);
        },
      });
    }
    setPlatformClass();
    if (window.trellisBridge && typeof window.trellisBridge.bindWindowControls === "function") {
      window.trellisBridge.bindWindowControls(document);
    }
    window.__quillonRender = renderDashboard;
    wire();
    watchChartSizes();
    renderDashboard(EMPTY_DASHBOARD);
    applyLayout();
    showView("analytics", false);

    if (!window.quillon) {
      if (!window.__quillonWebMode) {
        setBadge(el.authBadge, "No bridge", "error");
        logError("preload bridge missing");
      }
      return;
    }
    startUp();
  }

  boot();
})();
