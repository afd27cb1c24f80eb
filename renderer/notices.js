// The Health view's "Recent" list: what the program told the user after its fetches (kept in
// notifications.json, newest first). app.js asks for a refresh after each fetch and when a
// notification is opened; this file owns the list's elements.
(function () {
  "use strict";

  var KIND_LABELS = {
    ciFailed: "build",
    release: "release",
    downloads: "downloads",
    starDigest: "stars",
    stars: "stars",
    trafficSpike: "traffic",
    referrer: "referrer",
    archive: "archive",
  };

  function isObject(value) {
    return value !== null && typeof value === "object" && !Array.isArray(value);
  }

  function text(value) {
    return value == null ? "" : String(value);
  }

  function when(at) {
    if (typeof at !== "number" || !Number.isFinite(at)) return "";
    return new Date(at).toLocaleString();
  }

  function create(options) {
    var list = document.getElementById("notices-list");
    var meta = document.getElementById("notices-meta");
    var onOpen = options && typeof options.onOpen === "function" ? options.onOpen : function () {};

    function row(item) {
      var line = document.createElement("div");
      line.className = "ops-row notice-row";
      var main = document.createElement("div");
      main.className = "ops-row-main";
      var top = document.createElement("div");
      top.className = "ops-row-top";
      var badge = document.createElement("span");
      badge.className = "ops-badge " + (item.kind === "ciFailed" ? "error" : "info");
      badge.textContent = KIND_LABELS[item.kind] || "notice";
      var time = document.createElement("span");
      time.className = "ops-meta";
      time.textContent = when(item.at);
      top.appendChild(badge);
      top.appendChild(time);
      var msg = document.createElement("div");
      msg.className = "ops-msg";
      msg.textContent = text(item.text);
      msg.title = text(item.text);
      main.appendChild(top);
      main.appendChild(msg);
      line.appendChild(main);
      var view = text(item.view);
      if (view) {
        line.setAttribute("data-view", view);
        line.addEventListener("click", function () {
          onOpen(view);
        });
      }
      return line;
    }

    function render(items) {
      var notices = Array.isArray(items) ? items.filter(isObject) : [];
      meta.textContent = notices.length ? String(notices.length) : "—";
      list.textContent = "";
      if (!notices.length) {
        var empty = document.createElement("div");
        empty.className = "ops-empty";
        empty.textContent = "Nothing new yet: notifications of later fetches show here";
        list.appendChild(empty);
        return;
      }
      notices.forEach(function (item) {
        list.appendChild(row(item));
      });
    }

    function refresh() {
      if (!window.quillon || typeof window.quillon.recentNotifications !== "function") {
        render([]);
        return Promise.resolve();
      }
      return window.quillon.recentNotifications().then(render, function (err) {
        console.error("recent notifications:", err);
      });
    }

    render([]);
    return { render: render, refresh: refresh };
  }

  window.QuillonNotices = { create: create };
})();
