// Injected by the shell at document start in the main frame: the page's side
// of the bridge (window.__calvane) and the link opener's click interception.
(() => {
  'use strict';
  if (window.__calvane) return;
  const port = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.calvane;
  const handlers = new Map();
  let nextChannel = 1;
  const asText = (e) =>
    typeof e === 'string' ? e : e && typeof e.message === 'string' ? e.message : String(e);

  // Only JSON data crosses; anything else is the caller's mistake, said plainly.
  const jsonData = (cmd, args) => {
    if (args === undefined || args === null) return null;
    try {
      const text = JSON.stringify(args, (key, value) => {
        if (typeof value === 'function' || typeof value === 'symbol') {
          throw new TypeError(`'${key}' is a ${typeof value}`);
        }
        return value;
      });
      return JSON.parse(text);
    } catch (e) {
      throw `arguments of '${cmd}' are not JSON data: ${asText(e)}`;
    }
  };

  const api = {
    invoke(cmd, args) {
      try {
        if (!port) throw new Error('the shell bridge is not available');
        return port.postMessage({ cmd, args: jsonData(cmd, args) }).then(
          (text) => JSON.parse(text),
          (e) => {
            throw asText(e);
          },
        );
      } catch (e) {
        return Promise.reject(asText(e));
      }
    },
    channel(onMessage) {
      if (typeof onMessage !== 'function') throw new TypeError('channel() needs a message handler');
      const id = nextChannel++;
      handlers.set(id, onMessage);
      return { __calvane_channel: id };
    },
    _emit(id, msg) {
      const handler = handlers.get(id);
      if (!handler) return;
      try {
        handler(msg);
      } catch (e) {
        console.error(e);
      }
    },
    _close(id) {
      handlers.delete(id);
    },
  };
  Object.defineProperty(window, '__calvane', { value: Object.freeze(api), enumerable: false });

  const OPENED = new Set(['http:', 'https:', 'mailto:', 'tel:']);
  document.addEventListener('click', (ev) => {
    if (ev.defaultPrevented || ev.button !== 0 || ev.metaKey || ev.altKey) return;
    const link = ev.target instanceof Element ? ev.target.closest('a[href]') : null;
    if (!link) return;
    if (link.getAttribute('target') !== '_blank' && !ev.ctrlKey && !ev.shiftKey) return;
    let url;
    try {
      url = new URL(link.getAttribute('href'), document.baseURI);
    } catch {
      return;
    }
    if (!OPENED.has(url.protocol)) return;
    ev.preventDefault();
    api.invoke('shell:open_url', { url: url.href }).catch((e) => console.error('shell:open_url failed:', e));
  });
})();
