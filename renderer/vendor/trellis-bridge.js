// trellis page bridge: the one way a trellis application's page reaches its shell.
//
// The host injects its script interface as the frozen global `__SHELL__` before any page
// script runs: invoke(cmd, args) -> Promise, listen(event, handler) -> Promise<unlisten>
// (the handler receives the payload), and window accessors returning a handle with
// minimize, maximize, unmaximize, isMaximized, close (and, where granted, destroy).
(function () {
  "use strict";

  var MISSING_MESSAGE =
    "Shell script interface (window.__SHELL__) is not available: " +
    "turn on the host's globalScriptInterface option so that it is injected before the page's scripts";

  // Throws when the host gave the page no script interface, or one without its command part.
  function shell() {
    var api = window.__SHELL__;
    if (!api || typeof api.invoke !== "function") {
      throw new Error(MISSING_MESSAGE);
    }
    return api;
  }

  function invoke(cmd, args) {
    var api;
    try {
      api = shell();
    } catch (err) {
      return Promise.reject(err);
    }
    return api.invoke(cmd, args === undefined || args === null ? {} : args);
  }

  // Throws at once without a script interface, so that a subscription never fails silently.
  function listen(event, handler) {
    var api = shell();
    if (typeof api.listen !== "function") {
      throw new Error(MISSING_MESSAGE);
    }
    return api.listen(event, function (payload) {
      handler(payload);
    });
  }

  function getCurrentWindow() {
    var api = shell();
    if (typeof api.currentWebviewWindow === "function") return api.currentWebviewWindow();
    if (typeof api.currentWindow === "function") return api.currentWindow();
    throw new Error("Shell window interface is not available");
  }

  async function closeCurrentWindow() {
    shell();
    try {
      var win = getCurrentWindow();
      if (typeof win.destroy === "function") {
        await win.destroy();
      } else {
        await win.close();
      }
    } catch (err) {
      window.close();
    }
  }

  // Soft close: the shell raises its close request, which the tray shell turns into a hide.
  async function closeWindow() {
    shell();
    try {
      await getCurrentWindow().close();
    } catch (err) {
      window.close();
    }
  }

  async function minimizeWindow() {
    shell();
    try {
      await getCurrentWindow().minimize();
    } catch (err) {
      /* a window that cannot minimize stays as it is */
    }
  }

  async function toggleMaximizeWindow() {
    shell();
    try {
      var win = getCurrentWindow();
      if (await win.isMaximized()) {
        await win.unmaximize();
      } else {
        await win.maximize();
      }
    } catch (err) {
      /* likewise for maximize */
    }
  }

  var WINDOW_ACTIONS = {
    minimize: minimizeWindow,
    maximize: toggleMaximizeWindow,
    close: closeWindow,
  };

  // Wires every [data-window-action] element under `root` once; repeated calls are harmless.
  function bindWindowControls(root) {
    var scope = root || document;
    var elements = scope.querySelectorAll("[data-window-action]");
    Array.prototype.forEach.call(elements, function (el) {
      if (el.dataset.windowBound === "1") return;
      el.dataset.windowBound = "1";
      el.addEventListener("click", function (event) {
        event.preventDefault();
        var action = WINDOW_ACTIONS[el.getAttribute("data-window-action")];
        if (!action) return;
        action().catch(function (err) {
          console.error(err);
        });
      });
    });
  }

  // False when the host's window has a frame of its own (the browser host), so that the
  // page's window buttons and drag region have nothing to drive.
  function hasWindowControls() {
    var api = window.__SHELL__;
    return !(api && api.windowControls === false);
  }

  window.trellisBridge = {
    invoke: invoke,
    hasWindowControls: hasWindowControls,
    listen: listen,
    getCurrentWindow: getCurrentWindow,
    closeCurrentWindow: closeCurrentWindow,
    closeWindow: closeWindow,
    minimizeWindow: minimizeWindow,
    toggleMaximizeWindow: toggleMaximizeWindow,
    bindWindowControls: bindWindowControls,
    getSettings: function () {
      return invoke("settings_get");
    },
    setSettings: function (partial) {
      return invoke("settings_set", { partial: partial });
    },
    getAppState: function () {
      return invoke("app_get_state");
    },
    onSettingsChanged: function (cb) {
      return listen("settings:changed", cb);
    },
    onTrayAction: function (cb) {
      return listen("tray:action", cb);
    },
    onCheckUpdates: function (cb) {
      return listen("tray:check-updates", cb);
    },
    onUpdaterStatus: function (cb) {
      return listen("updater:status", cb);
    },
  };
})();
