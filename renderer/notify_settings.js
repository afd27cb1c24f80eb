// The notification switches of the Settings panel: one per kind of notice and Quiet Mode.
// Each is saved through the settings store as soon as it is flipped; the tray's Quiet Mode
// flips the same setting, and the page follows every change of the store (show()).
(function () {
  "use strict";

  // `options.save(partial)` resolves once the store holds the keys.
  function create(options) {
    var root = document.getElementById("settings-notify");
    var status = document.getElementById("settings-notify-status");
    if (!root || !status) return null;
    var boxes = Array.prototype.slice.call(root.querySelectorAll("input[data-setting]"));

    // A switch shows its stored boolean, or its default while none is stored.
    function show(settings) {
      var s = settings && typeof settings === "object" ? settings : {};
      boxes.forEach(function (box) {
        var value = s[box.dataset.setting];
        box.checked = typeof value === "boolean" ? value : box.dataset.default === "true";
      });
    }

    async function flip(box) {
      var partial = {};
      partial[box.dataset.setting] = box.checked;
      box.disabled = true;
      try {
        await options.save(partial);
        status.textContent = "Saved";
        status.dataset.state = "ok";
      } catch (err) {
        box.checked = !box.checked;
        status.textContent = "Not saved: " + (err && err.message ? err.message : String(err));
        status.dataset.state = "error";
      } finally {
        box.disabled = false;
      }
    }

    boxes.forEach(function (box) {
      box.addEventListener("change", function () {
        flip(box);
      });
    });
    return { show: show };
  }

  window.QuillonNotifySettings = { create: create };
})();
