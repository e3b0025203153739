// The global script interface injected into the page before its own scripts:
// window.__OSSILAN__.core with invoke(name, args) and Channel.
//
// Calls go through the "ossilan" script message handler, whose reply is the
// answer as JSON text "[ok, value]". Channel records arrive through __deliver
// with their JSON text as a plain argument; the page parses it with JSON.parse
// and never evaluates it.
#pragma once

namespace ossilan::webapp::detail {

inline constexpr const char* bridge_script = R"JS((function () {
  'use strict';
  if (window.__OSSILAN__) return;
  // Taken now, before any page script could replace them.
  const handler = window.webkit.messageHandlers.ossilan;
  const post = handler.postMessage.bind(handler);
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const channels = new Map();
  let nextId = 1;

  class Channel {
    #id;
    constructor() {
      this.#id = nextId++;
      this.onmessage = function () {};
      channels.set(this.#id, this);
    }
    get id() { return this.#id; }
    toJSON() { return '__CHANNEL__:' + this.#id; }
  }

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      let message;
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        const view = args instanceof ArrayBuffer
          ? new Uint8Array(args)
          : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
        message = stringify({ cmd: String(cmd), bytes: Array.from(view) });
      } else {
        message = stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
      }
      post(message).then(function (reply) {
        const answer = parse(reply);
        if (answer[0]) resolve(answer[1]); else reject(answer[1]);
      }, reject);
    });
  }

  function deliver(id, payload) {
    const channel = channels.get(id);
    if (!channel) return false;
    const record = parse(payload);
    if (typeof channel.onmessage === 'function') channel.onmessage(record);
    return true;
  }

  const core = Object.freeze({ invoke: invoke, Channel: Channel });
  Object.defineProperty(window, '__OSSILAN__', {
    value: Object.freeze({ core: core }), writable: false, configurable: false, enumerable: false
  });
  Object.defineProperty(window, '__OSSILAN_DELIVER__', {
    value: deliver, writable: false, configurable: false, enumerable: false
  });
})();
)JS";

}  // namespace ossilan::webapp::detail
