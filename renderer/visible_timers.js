// Repeating timers that run only while the page can be seen: the page of a window hidden in
// the tray keeps nothing ticking. A timer runs once as the page comes back into view, so that
// what it shows is current at once, and then goes on at its pace.
(function () {
  "use strict";

  var timers = [];

  function resume(timer) {
    if (!timer.id && !document.hidden) timer.id = setInterval(timer.fn, timer.ms);
  }

  function pause(timer) {
    if (timer.id) clearInterval(timer.id);
    timer.id = 0;
  }

  document.addEventListener("visibilitychange", function () {
    timers.slice().forEach(function (timer) {
      if (document.hidden) {
        pause(timer);
      } else if (!timer.id) {
        timer.fn();
        resume(timer);
      }
    });
  });

  window.QuillonVisibleTimers = {
    // Calls fn every ms milliseconds while the page is visible; returns { stop }.
    every: function (fn, ms) {
      var timer = { fn: fn, ms: ms, id: 0 };
      timers.push(timer);
      resume(timer);
      return {
        stop: function () {
          pause(timer);
          var at = timers.indexOf(timer);
          if (at >= 0) timers.splice(at, 1);
        },
      };
    },
  };
})();
