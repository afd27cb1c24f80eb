// Quillon's command facade over trellisBridge: one method per application command, each
// given up on after a fixed time so that a core that never answers cannot hang the page.
(function () {
  "use strict";

  var bridge = window.trellisBridge;
  if (!bridge) {
    console.error("trellisBridge missing — load vendor/trellis-bridge.js first");
    return;
  }

  var DEFAULT_TIMEOUT_MS = 30000;
  var INSTALL_TIMEOUT_MS = 180000;

  // Races the command against a timer. The command is not cancelled; a late answer is dropped.
  function timed(cmd, args, ms) {
    var limit = ms || DEFAULT_TIMEOUT_MS;
    var timeout = new Promise(function (_, reject) {
      setTimeout(function () {
        reject(new Error("IPC timeout (" + cmd + ")"));
      }, limit);
    });
    return Promise.race([bridge.invoke(cmd, args || {}), timeout]);
  }

  // Subscribes and hands back an unsubscribe function at once. Calling it before the shell has
  // confirmed the subscription does nothing.
  function subscribe(event, cb) {
    var unlisten = null;
    bridge.listen(event, cb).then(
      function (fn) {
        unlisten = fn;
      },
      function (err) {
        console.error("subscribe " + event + ":", err);
      },
    );
    return function () {
      if (typeof unlisten === "function") {
        var fn = unlisten;
        unlisten = null;
        fn();
      }
    };
  }

  window.quillon = {
    ready: function () {
      return timed("renderer_ready");
    },
    checkAuth: function () {
      return timed("auth_check");
    },
    getGhStatus: function () {
      return timed("gh_status");
    },
    installGh: function () {
      return timed("gh_install", {}, INSTALL_TIMEOUT_MS);
    },
    authLogin: function () {
      return timed("auth_login");
    },
    getDashboard: function (rangeDays) {
      return timed("dashboard_get", { rangeDays: rangeDays });
    },
    getSettings: function () {
      return bridge.getSettings();
    },
    setSettings: function (partial) {
      return bridge.setSettings(partial);
    },
    runFetch: function (options) {
      return timed("fetch_run", { options: options || {} });
    },
    getFetchStatus: function () {
      return timed("fetch_status");
    },
    getTimings: function () {
      return timed("timings_get");
    },
    getLogs: function (limit) {
      return timed("logs_get", { limit: limit || 80 });
    },
    getLogPath: function () {
      return timed("logs_path");
    },
    seedDemo: function () {
      return timed("seed_demo");
    },
    completeOnboarding: function () {
      return timed("complete_onboarding");
    },
    dismissDemo: function () {
      return timed("dismiss_demo");
    },
    // { what, rangeDays, format }: the program asks where to save and reports on "export:done",
    // or (in a browser) answers the file for the page to download.
    exportSave: function (args) {
      return timed("export_save", args);
    },
    onFetchProgress: function (cb) {
      return subscribe("fetch:progress", cb);
    },
    onFetchDone: function (cb) {
      return subscribe("fetch:done", cb);
    },
    onDashboardUpdated: function (cb) {
      return subscribe("dashboard:updated", cb);
    },
    onLogEntry: function (cb) {
      return subscribe("log:entry", cb);
    },
    onUpdaterStatus: function (cb) {
      return subscribe("updater:status", cb);
    },
    onExportDone: function (cb) {
      return subscribe("export:done", cb);
    },
    onArchiveStatus: function (cb) {
      return subscribe("archive:status", cb);
    },
    recentNotifications: function () {
      return timed("notifications_recent");
    },
    // The kept notifications changed: the new list, newest first.
    onNotificationsUpdated: function (cb) {
      return subscribe("notifications:updated", cb);
    },
    // A desktop notification was clicked: the view it is about.
    onNotificationOpen: function (cb) {
      return subscribe("notification:open", cb);
    },
    // The settings store changed (the page's own saves and the tray's check items): all of it.
    onSettingsChanged: function (cb) {
      return subscribe("settings:changed", cb);
    },
    // Sent only by the browser host, in place of a desktop notification.
    onNotification: function (cb) {
      return subscribe("notification", cb);
    },
  };
})();
