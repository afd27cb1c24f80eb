// Rendering a large document in steps: the first step runs at once, each later one in a task
// of its own, so that a click or a key press between two steps is answered without waiting for
// the whole page. A new run under the same name drops the steps its previous run had left, so
// an older document can never be drawn over a newer one.
(function () {
  "use strict";

  var runs = {};
  var waiting = [];
  var pending = 0;

  // A task of its own, without the minimum delay of timers.
  var channel = new MessageChannel();
  var queue = [];
  channel.port1.onmessage = function () {
    var next = queue.shift();
    if (next) next();
  };
  function later(fn) {
    queue.push(fn);
    channel.port2.postMessage(0);
  }

  function settle() {
    if (pending > 0) return;
    var callbacks = waiting;
    waiting = [];
    callbacks.forEach(function (cb) {
      cb();
    });
  }

  function runFrom(name, token, steps, index) {
    if (runs[name] !== token) {
      pending--;
      settle();
      return;
    }
    try {
      steps[index]();
    } catch (err) {
      // One failing step must not keep the others from drawing.
      setTimeout(function () {
        throw err;
      });
    }
    if (index + 1 < steps.length) {
      later(function () {
        runFrom(name, token, steps, index + 1);
      });
      return;
    }
    delete runs[name];
    pending--;
    settle();
  }

  function run(name, steps) {
    var token = {};
    runs[name] = token;
    if (!steps.length) return;
    pending++;
    runFrom(name, token, steps, 0);
  }

  // Settles once no run has steps left (at once when none has).
  function whenDone() {
    return new Promise(function (resolve) {
      waiting.push(resolve);
      settle();
    });
  }

  window.QuillonSteps = { run: run, whenDone: whenDone };
})();
