// The page side of the native bridge, shared by every page.
//
//   quillmar.invoke(command, args)   -> Promise of the command's result; rejects with a text
//   quillmar.listen(event, callback) -> a function that stops listening
//   quillmar.window.minimize() ...   -> the window operations a page may ask for
//
// Calls go to the native side as one JSON text through the "quillmar" message handler;
// events come back through window.__quillmar_event(name, payloadJson).
(() => {
  "use strict";

  const channel = window.webkit?.messageHandlers?.quillmar;
  const listeners = new Map();

  // Native rejections arrive as Error objects; pages get the text alone.
  function post(message) {
    if (!channel) return Promise.reject("the native bridge is not available");
    return channel.postMessage(JSON.stringify(message)).catch((error) => {
      throw error instanceof Error ? error.message : String(error);
    });
  }

  function invoke(command, args) {
    return post({ kind: "invoke", cmd: String(command), args: args ?? {} }).then((text) =>
      JSON.parse(text),
    );
  }

  function listen(event, callback) {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(callback);
    return () => listeners.get(event)?.delete(callback);
  }

  function windowOp(op, extra) {
    return post({ kind: "window", op, ...extra });
  }

  function deliver(event, payloadJson) {
    const callbacks = listeners.get(event);
    if (!callbacks || callbacks.size === 0) return;
    const payload = JSON.parse(payloadJson);
    for (const callback of [...callbacks]) {
      try {
        callback(payload);
      } catch (error) {
        console.error(error);
      }
    }
  }

  // The native side runs its event script as if the user had acted; handing the event on
  // through a message port lets listeners run without that, so nothing they do counts as
  // a user's click.
  const events = new MessageChannel();
  events.port1.onmessage = (message) => deliver(...message.data);
  Object.defineProperty(window, "__quillmar_event", {
    value(event, payloadJson) {
      events.port2.postMessage([event, payloadJson]);
    },
  });

  window.quillmar = Object.freeze({
    invoke,
    listen,
    window: Object.freeze({
      minimize: () => windowOp("minimize"),
      toggleMaximize: () => windowOp("toggle_maximize"),
      close: () => windowOp("close"),
      startDragging: () => windowOp("start_dragging"),
      startResizing: (edge) => windowOp("start_resizing", { edge }),
      hide: () => windowOp("hide"),
      show: () => windowOp("show"),
      setFocus: () => windowOp("set_focus"),
    }),
  });
})();
