"use strict";
const { test } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { SOURCE, loadScripts } = require("./load.js");

const copy = loadScripts("shared/copy.js")("copy");
const markup = fs.readFileSync(path.join(SOURCE, "index.html"), "utf8");

// Keys that the screens' scripts put on screen themselves (failures, states,
// topics, reasons, starters, sizes): not bound by the markup, read all the same.
const SCRIPT_KEYS = `
  chat.copied chat.copy chat.regenerate consent.accept desktop.connection desktop.context
  desktop.copy_failed desktop.empty desktop.fingerprint desktop.guide_hint desktop.guide_send
  desktop.loading desktop.missing desktop.ready desktop.run desktop.starting desktop.startup
  desktop.stopped desktop.unavailable directory.choose directory.compare directory.empty
  download.resume download.verifying library.installed setup.budget setup.busy setup.cancelling
  setup.changed setup.checked setup.code setup.fallback setup.free setup.general
  setup.interrupted setup.local setup.manual setup.memory setup.memory_need setup.nofit
  setup.paused setup.pick setup.politics setup.processor setup.prompt_code
  setup.prompt_politics setup.prompt_roleplay setup.prompt_security setup.prompt_writing
  setup.recheck setup.resume setup.roleplay setup.runtime setup.security setup.source
  setup.space setup.storage setup.unknown setup.variant setup.why_code setup.why_general
  setup.why_politics setup.why_roleplay setup.why_security setup.why_writing setup.writing
  chat.input.placeholder directory.search
`.split(/\s+/).filter(Boolean);

const markupKeys = [...markup.matchAll(/data-(?:copy|label)="([^"]+)"/g)].map((match) => match[1]);

test("every key the page reads is in the deck with a text", () => {
  assert.ok(markupKeys.length > 50, "the markup binds its texts by key");
  const missing = [...new Set([...markupKeys, ...SCRIPT_KEYS])].filter(
    (key) => typeof copy[key]?.text !== "string" || copy[key].text.trim() === "");
  assert.deepEqual(missing, []);
});

test("deck entries are well formed and plain", () => {
  const keyShape = /^[a-z]+\.[a-z_]+(\.[a-z_]+)?$/;
  for (const [key, entry] of Object.entries(copy)) {
    assert.match(key, keyShape, key);
    assert.equal(typeof entry.screen, "string", `${key} screen`);
    assert.equal(typeof entry.state, "string", `${key} state`);
    assert.equal(typeof entry.text, "string", `${key} text`);
    assert.equal(entry.text, entry.text.trim(), `${key} has no outer blanks`);
    assert.ok(!entry.text.includes("!"), `${key} uses no exclamation mark`);
    // A placeholder is one word in braces and nothing else may use braces.
    assert.doesNotMatch(entry.text.replace(/\{[a-z_]+\}/g, ""), /[{}]/, `${key} placeholders`);
  }
});

test("placeholder texts carry their placeholder", () => {
  const cases = [
    ["setup.budget", "{budget}"],
    ["setup.free", "{disk_free}"],
    ["setup.memory_need", "{memory_required}"],
  ];
  for (const [key, placeholder] of cases) {
    assert.ok(copy[key].text.includes(placeholder), `${key} holds ${placeholder}`);
  }
});

test("the deck script declares only the strings map", () => {
  const read = loadScripts("shared/copy.js");
  for (const name of ["tone", "placeholders", "strings"]) {
    assert.equal(read(`typeof ${name}`), "undefined", name);
  }
  assert.equal(read("typeof copy['setup.heading'].text"), "string");
});
