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

// Every key whose text the design quotes, with that text exactly: the deck's
// table, the label examples, and the texts the screens' descriptions quote
// beside their keys or elements.
const QUOTED = [
  ["setup.changed", "The saved download changed. Check the new size before continuing."],
  ["setup.budget", "{budget} for AI"],
  ["setup.free", "{disk_free} free"],
  ["setup.general", "Everyday chat"],
  ["setup.writing", "Literature"],
  ["setup.roleplay", "Roleplay"],
  ["setup.politics", "Politics"],
  ["setup.code", "Coding"],
  ["setup.security", "Cybersecurity"],
  ["setup.memory_need", "About {memory_required} memory"],
  ["setup.why_general", "For everyday questions, start with the smaller download."],
  ["setup.why_writing", "For close reading and longer drafts, try the larger AI."],
  ["setup.why_roleplay", "For scenes with several characters, try the larger AI."],
  ["setup.why_politics", "For comparing political arguments, try the larger AI."],
  ["setup.why_code", "For explaining code across several functions, try the larger AI."],
  ["setup.why_security", "For reviewing security decisions, try the larger AI."],
  ["setup.fallback", "Only this option fits the memory and disk space available."],
  ["setup.runtime", "An engine file is missing or damaged. Reinstall Ossilan and try again."],
  ["setup.manual", "Your choice fits this computer. You can change it later."],
  ["setup.unknown", "Could not check memory. Try again."],
  ["setup.memory", "Needs more memory"],
  ["setup.space", "Needs more disk space"],
  ["setup.storage", "Could not access the download folder."],
  ["setup.nofit", "Close other apps or free up disk space, then check again."],
  ["setup.interrupted", "Download interrupted. Try again to continue."],
  ["setup.busy", "Another download is in progress."],
  ["setup.local", "Already on this computer. You can chat offline."],
  ["setup.prompt_writing", "How does a narrator shape a story?"],
  ["setup.prompt_roleplay", "You run an inn on the moon. Welcome me in."],
  ["setup.prompt_security", "How can I spot a phishing email?"],
  ["setup.prompt_code", "Show me how to sort a list in Python."],
  ["setup.prompt_politics", "Compare two views on voting age."],
  ["directory.info", "Compare files or choose an AI for this computer."],
  ["directory.search", "Search names, authors or file types"],
  ["desktop.lead", "Run uncensored AI on your computer. Chats clear when you quit."],
  ["desktop.privacy.body", "Setup uses the internet to download your AI. You can chat offline. Chats clear when you quit."],
  ["desktop.missing", "This preview needs a local engine before you can download and chat."],
  ["desktop.ready", "Ossilan checks the local file each time it starts. After your first reply or if you skip the tips, Ossilan opens straight to chat."],
  ["desktop.unavailable", "AI unavailable"],
  ["desktop.fingerprint", "The file failed verification. Choose another AI or download it again."],
  ["desktop.startup", "Could not start the local AI. Check the engine or choose another AI."],
  ["desktop.connection", "The reply was interrupted. Try again."],
  ["desktop.context", "This conversation is too long. Shorten the question or start a new chat."],
  ["desktop.empty", "No reply came back. Try again."],
  ["desktop.stopped", "Reply stopped."],
  ["desktop.copy_failed", "Select the reply and copy it with your keyboard."],
  ["desktop.latest", "Jump to latest reply"],
  ["desktop.session", "Chats clear when you quit."],
  ["desktop.guide_hint", "Type your own question or choose one to edit."],
  ["desktop.guide_send", "Edit your message, then press Enter to send."],
  ["desktop.guide_eclipse", "What causes a solar eclipse?"],
  ["desktop.guide_story", "Write a ghost story in six words."],
  ["desktop.guide_debate", "Why do people disagree about censorship?"],
  ["desktop.shortcut", "Shift + Enter for a new line"],
  ["desktop.active", "A reply is in progress. Go to that chat."],
  ["chat.starter_note", "This conversation stays on your computer."],
  ["setup.checking", "Checking this computer"],
  ["setup.components", "Checking components"],
  ["setup.checked", "Components verified"],
  ["setup.paused", "Paused"],
  ["setup.cancelling", "Cancelling download"],
  ["desktop.starting", "Starting local AI."],
  ["desktop.run", "Running locally"],
  ["desktop.loading", "Writing a reply."],
  ["download.verifying", "Checking the download"],
  ["directory.empty", "No matches"],
  ["chat.copied", "Copied"],
  // label examples
  ["chat.send", "Send"],
  ["directory.close", "Close"],
  ["download.pause", "Pause"],
  // quoted beside their keys or elements by the screens
  ["setup.processor", "Processor"],
  ["setup.pick", "Our pick"],
  ["library.installed", "Installed"],
  ["desktop.start", "Start chatting"],
  ["setup.resume", "Resume download"],
  ["consent.accept", "Download"],
  ["setup.source", "Download details"],
  ["download.title", "Downloading"],
  ["download.resume", "Resume"],
  ["setup.refresh", "Check again"],
  ["desktop.resume", "Back to chat"],
  ["setup.browse", "Choose AI"],
  ["directory.title", "AI library"],
  ["directory.limit", "Any size"],
  ["directory.featured", "Featured"],
  ["directory.choose", "Choose"],
  ["directory.compare", "Browse only"],
  ["desktop.retry", "Retry setup"],
  ["setup.recheck", "Choose another AI"],
  ["desktop.threads", "Chats this session"],
  ["desktop.guide", "Getting started"],
  ["desktop.guide_skip", "Skip tips"],
  ["desktop.clear", "Delete chat"],
  ["chat.regenerate", "Try again"],
  ["chat.new", "New chat"],
];

test("every quoted text is the deck's text for its key", () => {
  assert.equal(new Set(QUOTED.map(([key]) => key)).size, QUOTED.length, "each key once");
  const wrong = QUOTED.filter(([key, text]) => copy[key]?.text !== text)
    .map(([key, text]) => `${key}: ${JSON.stringify(copy[key]?.text)}, not ${JSON.stringify(text)}`);
  assert.deepEqual(wrong, []);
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
