"use strict";
// The welcome screen's check, picker and download view in chromium, against
// the fake script interface.

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");
const { startBrowser, fake, text, hidden, settle, report, ARTIFACTS } = require("./harness.js");
const { loadScripts } = require("./load.js");

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser?.close(); });

// Opens the page and answers its first check with `shown`.
// Without `shown` the check fails.
async function checked(shown, options) {
  const opened = await browser.open(options);
  await fake.waitCalls(opened.page, "inspect", 1);
  await fake.answer(opened.page, "inspect", shown !== undefined, shown ?? "unknown");
  await settle(opened.page);
  return opened;
}

async function done({ context, page, problems }) {
  assert.deepEqual(await fake.faults(page), [], "every call kept its argument keys and types");
  assert.deepEqual(problems, []);
  await context.close();
}

const choices = (page) => page.$$eval("#choices label", (rows) => rows.map((row) => ({
  id: row.querySelector("input").value,
  checked: row.querySelector("input").checked,
  disabled: row.querySelector("input").disabled,
  texts: [...row.querySelectorAll("strong, span, small")].map((element) => element.textContent),
})));

test("recommend and previousChoice pick by topic, block and stored choice", () => {
  const storage = new Map();
  const get = loadScripts("onboarding.js");
  const context = get("this");
  context.localStorage = { getItem: (key) => storage.get(key) ?? null, setItem: (key, value) => storage.set(key, value) };
  const recommend = get("recommend");
  const previousChoice = get("previousChoice");
  const offer = (id, extra = {}) => ({ id, installed: false, blocked: null, ...extra });
  const cases = [
    ["general", [offer("compact"), offer("extended")], "compact"],
    ["code", [offer("compact"), offer("extended")], "extended"],
    ["writing", [offer("compact"), offer("extended", { blocked: "memory" })], "compact"],
    ["general", [offer("compact", { blocked: "space" }), offer("extended")], "extended"],
    ["general", [offer("compact", { blocked: "unknown" }), offer("extended", { blocked: "unknown" })], null],
  ];
  for (const [topic, models, id] of cases) {
    assert.equal(recommend(models, topic)?.id ?? null, id, `${topic} ${JSON.stringify(models)}`);
  }
  const both = [offer("compact", { installed: true }), offer("extended", { installed: true })];
  assert.equal(previousChoice(both).id, "compact");
  storage.set("ossilan.ai.v1", "extended");
  assert.equal(previousChoice(both).id, "extended");
  assert.equal(previousChoice([both[0], { ...both[1], blocked: "memory" }]).id, "compact");
  assert.equal(previousChoice([offer("compact", { installed: true, blocked: "memory" })]), null);
  context.localStorage = { getItem() { throw new Error("denied"); }, setItem() { throw new Error("full"); } };
  assert.equal(previousChoice(both).id, "compact", "a storage failure counts as no stored value");
  assert.equal(get("finishedOnboarding")(), false);
  assert.doesNotThrow(() => { get("finishOnboarding")(); get("rememberChoice")("compact"); });
});

test("the check shows its component meter, then the hardware line, the verified files and the picker", async () => {
  const opened = await browser.open();
  const { page } = opened;
  await fake.waitCalls(page, "inspect", 1);
  assert.equal(await hidden(page, "#welcome"), false);
  assert.equal(await hidden(page, "#checking"), false);
  assert.equal(await hidden(page, "#picker"), true);
  assert.equal(await hidden(page, ".intro"), true);
  assert.equal(await hidden(page, "#component-meter"), true);
  await fake.send(page, "inspect", { file: "bin/llama-server", done: 1, total: 2 });
  assert.equal(await hidden(page, "#component-meter"), false);
  assert.equal(await text(page, "#checking h2"), "Checking components");
  assert.equal(await text(page, "#component-name"), "1 / 2 · bin/llama-server");
  assert.equal(await page.$eval("#component-meter", (meter) => [meter.getAttribute("aria-valuenow"), meter.getAttribute("aria-valuemax"), meter.firstElementChild.style.width].join()), "1,2,50%");
  await fake.send(page, "inspect", { file: "lib/libggml.so", done: 2, total: 2 });
  assert.equal(await text(page, "#checking h2"), "Checking this computer");
  await fake.answer(page, "inspect", true, report({ device: "Radeon <b>RX</b>" }));
  await settle(page);

  assert.equal(await hidden(page, "#checking"), true);
  assert.equal(await hidden(page, "#picker"), false);
  assert.equal(await text(page, "#hardware"), "Radeon <b>RX</b> · 6.0 GiB for AI · 48.20 GB free");
  assert.equal(await page.$eval("#hardware", (line) => line.children.length), 0, "the device name goes in as text");
  assert.equal(await text(page, "#verified summary"), "Components verified · 2/2");
  assert.equal(await text(page, "#verified p"), "✓ bin/llama-server\n✓ lib/libggml.so");
  assert.equal(await page.$eval("#topics", (topics) => [...topics.children].map((b) => `${b.value}:${b.textContent}:${b.className}:${b.getAttribute("aria-pressed")}`).join("|")),
    "general:Everyday chat::true|writing:Literature::false|roleplay:Roleplay::false|politics:Politics::false|code:Coding::false|security:Cybersecurity::false");
  const rows = await choices(page);
  assert.deepEqual(rows.map((row) => [row.id, row.checked, row.disabled, row.texts.slice(1)]), [
    ["compact", true, false, ["Our pick", "About 2.6 GiB memory", "730.9 MB"]],
    ["extended", false, false, ["", "About 3.6 GiB memory", "1.67 GB"]],
  ]);
  assert.match(rows[0].texts[0], /^LFM2\.5 1\.2B \S/);
  assert.equal(await text(page, "#reason"), "For everyday questions, start with the smaller download.");
  assert.equal(await text(page, "#accept"), "Download730.9 MB");
  assert.equal(await page.$eval("#accept", (button) => button.disabled), false);
  assert.equal(await text(page, "#source summary"), "Download details");
  assert.equal(await text(page, "#source p"),
    `${report().models[0].url}\nLFM Open License 1.0 · 730,895,520 B\nSHA-256 ${report().models[0].sha256}`);
  assert.equal(await text(page, "#failure"), "");
  assert.equal(await hidden(page, "#refresh"), true);
  await page.screenshot({ path: path.join(ARTIFACTS, "setup-picker.png") });

  // Another topic recommends the larger model.
  await page.click("#topics button[value=code]");
  assert.equal(await page.$eval("#choices input[value=extended]", (radio) => radio.checked), true);
  assert.equal(await text(page, "#reason"), "For explaining code across several functions, try the larger AI.");
  assert.equal(await text(page, "#accept"), "Download1.67 GB");
  // Choosing the other radio by hand says so.
  await page.check("#choices input[value=compact]");
  assert.equal(await text(page, "#reason"), "Your choice fits this computer. You can change it later.");
  await done(opened);
});

test("a blocked recommendation falls back, and with every model blocked nothing can be chosen", async () => {
  const cases = [
    { name: "fallback", extended: { blocked: "memory" }, budget: 3000,
      radios: [[true, false], [false, true]], badges: ["Our pick", "Needs more memory"],
      reason: "Only this option fits the memory and disk space available.", failure: "", refresh: true, accept: false },
    { name: "all blocked", compact: { blocked: "space" }, extended: { blocked: "unknown" }, budget: null,
      radios: [[false, true], [false, true]], badges: ["Needs more disk space", "Could not check memory. Try again."],
      reason: "", failure: "Close other apps or free up disk space, then check again.", refresh: false, accept: true },
  ];
  for (const entry of cases) {
    const opened = await checked(report({ compact: entry.compact, extended: entry.extended, budget: entry.budget }));
    const { page } = opened;
    await page.click("#topics button[value=writing]");
    const rows = await choices(page);
    assert.deepEqual(rows.map((row) => [row.checked, row.disabled]), entry.radios, entry.name);
    assert.deepEqual(rows.map((row) => row.texts[1]), entry.badges, entry.name);
    assert.equal(await text(page, "#reason"), entry.reason, entry.name);
    assert.equal(await text(page, "#failure"), entry.failure, entry.name);
    assert.equal(await hidden(page, "#refresh"), entry.refresh, entry.name);
    assert.equal(await page.$eval("#accept", (button) => button.disabled), entry.accept, entry.name);
    if (entry.budget === null) {
      assert.equal(await text(page, "#hardware"), "Processor · Could not check memory. Try again. · 48.20 GB free");
      assert.equal(await page.$eval("#approval", (area) => getComputedStyle(area).display), "none", "the approval area is gone");
    }
    await done(opened);
  }
});

test("a partial download is preselected as Resume download with done / total", async () => {
  const opened = await checked(report({ extended: { partial: 500_000_000 } }));
  const { page } = opened;
  const rows = await choices(page);
  assert.deepEqual(rows.map((row) => [row.checked, row.texts[3]]), [[false, "730.9 MB"], [true, "500 MB / 1.67 GB"]]);
  assert.equal(await text(page, "#accept"), "Resume download1.17 GB");
  await done(opened);
});

test("the download view shows percent, amount, speed and phase, and pauses and resumes", async () => {
  const opened = await checked(report());
  const { page } = opened;
  await page.click("#accept");
  await fake.waitCalls(page, "pull", 1);
  assert.deepEqual((await fake.calls(page, "pull"))[0].id, "compact");
  assert.equal((await fake.calls(page, "pull"))[0].offset, 0);
  assert.equal(await hidden(page, "#picker"), true);
  assert.equal(await hidden(page, "#transfer"), false);
  assert.equal(await text(page, "#download-mark h2"), await page.$eval("#choices strong", (name) => name.textContent));
  assert.equal(await text(page, "#percent"), "0%");
  assert.equal(await page.$eval("#pause", (button) => button.disabled), true, "no pause before the first record");

  const view = () => page.evaluate(() => ({
    percent: document.querySelector("#percent").textContent,
    amount: document.querySelector("#amount").textContent,
    speed: document.querySelector("#speed").textContent,
    phase: document.querySelector("#phase").textContent,
    phaseShown: !document.querySelector("#phase").classList.contains("sr-only"),
    working: document.querySelector("#download-mark").classList.contains("working"),
    pause: [document.querySelector("#pause").value, document.querySelector("#pause").textContent,
      document.querySelector("#pause").disabled, document.querySelector("#pause").hidden].join(),
    meter: document.querySelector("#meter").getAttribute("aria-valuenow"),
  }));
  const steps = [
    [{ phase: "downloading", done: 999, speed: 1500 },
      { percent: "<1%", amount: "999 B / 730.9 MB", speed: "2 KB/s", phase: "Downloading", phaseShown: false, working: true, pause: "pause,Pause,false,false", meter: "0" }],
    [{ phase: "downloading", done: 5_000_000, speed: null },
      { percent: "<1%", amount: "5 MB / 730.9 MB", speed: "", phase: "Downloading", phaseShown: false, working: true, pause: "pause,Pause,false,false", meter: "0" }],
    [{ phase: "paused", done: 400_000_000, speed: 2_000_000 },
      { percent: "54%", amount: "400 MB / 730.9 MB", speed: "", phase: "Paused", phaseShown: true, working: false, pause: "resume,Resume,false,false", meter: "54" }],
    [{ phase: "verifying", done: 730_895_520, speed: 2_000_000 },
      { percent: "100%", amount: "730.9 MB / 730.9 MB", speed: "", phase: "Checking the download", phaseShown: true, working: true, pause: "pause,Pause,false,true", meter: "100" }],
  ];
  for (const [record, shown] of steps) {
    await fake.send(page, "pull", record);
    assert.deepEqual(await view(), shown, JSON.stringify(record));
    if (record.phase === "paused") {
      await page.screenshot({ path: path.join(ARTIFACTS, "setup-download.png") });
      await page.click("#pause");
    }
  }
  assert.deepEqual((await fake.calls(page, "transfer")).map((args) => args.action), ["resume"]);
  await fake.answer(page, "pull", true, null);
  await settle(page);
  assert.equal(await hidden(page, "#welcome"), true);
  assert.equal(await hidden(page, "#workspace"), false);
  assert.deepEqual(await fake.calls(page, "prepare"), [{ id: "compact" }]);
  await done(opened);
});

test("Cancel ignores later records and returns to the picker without a text", async () => {
  const opened = await checked(report({ compact: { partial: 1_000_000 } }));
  const { page } = opened;
  await page.click("#accept");
  await fake.waitCalls(page, "pull", 1);
  assert.equal((await fake.calls(page, "pull"))[0].offset, 1_000_000);
  await fake.send(page, "pull", { phase: "downloading", done: 2_000_000, speed: 1000 });
  await page.click("#cancel");
  assert.deepEqual((await fake.calls(page, "transfer")).map((args) => args.action), ["cancel"]);
  assert.equal(await text(page, "#phase"), "Cancelling download");
  assert.equal(await text(page, "#speed"), "");
  assert.equal(await page.$eval("#pause", (button) => button.disabled), true);
  await fake.send(page, "pull", { phase: "downloading", done: 9_000_000, speed: 1000 });
  assert.equal(await text(page, "#amount"), "2 MB / 730.9 MB");
  assert.equal(await text(page, "#phase"), "Cancelling download");
  await fake.answer(page, "pull", false, "cancelled");
  await fake.waitCalls(page, "inspect", 2);
  await fake.answer(page, "inspect", true, report());
  await settle(page);
  assert.equal(await hidden(page, "#picker"), false);
  assert.equal(await text(page, "#failure"), "");
  assert.equal(await hidden(page, "#refresh"), true);
  await done(opened);
});

test("every pull error shows its text after a new check, with the model preselected", async () => {
  const cases = [
    ["memory", "Needs more memory"], ["space", "Needs more disk space"],
    ["storage", "Could not access the download folder."], ["unknown", "Could not check memory. Try again."],
    ["busy", "Another download is in progress."],
    ["changed", "The saved download changed. Check the new size before continuing."],
    ["runtime", "An engine file is missing or damaged. Reinstall Ossilan and try again."],
    ["fingerprint", "The file failed verification. Choose another AI or download it again."],
    ["interrupted", "Download interrupted. Try again to continue."],
    ["missing", "Download interrupted. Try again to continue."],
    ["other", "Download interrupted. Try again to continue."],
    ["invalid args `offset` for command `pull`", "Download interrupted. Try again to continue."],
  ];
  const opened = await checked(report());
  const { page } = opened;
  let checks = 1;
  for (const [name, shown] of cases) {
    await page.check("#choices input[value=extended]");
    await page.click("#accept");
    await fake.waitCalls(page, "pull", checks);
    await fake.answer(page, "pull", false, name);
    checks += 1;
    await fake.waitCalls(page, "inspect", checks);
    const args = (await fake.calls(page, "inspect")).length;
    assert.equal(args, checks);
    await fake.answer(page, "inspect", true, report());
    await settle(page);
    assert.equal(await text(page, "#failure"), shown, name);
    assert.equal(await page.$eval("#choices input[value=extended]", (radio) => radio.checked), true, name);
    assert.equal(await hidden(page, "#refresh"), false, name);
    assert.equal(await hidden(page, "#return"), true, name);
  }
  await done(opened);
});

test("a failed check hides its mark and the picker and offers Check again", async () => {
  const cases = [
    ["storage", "Could not access the download folder."],
    ["runtime", "An engine file is missing or damaged. Reinstall Ossilan and try again."],
    ["unknown", "Could not check memory. Try again."],
    ["other", "Could not check memory. Try again."],
  ];
  const opened = await browser.open();
  const { page } = opened;
  let calls = 1;
  for (const [name, shown] of cases) {
    await fake.waitCalls(page, "inspect", calls);
    await fake.send(page, "inspect", { file: "bin/llama-server", done: 1, total: 2 });
    await fake.answer(page, "inspect", false, name);
    await settle(page);
    assert.equal(await text(page, "#failure"), shown, name);
    assert.equal(await hidden(page, "#checking"), true, name);
    assert.equal(await hidden(page, "#picker"), true, name);
    assert.equal(await hidden(page, "#refresh"), false, name);
    assert.equal(await hidden(page, "#return"), true, name);
    await page.click("#refresh");
    calls += 1;
  }
  await fake.waitCalls(page, "inspect", calls);
  assert.equal(await text(page, "#failure"), "", "a new check clears the text");
  await done(opened);
});

test("the two markers open the workspace at once or let the cover wait", async () => {
  const installed = report({ compact: { installed: true }, extended: { installed: true } });
  const cases = [
    { name: "tips done, larger stored", storage: { "ossilan.first-chat.v1": "done", "ossilan.ai.v1": "extended" }, opens: true, id: "extended" },
    { name: "no marker", storage: { "ossilan.ai.v1": "extended" }, opens: false, id: "extended" },
    { name: "storage throws", storage: null, opens: false, id: "compact" },
  ];
  for (const entry of cases) {
    const opened = await checked(installed, { storage: entry.storage });
    const { page } = opened;
    assert.equal(await hidden(page, "#workspace"), !entry.opens, entry.name);
    assert.equal(await hidden(page, "#setup"), true, entry.name);
    if (!entry.opens) {
      assert.equal(await hidden(page, ".intro"), false, entry.name);
      assert.equal(await page.$eval("#start", (button) => button.disabled), false, entry.name);
      assert.match(await text(page, "#availability"), /^LFM2\.5 \S+\. Ossilan checks the local file/);
      assert.deepEqual(await fake.calls(page, "prepare"), [], entry.name);
      await page.click("#start");
    }
    await fake.waitCalls(page, "prepare", 1);
    assert.deepEqual(await fake.calls(page, "prepare"), [{ id: entry.id }], entry.name);
    await done(opened);
  }
});

test("a blocked installed model is never chosen at load", async () => {
  const opened = await checked(report({ compact: { installed: true, blocked: "memory" } }),
    { storage: { "ossilan.first-chat.v1": "done", "ossilan.ai.v1": "compact" } });
  const { page } = opened;
  assert.equal(await hidden(page, "#picker"), false);
  assert.equal(await hidden(page, "#workspace"), true);
  const rows = await choices(page);
  assert.deepEqual(rows.map((row) => [row.id, row.checked, row.disabled, row.texts[3]]),
    [["compact", false, true, "Installed"], ["extended", true, false, "1.67 GB"]]);
  await done(opened);
});

test("an installed model starts chatting without a download", async () => {
  // Only a later check shows the picker for an installed model.
  const opened = await checked(undefined);
  const { page } = opened;
  await page.click("#refresh");
  await fake.waitCalls(page, "inspect", 2);
  await fake.answer(page, "inspect", true, report({ compact: { installed: true } }));
  await settle(page);
  assert.equal(await text(page, "#accept"), "Start chatting");
  assert.equal(await text(page, "#source summary"), "Already on this computer. You can chat offline.");
  await page.click("#accept");
  await fake.waitCalls(page, "prepare", 1);
  assert.deepEqual(await fake.calls(page, "pull"), []);
  assert.equal(await hidden(page, "#workspace"), false);
  await done(opened);
});
