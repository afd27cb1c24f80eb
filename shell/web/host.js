// The browser host's script interface, loaded before the page's own scripts. Commands travel
// as HTTP POST requests, events as one Server-Sent-Events stream; both carry the access token
// that came in the address the program printed (after "#token=").
(function () {
  'use strict';

  var TOKEN_KEY = 'quillon-shell-token';

  // The token comes once in the address; it is then kept for this tab only, and taken out of
  // the address bar so that it is not copied along with the address.
  function takeToken() {
    var match = /(?:^#|&)token=([0-9a-fA-F]+)/.exec(window.location.hash || '');
    if (match) {
      try { window.sessionStorage.setItem(TOKEN_KEY, match[1]); } catch (e) { /* private mode */ }
      try {
        window.history.replaceState(null, '', window.location.pathname + window.location.search);
      } catch (e) { /* keep the address as it is */ }
      return match[1];
    }
    try { return window.sessionStorage.getItem(TOKEN_KEY) || ''; } catch (e) { return ''; }
  }

  var token = takeToken();
  var handlers = new Map(); // event name -> Set of handlers

  function deliver(message) {
    var set = handlers.get(message.event);
    if (!set) return;
    Array.from(set).forEach(function (handler) {
      try { handler(message.payload); } catch (e) { console.error(e); }
    });
  }

  // The browser reconnects a dropped stream by itself, but gives up for good once the server
  // answers with an error (a 503, say); then a new stream is opened after a pause that doubles
  // up to kMaxRetryMs and starts again from the first once a stream is open.
  var kFirstRetryMs = 1000;
  var kMaxRetryMs = 30000;
  var retryMs = kFirstRetryMs;

  function connect(onSettled) {
    var source = new window.EventSource('/__shell/events?token=' + encodeURIComponent(token));
    source.onopen = function () {
      retryMs = kFirstRetryMs;
      onSettled();
    };
    source.onerror = function () {
      onSettled();
      if (source.readyState !== window.EventSource.CLOSED) return;
      source.close();
      var wait = retryMs;
      retryMs = Math.min(retryMs * 2, kMaxRetryMs);
      window.setTimeout(function () { connect(function () {}); }, wait);
    };
    source.onmessage = function (e) {
      var message;
      try { message = JSON.parse(e.data); } catch (err) { return; }
      if (message && typeof message.event === 'string') deliver(message);
    };
  }

  // Settles once the event stream is open (or has failed for now, or after 3 s), so that a
  // subscription made before a command hears that command's events.
  var streamReady = new Promise(function (resolve) {
    if (!token || typeof window.EventSource !== 'function') { resolve(); return; }
    var settled = false;
    function settle() { if (!settled) { settled = true; resolve(); } }
    connect(settle);
    window.setTimeout(settle, 3000);
  });

  function invoke(cmd, args) {
    return streamReady.then(function () {
      if (!token) {
        throw new Error('This page has no access token: open the address that ' +
                        '"quillon --serve" printed.');
      }
      return window.fetch('/__shell/invoke/' + encodeURIComponent(String(cmd)), {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Quillon-Token': token },
        body: JSON.stringify(args === undefined ? {} : args),
        cache: 'no-store',
        credentials: 'same-origin'
      });
    }).then(function (response) {
      return response.text().then(function (text) {
        if (response.ok) return text === '' ? null : JSON.parse(text);
        // A rejected command settles with its rejection text, as in the desktop host.
        throw text || ('command ' + cmd + ' failed (HTTP ' + response.status + ')');
      });
    });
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
    return streamReady.then(function () {
      return function unlisten() { set.delete(entry); };
    });
  }

  function nothing() { return Promise.resolve(); }
  var currentWindow = Object.freeze({
    minimize: nothing,
    maximize: nothing,
    unmaximize: nothing,
    isMaximized: function () { return Promise.resolve(false); },
    close: nothing,
    startDragging: nothing
  });

  Object.defineProperty(window, '__SHELL__', {
    value: Object.freeze({
      invoke: invoke,
      listen: listen,
      currentWindow: function () { return currentWindow; },
      // The page lives in a browser tab (or a browser's app window with its own frame): its
      // own window buttons and drag region would do nothing here.
      windowControls: false
    }),
    writable: false,
    configurable: false,
    enumerable: false
  });
})();
