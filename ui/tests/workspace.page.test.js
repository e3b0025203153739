"use strict";
// The chat workspace in chromium, against the fake script interface.

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");
const { startBrowser, fake, text, hidden, settle, report, ARTIFACTS } = require("./harness.js");

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser?.close(); });

const INSTALLED = report({ compact: { installed: true }, extended: { installed: true } });

// A workspace with "compact" prepared. `tips`: the first-chat tips are on.
async function workspace({ tips = false, prepared = true, ...options } = {}) {
  const storage = tips ? {} : { "ossilan.first-chat.v1": "done" };
  const opened = await browser.open({ storage, ...options });
  const { page } = opened;
  await fake.waitCalls(page, "inspect", 1);
  await fake.answer(page, "inspect", true, INSTALLED);
  await settle(page);
  if (tips) await page.click("#start");
  await fake.waitCalls(page, "prepare", 1);
  if (prepared) {
    await fake.answer(page, "prepare", true, null);
    await settle(page);
  }
  return opened;
}

async function done({ context, page, problems }) {
  assert.deepEqual(await fake.faults(page), [], "every call kept its argument keys and types");
  assert.deepEqual(problems, []);
  await context.close();
}

// Sends `message` and answers the reply with `tokens` and then `answer`
// ([ok, value]); gives the messages the reply carried.
async function turn(page, message, tokens, [ok, value] = [true, null], { retry = false } = {}) {
  const before = (await fake.calls(page, "reply")).length;
  if (retry) {
    await page.click(".lane .retry");
  } else {
    await page.fill("#draft", message);
    await page.press("#draft", "Enter");
  }
  await fake.waitCalls(page, "reply", before + 1);
  for (const [index, token] of tokens.entries()) {
    await fake.send(page, "reply", { text: token, index, done: false });
  }
  await fake.answer(page, "reply", ok, value);
  await settle(page);
  return (await fake.calls(page, "reply"))[before].messages;
}

// Streamed tokens are drawn once a frame: waits for the next one.
const drawn = (page) => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))));

const lane = (page) => page.$$eval(".lane article", (articles) => articles.map((article) => ({
  kind: article.className,
  texts: [...article.children].filter((child) => child.tagName === "P").map((child) => child.textContent),
  actions: [...article.querySelectorAll(".msg-actions button")].map((button) => button.textContent),
})));

test("prepare's rejections give their text and a button that starts again or leads to the picker", async () => {
  const cases = [
    ["missing", "This preview needs a local engine before you can download and chat.", "Choose another AI", "inspect"],
    ["fingerprint", "The file failed verification. Choose another AI or download it again.", "Choose another AI", "inspect"],
    ["startup", "Could not start the local AI. Check the engine or choose another AI.", "Retry setup", "prepare"],
    ["busy", "Could not start the local AI. Check the engine or choose another AI.", "Retry setup", "prepare"],
  ];
  for (const [name, status, button, next] of cases) {
    const opened = await workspace({ prepared: false });
    const { page } = opened;
    assert.equal(await text(page, "#startup"), "Starting local AI.", name);
    assert.equal(await page.$eval(".empty", (empty) => empty.classList.contains("working")), true);
    assert.equal(await text(page, "#model"), "LFM2.5 1.2B");
    assert.equal(await page.$eval("#draft", (draft) => draft.disabled), false, "typing is open while starting");
    await fake.answer(page, "prepare", false, name);
    await settle(page);
    assert.equal(await text(page, "#status"), status, name);
    assert.equal(await text(page, "#retry"), button, name);
    assert.equal(await page.evaluate(() => document.activeElement.id), "retry", name);
    assert.equal(await text(page, "#startup"), "");
    assert.equal(await text(page, "#model"), "AI unavailable");
    assert.equal(await page.$eval("#draft", (draft) => draft.disabled), true);
    await page.click("#retry");
    await fake.waitCalls(page, next, 2);
    if (next === "prepare") {
      assert.equal(await hidden(page, "#retry"), true);
      await fake.answer(page, "prepare", true, null);
      await settle(page);
      assert.equal(await text(page, "#model"), "LFM2.5 1.2B  /  Running locally");
      assert.equal(await text(page, "#status"), "");
      assert.equal(await page.evaluate(() => localStorage.getItem("ossilan.ai.v1")), "compact");
    } else {
      await fake.answer(page, "inspect", true, INSTALLED);
      await settle(page);
      assert.equal(await hidden(page, "#picker"), false);
      assert.equal(await hidden(page, "#workspace"), true);
    }
    await done(opened);
  }
});

test("Enter sends trimmed text once, Shift + Enter adds a line, blanks send nothing", async () => {
  const opened = await workspace();
  const { page } = opened;
  await page.press("#draft", "Enter");
  await page.fill("#draft", "   \n ");
  assert.equal(await page.$eval("#send", (send) => send.disabled), true);
  await page.press("#draft", "Enter");
  await settle(page);
  assert.deepEqual(await fake.calls(page, "reply"), []);

  await page.fill("#draft", "  first");
  await page.press("#draft", "Shift+Enter");
  await page.keyboard.type("second  ");
  assert.equal(await page.$eval("#draft", (draft) => draft.value), "  first\nsecond  ");
  assert.equal(await page.$eval("#send", (send) => send.disabled), false);
  // Enters that send nothing: an auto-repeat of a key held down from before
  // (its line break still held back), and the Enter that an input method
  // takes while composing, in either way a browser marks it (left alone).
  const silent = [
    ["auto-repeat", { repeat: true }, true],
    ["composing", { isComposing: true, keyCode: 13 }, false],
    ["key code 229", { keyCode: 229 }, false],
  ];
  for (const [name, init, prevented] of silent) {
    const taken = await page.$eval("#draft", (draft, init) => !draft.dispatchEvent(
      new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true, ...init })), init);
    await settle(page);
    assert.deepEqual(await fake.calls(page, "reply"), [], name);
    assert.equal(taken, prevented, `${name}: default prevented`);
  }
  // A held key: the repeats send nothing more.
  await page.keyboard.down("Enter");
  await page.keyboard.down("Enter");
  await page.keyboard.down("Enter");
  await page.keyboard.up("Enter");
  await settle(page);
  const calls = await fake.calls(page, "reply");
  assert.equal(calls.length, 1);
  assert.deepEqual(calls[0].messages, [{ role: "user", content: "first\nsecond" }]);
  assert.equal(await page.$eval("#draft", (draft) => draft.value), "");
  await done(opened);
});

test("tokens stream into the reply; the answer ends it with copy and Try again", async () => {
  const opened = await workspace();
  const { page } = opened;
  await page.fill("#draft", "Hello");
  await page.press("#draft", "Enter");
  await fake.waitCalls(page, "reply", 1);
  assert.deepEqual(await lane(page), [
    { kind: "msg-user", texts: [], actions: [] },
    { kind: "msg-ai", texts: ["Writing a reply."], actions: [] },
  ]);
  assert.equal(await hidden(page, "#stop"), false);
  assert.equal(await hidden(page, "#send"), true);
  assert.equal(await page.$eval("#delete", (button) => button.disabled), true);
  for (const [index, token] of ["<b>Hi</b>", " there", "."].entries()) {
    await fake.send(page, "reply", { text: token, index, done: false });
  }
  await fake.send(page, "reply", { text: "ignored", index: 3, done: true });
  await drawn(page);
  assert.equal(await text(page, ".lane .msg-ai p"), "<b>Hi</b> there.");
  assert.equal(await page.$$eval(".lane b", (found) => found.length), 0, "tokens go in as text");
  await fake.answer(page, "reply", true, null);
  await settle(page);
  await fake.send(page, "reply", { text: " late", index: 4, done: false });
  assert.deepEqual(await lane(page), [
    { kind: "msg-user", texts: [], actions: [] },
    { kind: "msg-ai", texts: ["<b>Hi</b> there."], actions: ["Copy", "Try again"] },
  ]);
  assert.equal(await text(page, ".msg-user"), "Hello");
  assert.equal(await hidden(page, "#stop"), true);
  assert.equal(await text(page, "#title"), "Hello");
  // Nothing of the chat is stored: only the two markers are.
  assert.deepEqual(await page.evaluate(() => [Object.keys(localStorage).sort(), sessionStorage.length]),
    [["ossilan.ai.v1", "ossilan.first-chat.v1"], 0]);
  await done(opened);
});

test("tokens drawn over several frames show each piece once, in order", async () => {
  const opened = await workspace();
  const { page } = opened;
  await page.fill("#draft", "Count");
  await page.press("#draft", "Enter");
  await fake.waitCalls(page, "reply", 1);
  // Each group lands at once between frames, so each frame draws one group;
  // the second repeats the first's text, so a draw that adds the whole reply
  // again instead of its new end shows.
  const groups = [["One", " two"], [" One", " two", " three"], [" four"], ["", " five."]];
  let index = 0;
  let sofar = "";
  for (const group of groups) {
    const records = group.map((token) => ({ text: token, index: index++, done: false }));
    await page.evaluate((sent) => sent.forEach((record) => window.__fake.send("reply", record)), records);
    sofar += group.join("");
    await drawn(page);
    assert.deepEqual(await page.$$eval(".lane .msg-ai p", (found) => found.map((p) => p.textContent)), [sofar], `after ${index} tokens`);
  }
  await fake.send(page, "reply", { text: "", index, done: true });
  await fake.answer(page, "reply", true, null);
  await settle(page);
  assert.deepEqual((await lane(page))[1],
    { kind: "msg-ai", texts: ["One two One two three four five."], actions: ["Copy", "Try again"] });
  await done(opened);
});

test("a second turn moves Try again to the new reply; both replies keep Copy, in order", async () => {
  const opened = await workspace();
  const { page } = opened;
  await turn(page, "First question", ["Answer ", "one"]);
  const sent = await turn(page, "Second question", ["Answer ", "two"]);
  assert.deepEqual(sent, [
    { role: "user", content: "First question" },
    { role: "assistant", content: "Answer one" },
    { role: "user", content: "Second question" },
  ]);
  assert.deepEqual(await lane(page), [
    { kind: "msg-user", texts: [], actions: [] },
    { kind: "msg-ai", texts: ["Answer one"], actions: ["Copy"] },
    { kind: "msg-user", texts: [], actions: [] },
    { kind: "msg-ai", texts: ["Answer two"], actions: ["Copy", "Try again"] },
  ]);
  assert.deepEqual(await page.$$eval(".lane article.msg-user", (found) => found.map((article) => article.textContent)),
    ["First question", "Second question"]);
  assert.equal(await page.$$eval(".lane .retry", (found) => found.length), 1);
  await done(opened);
});

test("a stop before any token leaves an empty reply with its text and Try again, without Copy", async () => {
  const opened = await workspace();
  const { page } = opened;
  await page.fill("#draft", "Tell me");
  await page.press("#draft", "Enter");
  await fake.waitCalls(page, "reply", 1);
  await page.click("#stop");
  await fake.waitCalls(page, "stop", 1, 1);
  assert.deepEqual(await fake.calls(page, "stop"), [{}]);
  assert.equal(await text(page, ".lane .msg-ai p"), "Writing a reply.");
  await fake.answer(page, "stop", true, null);
  await fake.answer(page, "reply", false, "stopped");
  await settle(page);
  assert.deepEqual((await lane(page))[1], { kind: "msg-ai", texts: ["", "Reply stopped."], actions: ["Try again"] });
  await done(opened);
});

test("reply errors show under the reply; a failed retry keeps the old answer; failed empty replies are left out", async () => {
  const cases = [
    ["context", "This conversation is too long. Shorten the question or start a new chat."],
    ["empty", "No reply came back. Try again."],
    ["stopped", "Reply stopped."],
    ["fingerprint", "The file failed verification. Choose another AI or download it again."],
    ["startup", "Could not start the local AI. Check the engine or choose another AI."],
    ["connection", "The reply was interrupted. Try again."],
    ["busy", "The reply was interrupted. Try again."],
    ["closed", "The reply was interrupted. Try again."],
    ["other", "The reply was interrupted. Try again."],
  ];
  const opened = await workspace();
  const { page } = opened;
  await turn(page, "One", ["Answer ", "one"]);
  for (const [name, shown] of cases) {
    const sent = await turn(page, "", [], [false, name], { retry: true });
    assert.deepEqual(sent, [{ role: "user", content: "One" }], "a retry leaves the reply it replaces out");
    assert.deepEqual((await lane(page))[1], { kind: "msg-ai", texts: ["Answer one", shown], actions: ["Copy", "Try again"] }, name);
  }
  // Text that arrived before a failure stays.
  await turn(page, "", ["Part"], [false, "connection"], { retry: true });
  assert.deepEqual((await lane(page))[1].texts, ["Part", "The reply was interrupted. Try again."]);

  // A reply that failed before any text is left out of the next turn.
  await page.click("#new");
  await turn(page, "Two", [], [false, "empty"]);
  const sent = await turn(page, "Three", ["Yes"]);
  assert.deepEqual(sent, [{ role: "user", content: "Two" }, { role: "user", content: "Three" }]);
  await done(opened);
});

test("a reply streams on in its own conversation while another is on screen", async () => {
  const opened = await workspace();
  const { page } = opened;
  await page.fill("#draft", "Long one");
  await page.press("#draft", "Enter");
  await fake.waitCalls(page, "reply", 1);
  await page.click("#new");
  assert.equal(await hidden(page, "#active"), false);
  assert.equal(await hidden(page, "#stop"), true);
  await page.fill("#draft", "waiting");
  assert.equal(await page.$eval("#send", (send) => send.disabled), true);
  assert.equal(await page.$eval("#choose", (button) => button.disabled), true);
  await page.press("#draft", "Enter");
  await fake.send(page, "reply", { text: "Streamed", index: 0, done: false });
  await drawn(page);
  assert.equal(await page.$$eval(".lane article", (articles) => articles.length), 0);
  await page.click("#active");
  assert.equal(await text(page, ".lane .msg-ai p"), "Streamed");
  await fake.answer(page, "reply", true, null);
  await settle(page);
  assert.equal((await fake.calls(page, "reply")).length, 1);
  // The unsent text stayed with its conversation.
  await page.click("#threads button:has-text('waiting')");
  assert.equal(await page.$eval("#draft", (draft) => draft.value), "waiting");
  await done(opened);
});

test("a model switch starts a blank conversation and prepares; the same model does neither", async () => {
  const opened = await workspace();
  const { page } = opened;
  await turn(page, "Kept", ["Answer"]);
  const rechoose = async (id) => {
    await page.click("#choose");
    const count = (await fake.calls(page, "inspect")).length;
    await fake.waitCalls(page, "inspect", count);
    await fake.answer(page, "inspect", true, INSTALLED);
    await settle(page);
    assert.equal(await page.$eval("#choices input[value=compact]", (radio) => radio.checked), true, "the active model is preselected");
    assert.equal(await hidden(page, "#return"), false);
    await page.check(`#choices input[value=${id}]`);
    await page.click("#accept");
    await settle(page);
  };
  await rechoose("compact");
  assert.equal(await hidden(page, "#workspace"), false);
  assert.equal((await fake.calls(page, "prepare")).length, 1);
  assert.equal(await text(page, "#title"), "Kept");

  await rechoose("extended");
  await fake.waitCalls(page, "prepare", 2);
  assert.deepEqual((await fake.calls(page, "prepare"))[1], { id: "extended" });
  assert.equal(await text(page, "#title"), "New chat");
  assert.equal(await page.$$eval(".lane article", (articles) => articles.length), 0);
  assert.equal(await text(page, "#model"), "LFM2.5 2.6B");
  await done(opened);
});

test("titles are cut at 80 units without splitting a character; blank drafts stay out of the sidebar", async () => {
  const opened = await workspace();
  const { page } = opened;
  const long = "a".repeat(79) + "😀" + "b".repeat(10);
  await turn(page, long, ["ok"]);
  const first = await page.$eval("#threads button", (row) => [row.textContent, row.title]);
  assert.deepEqual(first, ["a".repeat(79), "a".repeat(79)]);
  await page.click("#new");
  await turn(page, "c".repeat(100), ["ok"]);
  assert.equal(await text(page, "#title"), "c".repeat(80));
  await page.click("#new");
  await page.fill("#draft", "   ");
  await page.click("#new");
  assert.equal(await page.$$eval("#threads button", (rows) => rows.length), 2);
  await page.fill("#draft", "  draft only  ");
  assert.equal(await text(page, "#title"), "New chat", "typing alone does not retitle");
  await page.click("#new");
  assert.deepEqual(await page.$$eval("#threads button", (rows) => rows.map((row) => [row.textContent, row.getAttribute("aria-current")])),
    [["draft only", "false"], ["c".repeat(80), "false"], ["a".repeat(79), "false"]]);
  await done(opened);
});

test("copy says Copied for a while, or the keyboard hint when writing fails", async () => {
  const opened = await workspace();
  const { page, context } = opened;
  await context.grantPermissions(["clipboard-read", "clipboard-write"]);
  await turn(page, "Copy me", ["Copied ", "text"]);
  await page.click(".msg-actions button:has-text('Copy')");
  await page.waitForFunction(() => document.querySelector(".msg-actions button").textContent === "Copied");
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "Copied text");
  await page.waitForFunction(() => document.querySelector(".msg-actions button").textContent === "Copy", null, { timeout: 2500 });
  await page.evaluate(() => { navigator.clipboard.writeText = () => Promise.reject(new Error("denied")); });
  await page.click(".msg-actions button:has-text('Copy')");
  await page.waitForFunction(() => document.querySelector(".msg-actions button").textContent === "Select the reply and copy it with your keyboard.");
  await page.screenshot({ path: path.join(ARTIFACTS, "workspace-conversation.png") });
  await done(opened);
});

test("deleting asks first; Cancel keeps the conversation", async () => {
  const opened = await workspace();
  const { page } = opened;
  await turn(page, "Older", ["a"]);
  await page.click("#new");
  await turn(page, "Newer", ["b"]);
  await page.click("#delete");
  await page.click("dialog .btn-outline");
  await settle(page);
  assert.equal(await text(page, "#title"), "Newer");
  await page.click("#delete");
  await page.click("dialog .btn-destructive");
  await settle(page);
  assert.equal(await text(page, "#title"), "Older");
  await page.click("#delete");
  await page.click("dialog .btn-destructive");
  await settle(page);
  assert.equal(await text(page, "#title"), "New chat");
  assert.equal(await hidden(page, "#delete"), true);
  assert.equal(await hidden(page, ".group"), true);
  await done(opened);
});

test("the tips show starters until skipped or until a first reply with text", async () => {
  for (const ending of ["skip", "reply"]) {
    const opened = await workspace({ tips: true });
    const { page } = opened;
    assert.equal(await hidden(page, "#starters"), false, ending);
    assert.equal(await hidden(page, "#guide"), true);
    assert.equal(await text(page, ".empty p"), "Type your own question or choose one to edit.");
    await page.click(".starter");
    assert.equal(await page.$eval("#draft", (draft) => draft.value), "What causes a solar eclipse?");
    assert.equal(await hidden(page, "#starters"), true);
    assert.equal(await text(page, ".hint"), "Edit your message, then press Enter to send.");
    if (ending === "skip") {
      await page.fill("#draft", "");
      await page.click("#skip");
    } else {
      await turn(page, "What causes a solar eclipse?", [" \n"]);
      assert.equal(await page.evaluate(() => localStorage.getItem("ossilan.first-chat.v1")), null, "a reply of blanks keeps the tips");
      await turn(page, "", ["Answer"], [true, null], { retry: true });
    }
    assert.equal(await page.evaluate(() => localStorage.getItem("ossilan.first-chat.v1")), "done", ending);
    assert.equal(await hidden(page, "#starters"), true);
    assert.equal(await hidden(page, "#guide"), false);
    assert.equal(await text(page, ".hint"), "Shift + Enter for a new line");
    // "Getting started" shows the starters again in a blank conversation.
    await page.click("#guide");
    assert.equal(await hidden(page, "#starters"), false);
    await done(opened);
  }
});

test("the topic's starter leads a download's first conversation", async () => {
  const opened = await browser.open();
  const { page } = opened;
  await fake.waitCalls(page, "inspect", 1);
  await fake.answer(page, "inspect", true, report());
  await settle(page);
  await page.click("#topics button[value=roleplay]");
  await page.click("#accept");
  await fake.waitCalls(page, "pull", 1);
  await fake.answer(page, "pull", true, null);
  await fake.waitCalls(page, "prepare", 1);
  assert.deepEqual(await fake.calls(page, "prepare"), [{ id: "extended" }]);
  await fake.answer(page, "prepare", true, null);
  await settle(page);
  assert.equal(await page.$eval(".starter span", (span) => span.textContent), "You run an inn on the moon. Welcome me in.");
  await done(opened);
});

test("the narrow layout closes the sidebar and again after each selection", async () => {
  const opened = await workspace({ width: 700 });
  const { page } = opened;
  assert.equal(await hidden(page, "#sidebar"), true);
  assert.equal(await page.$eval("#toggle", (button) => button.getAttribute("aria-expanded")), "false");
  await turn(page, "First", ["x"]);
  await page.click("#toggle");
  assert.equal(await hidden(page, "#sidebar"), false);
  await page.click("#new");
  assert.equal(await hidden(page, "#sidebar"), true);
  await page.click("#toggle");
  await page.click("#threads button");
  assert.equal(await hidden(page, "#sidebar"), true);
  assert.equal(await text(page, "#title"), "First");
  await page.setViewportSize({ width: 960, height: 640 });
  await page.waitForFunction(() => !document.querySelector("#sidebar").hidden);
  await done(opened);
});

test("the brand button returns to the cover, which leads back without a new prepare", async () => {
  const opened = await workspace();
  const { page } = opened;
  await page.click(".brand");
  assert.equal(await hidden(page, "#workspace"), true);
  assert.equal(await hidden(page, ".intro"), false);
  assert.equal(await text(page, "#start span"), "Back to chat");
  assert.equal(await page.evaluate(() => document.activeElement.id), "start");
  await page.click("#start");
  assert.equal(await hidden(page, "#workspace"), false);
  assert.equal((await fake.calls(page, "prepare")).length, 1);
  await done(opened);
});
