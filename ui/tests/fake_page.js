"use strict";
// The staged page in Debian's chromium with the fake script interface: one
// served folder and one browser per test file, a fresh context per page.

const assert = require("node:assert/strict");
const fs = require("node:fs");
const http = require("node:http");
const os = require("node:os");
const path = require("node:path");
const { chromium } = require("playwright-core");
const { fakeInterface, standIns } = require("./fake_core.js");

const ROOT = process.env.OSSILAN_UI_ROOT;
const ARTIFACTS = path.join(
  process.env.OSSILAN_ARTIFACTS || process.env.OSSILAN_DEFAULT_ARTIFACTS || path.join(os.tmpdir(), "ossilan-test-artifacts"),
  "ui");
const POLICY = "default-src 'self'; connect-src ipc: http://ipc.localhost; object-src 'none'; base-uri 'none'";
const TYPES = { ".html": "text/html", ".css": "text/css", ".js": "text/javascript", ".svg": "image/svg+xml",
  ".webp": "image/webp", ".woff2": "font/woff2", ".txt": "text/plain" };

function serve(request, response) {
  let served = decodeURIComponent(new URL(request.url, "http://page").pathname);
  if (served === "/") served = "/index.html";
  const file = path.join(ROOT, served);
  const found = file.startsWith(ROOT + path.sep) && fs.statSync(file, { throwIfNoEntry: false })?.isFile();
  const type = TYPES[path.extname(served)] ?? "text/plain";
  response.writeHead(found ? 200 : 404, { "Content-Security-Policy": POLICY, "Content-Type": type });
  response.end(found ? fs.readFileSync(file) : undefined);
}

// The timeline logic and the library dialog come from scripts of their own;
// where the staged copies do not declare them yet, stand-ins take their place.
function needsStandIns() {
  const declared = (file, name) => fs.readFileSync(path.join(ROOT, file), "utf8").includes(`function ${name}`);
  return !declared("orvel.js", "attachTimelineViewport") || !declared("library.js", "setupLibrary");
}

async function startBrowser() {
  assert.ok(ROOT && fs.existsSync(path.join(ROOT, "index.html")),
    "OSSILAN_UI_ROOT must name the staged page folder (build the ossilan_ui_root target)");
  const server = http.createServer(serve);
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-background-networking", "--disable-component-update", "--disable-gpu"],
  });
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const standInsWanted = needsStandIns();

  // Opens the page with the fake interface; `storage` is put into the page's
  // web storage before its scripts run (null: storage that throws).
  async function open({ width = 960, height = 640, storage = {}, auto = {} } = {}) {
    const context = await browser.newContext({ viewport: { width, height } });
    const page = await context.newPage();
    const problems = [];
    page.on("pageerror", (error) => problems.push(`script error: ${error.message}`));
    // The browser asks for a favicon by itself; the page links none.
    page.on("console", (message) => message.type() === "error" && !message.location().url.endsWith("/favicon.ico")
      && problems.push(`console: ${message.text()}`));
    await page.addInitScript(fakeInterface);
    if (standInsWanted) await page.addInitScript(standIns);
    await page.addInitScript(([values, answers]) => {
      if (values === null) {
        Object.defineProperty(window, "localStorage", { get() { throw new DOMException("denied", "SecurityError"); } });
      } else {
        for (const [key, value] of Object.entries(values)) localStorage.setItem(key, value);
      }
      Object.assign(window.__fake.auto, answers);
    }, [storage, auto]);
    await page.goto(`${origin}/index.html`);
    return { context, page, problems };
  }

  async function stop() {
    await browser.close();
    await new Promise((resolve) => server.close(resolve));
  }

  return { open, stop };
}

// Helpers on an open page.
const fake = {
  answer: (page, name, ok, value = null) => page.evaluate(([n, o, v]) => window.__fake.answer(n, o, v), [name, ok, value]),
  send: (page, name, record) => page.evaluate(([n, r]) => window.__fake.send(n, r), [name, record]),
  calls: (page, name) => page.evaluate((n) => window.__fake.calls.filter((c) => c.name === n).map((c) => c.args), name),
  faults: (page) => page.evaluate(() => window.__fake.faults),
  // Waits until `count` calls of `name` were made in all, and `open` of them wait for an answer.
  waitCalls: (page, name, count, open = 1) => page.waitForFunction(([n, c, o]) =>
    window.__fake.count(n) >= c && window.__fake.open(n) >= o, [name, count, open], { timeout: 5000 }),
};

const text = (page, selector) => page.locator(selector).textContent();
const hidden = (page, selector) => page.$eval(selector, (element) => element.hidden);
// A tick for answers and records to be taken in: the fake settles on a timer.
const settle = (page) => page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 20)));

// Report shapes as the native side writes them.
const OFFERS = {
  compact: {
    id: "compact", name: "LFM2.5 1.2B",
    url: "https://huggingface.co/torvanel/LFM2.5-1.2B-Instruct-Uncensored-GGUF/resolve/9524013e4acd8e382dff76e5605b6c2376198237/LFM2.5-1.2B-Instruct-Uncensored-Q4_K_M.gguf",
    sha256: "68acd89a0b21a5b6659535663961923fe7e7efc7e9ffa09ac745408af05eaeeb",
    bytes: 730_895_520, kv_bytes: 12_288, need: 2682, installed: false, partial: 0, blocked: null,
  },
  extended: {
    id: "extended", name: "LFM2.5 2.6B",
    url: "https://huggingface.co/torvanel/LFM2.5-2.6B-Uncensored-GGUF/resolve/7a656f302fc356f966d99cbfa90ab415fd02df58/LFM2.5-2.6B-Uncensored-Q4_K_M.gguf",
    sha256: "924ea2c3e03c60d10ebf255cfb00bc93eeecf8ea7bb791250c84f1dbf3cc0034",
    bytes: 1_674_454_432, kv_bytes: 16_384, need: 3645, installed: false, partial: 0, blocked: null,
  },
};

function report({ compact = {}, extended = {}, ...rest } = {}) {
  return {
    engine: true,
    components: ["bin/llama-server", "lib/libggml.so"],
    device: "",
    budget: 6144,
    free: 48_203_000_000,
    models: [{ ...OFFERS.compact, ...compact }, { ...OFFERS.extended, ...extended }],
    ...rest,
  };
}

module.exports = { startBrowser, fake, text, hidden, settle, report, ARTIFACTS };
