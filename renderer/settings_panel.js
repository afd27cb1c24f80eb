// The Settings panel: whose repositories a fetch lists (owners, visibility, forks, archived),
// how often it runs by itself, and the notification switches (notify_settings.js). It reads and
// writes the shell's settings store through the page's bridge, and checks logins before
// anything is saved.
(function () {
  "use strict";

  var LOGIN = /^[A-Za-z0-9](?:[A-Za-z0-9]|-(?=[A-Za-z0-9])){0,38}$/;
  var VISIBILITIES = ["public", "private", "all"];
  var MIN_HOURS = 1;
  var MAX_HOURS = 168;

  // The logins of a text of names separated by commas or white space; `bad` is the first
  // word that is no GitHub login, or null.
  function parseOwners(text) {
    var words = String(text)
      .split(/[\s,]+/)
      .filter(function (w) {
        return w !== "";
      });
    var owners = [];
    var bad = null;
    words.forEach(function (w) {
      if (!LOGIN.test(w)) {
        if (bad === null) bad = w;
      } else if (owners.indexOf(w) < 0) {
        owners.push(w);
      }
    });
    return { owners: owners, bad: bad };
  }

  // `options.save(partial)` resolves once the store holds the keys; `options.onSaved(partial)`
  // lets the page follow what changed.
  function create(options) {
    var $ = function (id) {
      return document.getElementById(id);
    };
    var el = {
      button: $("btn-settings"),
      panel: $("settings-panel"),
      form: $("settings-form"),
      owners: $("settings-owners"),
      visibility: $("settings-visibility"),
      forks: $("settings-forks"),
      archived: $("settings-archived"),
      hours: $("settings-hours"),
      status: $("settings-status"),
      close: $("btn-settings-close"),
    };

    var switches = window.QuillonNotifySettings ? window.QuillonNotifySettings.create({ save: options.save }) : null;

    function setOpen(open) {
      el.panel.hidden = !open;
      el.panel.classList.toggle("hidden", !open);
      el.button.setAttribute("aria-expanded", open ? "true" : "false");
      if (open) el.owners.focus();
    }

    function show(settings) {
      var s = settings && typeof settings === "object" ? settings : {};
      el.owners.value = Array.isArray(s.owners)
        ? s.owners
            .filter(function (o) {
              return typeof o === "string";
            })
            .join(", ")
        : "";
      el.visibility.value = VISIBILITIES.indexOf(s.repoVisibility) >= 0 ? s.repoVisibility : "public";
      el.forks.checked = s.includeForks === true;
      el.archived.checked = s.includeArchived !== false;
      el.hours.value =
        typeof s.autoFetchHours === "number" && Number.isFinite(s.autoFetchHours) ? String(s.autoFetchHours) : "24";
      el.status.textContent = "";
      if (switches) switches.show(s);
    }

    async function submit(event) {
      event.preventDefault();
      var parsed = parseOwners(el.owners.value);
      if (parsed.bad !== null) {
        el.status.textContent = "\u201c" + parsed.bad + "\u201d is not a GitHub login";
        el.status.dataset.state = "error";
        return;
      }
      var hours = Number(el.hours.value);
      if (!Number.isInteger(hours) || hours < MIN_HOURS || hours > MAX_HOURS) {
        el.status.textContent = "Automatic fetch: a whole number of hours from 1 to 168";
        el.status.dataset.state = "error";
        return;
      }
      var partial = {
        owners: parsed.owners,
        repoVisibility: VISIBILITIES.indexOf(el.visibility.value) >= 0 ? el.visibility.value : "public",
        includeForks: el.forks.checked,
        includeArchived: el.archived.checked,
        autoFetchHours: hours,
      };
      try {
        await options.save(partial);
        el.owners.value = parsed.owners.join(", ");
        el.status.textContent = "Saved; the next fetch uses these settings";
        el.status.dataset.state = "ok";
        if (options.onSaved) options.onSaved(partial);
      } catch (err) {
        el.status.textContent = "Not saved: " + (err && err.message ? err.message : String(err));
        el.status.dataset.state = "error";
      }
    }

    el.button.addEventListener("click", function () {
      setOpen(el.panel.hidden);
    });
    el.close.addEventListener("click", function () {
      setOpen(false);
    });
    el.form.addEventListener("submit", submit);
    // The store changed (here or in the tray): the switches follow; a form being edited stays.
    function showSwitches(settings) {
      if (switches) switches.show(settings);
    }

    return { show: show, setOpen: setOpen, showSwitches: showSwitches };
  }

  window.QuillonSettings = { create: create, parseOwners: parseOwners };
})();
