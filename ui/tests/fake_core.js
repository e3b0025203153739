"use strict";
// A scriptable stand-in for the shell's script interface, installed into the
// page before its scripts run. Every call is checked against the command's
// argument keys and types after the same JSON round trip that the shell
// makes; a call that breaks them is rejected with the shell's argument text
// and noted in `__fake.faults`. Calls wait until the test answers them,
// unless the test set an automatic answer for the command.

// Runs inside the page.
function fakeInterface() {
  const channels = new Map();
  let nextId = 1;

  class Channel {
    #id;
    constructor() {
      this.#id = nextId++;
      this.onmessage = function () {};
      channels.set(this.#id, this);
    }
    toJSON() { return `__CHANNEL__:${this.#id}`; }
  }

  const isChannel = (value) => typeof value === "string"
    && /^__CHANNEL__:\d+$/.test(value) && channels.has(Number(value.slice(12)));
  const isText = (value) => typeof value === "string";
  const isOffset = (value) => Number.isSafeInteger(value) && value >= 0;
  const isAction = (value) => ["pause", "resume", "cancel"].includes(value);
  const isMessages = (value) => Array.isArray(value) && value.every((message) =>
    message && typeof message === "object" && !Array.isArray(message)
    && Object.keys(message).sort().join() === "content,role"
    && ["user", "assistant"].includes(message.role) && typeof message.content === "string");
  const commands = {
    inspect: { progress: isChannel },
    pull: { id: isText, offset: isOffset, progress: isChannel },
    transfer: { action: isAction },
    prepare: { id: isText },
    reply: { messages: isMessages, tokens: isChannel },
    stop: {},
  };

  const fake = {
    calls: [],
    faults: [],
    auto: {},
    // Answers the oldest unanswered call of `name`.
    answer(name, ok, value) {
      const call = fake.calls.find((entry) => entry.name === name && !entry.answered);
      if (!call) throw new Error(`no open ${name} call`);
      call.answered = true;
      call.settle(ok, value);
    },
    // Sends a record on the channel of the latest call of `name`.
    send(name, record) {
      const call = fake.calls.findLast((entry) => entry.name === name);
      const key = name === "reply" ? "tokens" : "progress";
      const target = channels.get(Number(call.args[key].slice(12)));
      target.onmessage(JSON.parse(JSON.stringify(record)));
    },
    count(name) {
      return fake.calls.filter((entry) => entry.name === name).length;
    },
    open(name) {
      return fake.calls.filter((entry) => entry.name === name && !entry.answered).length;
    },
  };

  function invoke(name, args) {
    return new Promise((resolve, reject) => {
      const copy = JSON.parse(JSON.stringify(args === undefined ? {} : args));
      const settle = (ok, value) => setTimeout(() => (ok ? resolve(value) : reject(value)), 0);
      const rules = commands[name];
      if (!rules) {
        fake.faults.push(`unknown command ${name}`);
        settle(false, `Command ${name} not found`);
        return;
      }
      const keys = Object.keys(copy);
      for (const [key, check] of Object.entries(rules)) {
        if (!(key in copy) || !check(copy[key])) {
          fake.faults.push(`${name}: ${key} = ${JSON.stringify(copy[key])}`);
          settle(false, `invalid args \`${key}\` for command \`${name}\``);
          return;
        }
      }
      const extra = keys.filter((key) => !(key in rules));
      if (extra.length) fake.faults.push(`${name}: extra keys ${extra.join()}`);
      const call = { name, args: copy, answered: false, settle };
      fake.calls.push(call);
      const auto = fake.auto[name];
      if (auto) {
        call.answered = true;
        const [ok, value] = typeof auto === "function" ? auto(copy) : auto;
        settle(ok, value);
      }
    });
  }

  window.__fake = fake;
  window.__OSSILAN__ = Object.freeze({ core: Object.freeze({ invoke, Channel }) });
}

module.exports = { fakeInterface };
