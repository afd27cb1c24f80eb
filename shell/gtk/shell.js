// The desktop host's script interface, injected at document start into the top frame before
// the page's own scripts. Commands and window operations travel through the "shell" script
// message handler, whose reply settles the call; events arrive through __SHELL_DELIVER__,
// which the host calls by evaluating script in the page.
(function () {
  'use strict';

  var channel = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.shell;
  if (!channel || typeof channel.postMessage !== 'function') return;
  var post = channel.postMessage.bind(channel);

  // Every reply is the JSON text {"ok":true,"value":…} or {"ok":false,"error":"…"}.
  function send(message) {
    return post(JSON.stringify(message)).then(function (text) {
      var answer = JSON.parse(text);
      if (answer.ok) return answer.value;
      throw answer.error; // a rejected command settles with its rejection text
    });
  }

  var handlers = new Map(); // event name -> Set of handlers

  function deliver(event, payload) {
    var set = handlers.get(event);
    if (!set) return;
    Array.from(set).forEach(function (handler) {
      try { handler(payload); } catch (e) { console.error(e); }
    });
  }

  // A window shown again after its page was let go shows a picture of its last look until the
  // new page has drawn: the host is told once, when the first dashboard the page asked for is
  // on screen (its answer handled, the drawing steps done, and a frame presented).
  var paintedTold = false;
  function tellPainted() {
    if (paintedTold) return;
    paintedTold = true;
    setTimeout(function () {
      var steps = window.QuillonSteps;
      var drawn = steps && typeof steps.whenDone === 'function' ? steps.whenDone() : null;
      Promise.resolve(drawn).then(function () {
        requestAnimationFrame(function () {
          requestAnimationFrame(function () {
            send({ kind: 'painted' }).catch(function () {});
          });
        });
      });
    }, 0);
  }

  function invoke(cmd, args) {
    try {
      var name = String(cmd);
      var answer = send({ kind: 'invoke', cmd: name, args: args === undefined ? {} : args });
      if (name === 'dashboard_get') answer.then(tellPainted, tellPainted);
      return answer;
    } catch (e) {
      return Promise.reject(e);
    }
  }

  function listen(event, handler) {
    if (typeof handler !== 'function') {
      return Promise.reject(new TypeError('listen needs a handler function'));
    }
    var name = String(event);
    var set = handlers.get(name);
    if (!set) { set = new Set(); handlers.set(name, set); }
    // A wrapper per subscription, so that the same function subscribed twice stays twice.
    var entry = function (payload) { handler(payload); };
    set.add(entry);
    return Promise.resolve(function unlisten() { set.delete(entry); });
  }

  function windowOp(op) {
    return function () { return send({ kind: 'window', op: op }); };
  }

  // destroy is not granted to the page.
  var currentWindow = Object.freeze({
    minimize: windowOp('minimize'),
    maximize: windowOp('maximize'),
    unmaximize: windowOp('unmaximize'),
    isMaximized: windowOp('isMaximized'),
    isMinimized: windowOp('isMinimized'),
    isVisible: windowOp('isVisible'),
    close: windowOp('close'),
    startDragging: windowOp('startDragging')
  });

  Object.defineProperty(window, '__SHELL__', {
    value: Object.freeze({
      invoke: invoke,
      listen: listen,
      currentWindow: function () { return currentWindow; }
    }),
    writable: false,
    configurable: false,
    enumerable: false
  });
  Object.defineProperty(window, '__SHELL_DELIVER__', {
    value: Object.freeze(deliver),
    writable: false,
    configurable: false,
    enumerable: false
  });

  // The title bar's drag area moves the window; its buttons and badges stay clickable.
  var DRAG = '.titlebar-drag, [data-drag-region]';
  var NO_DRAG = 'button, a, input, select, textarea, label, [role="button"], ' +
      '[data-window-action], [data-no-drag], .auth-badge, .window-controls';

  document.addEventListener('mousedown', function (e) {
    if (e.button !== 0 || e.defaultPrevented) return;
    var target = e.target;
    if (!target || typeof target.closest !== 'function') return;
    if (target.closest(NO_DRAG) || !target.closest(DRAG)) return;
    e.preventDefault();
    if (e.detail === 2) {
      send({ kind: 'window', op: 'isMaximized' }).then(function (maximized) {
        return send({ kind: 'window', op: maximized ? 'unmaximize' : 'maximize' });
      }).catch(function () { /* a window that cannot maximize stays as it is */ });
    } else {
      send({ kind: 'window', op: 'startDragging' }).catch(function () {});
    }
  }, false);

  // Web, mail and telephone links that ask for a new browsing context (or a ctrl/shift click)
  // open in the user's browser; the view itself never leaves the program's own pages.
  document.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var target = e.target;
    if (!target || typeof target.closest !== 'function') return;
    var link = target.closest('a[href]');
    if (!link) return;
    var url;
    try { url = new URL(link.href, window.location.href); } catch (err) { return; }
    if (!/^(https?|mailto|tel):$/.test(url.protocol)) return;
    var blank = String(link.getAttribute('target') || '').toLowerCase() === '_blank';
    if (!blank && !e.ctrlKey && !e.shiftKey) return;
    e.preventDefault();
    send({ kind: 'open', url: url.href }).catch(function (err) { console.error(err); });
  }, false);
})();
