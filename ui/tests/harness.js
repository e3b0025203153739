"use strict";
// The staged page in Debian's chromium, served the way the shell serves it:
// from the staged folder on 127.0.0.1, with the shell's security policy and
// content types. One server and one browser per test file, a fresh context
// per page; the page tests put their own script interface in before the
// page's scripts run.

const assert = require("node:assert/strict");
const fs = require("node:fs");
const http = require("node:http");
const os = require("node:os");
const path = require("node:path");
const { chromium } = require("playwright-core");
const { fakeInterface } = require("./fake_core.js");

const ROOT = process.env.OSSILAN_UI_ROOT;
const ARTIFACTS = path.join(
  process.env.OSSILAN_ARTIFACTS || process.env.OSSILAN_DEFAULT_ARTIFACTS || path.join(os.tmpdir(), "ossilan-test-artifacts"),
  "ui");

const POLICY = "default-src 'self'; connect-src ipc: http://ipc.localhost; object-src 'none'; base-uri 'none'";
const TYPES = {
  ".html": "text/html",
  ".css": "text/css",
  ".js": "text/javascript",
  ".svg": "image/svg+xml",
  ".webp": "image/webp",
  ".woff2": "font/woff2",
  ".txt": "text/plain",
};

function contentType(servedPath) {
  return path.basename(servedPath) === "NOTICE" ? "text/plain" : TYPES[path.extname(servedPath)];
}

function serve(request, response) {
  const headers = { "Content-Security-Policy": POLICY };
  let servedPath = decodeURIComponent(new URL(request.url, "http://page").pathname);
  if (servedPath === "/") servedPath = "/index.html";
  const file = path.join(ROOT, servedPath);
  const found = file.startsWith(ROOT + path.sep) && fs.statSync(file, { throwIfNoEntry: false })?.isFile();
  if (!found || !contentType(servedPath)) {
    response.writeHead(404, headers);
    response.end();
    return;
  }
  response.writeHead(200, { ...headers, "Content-Type": contentType(servedPath) });
  response.end(fs.readFileSync(file));
}

function listen(httpServer) {
  return new Promise((resolve) => httpServer.listen(0, "127.0.0.1", () => resolve(httpServer.address().port)));
}

// Collects the page's script errors, and with `console` its console errors,
// in `problems`.
function watch(page, problems, { console = false } = {}) {
  page.on("pageerror", (error) => problems.push(`script error: ${error.message}`));
  // The browser asks for a favicon by itself; the page links none.
  if (console) {
    page.on("console", (message) => message.type() === "error" && !message.location().url.endsWith("/favicon.ico")
      && problems.push(`console: ${message.text()}`));
  }
}

// Page functions that the tests drive, directly or through the page's own
// wiring, with the script that provides each. A page without one of them
// fails at once, whatever way the script declares it.
const PAGE_FUNCTIONS = [
  ["orvel.js", "isComposerSubmissionBlocked"],
  ["orvel.js", "attachTimelineViewport"],
  ["library.js", "setupLibrary"],
];

// The names of PAGE_FUNCTIONS that the loaded page does not hold as
// functions. `typeof` on the bare name sees every kind of global declaration.
async function missingFunctions(page) {
  const kinds = await page.evaluate(`[${PAGE_FUNCTIONS.map(([, name]) => `typeof ${name}`).join(", ")}]`);
  return PAGE_FUNCTIONS.filter((_, index) => kinds[index] !== "function")
    .map(([file, name]) => `${file} does not provide the function ${name}`);
}

// Starts the server and the browser. `scrollbars`: classic scrollbars that
// take room, as they do in the program's window.
async function startBrowser({ scrollbars = false } = {}) {
  assert.ok(ROOT && fs.existsSync(path.join(ROOT, "index.html")),
    "OSSILAN_UI_ROOT must name the staged page folder (build the ossilan_ui_root target)");
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const server = http.createServer(serve);
  const origin = `http://127.0.0.1:${await listen(server)}`;
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-background-networking", "--disable-component-update", "--disable-gpu"],
    ...(scrollbars ? { ignoreDefaultArgs: ["--hide-scrollbars"] } : {}),
  });

  // A fresh context and page; `options` go to the context besides the viewport.
  async function newPage({ width = 960, height = 640, ...options } = {}) {
    const context = await browser.newContext({ viewport: { width, height }, ...options });
    const page = await context.newPage();
    return { context, page, problems: [] };
  }

  // Loads the page, checks that it holds the functions the tests need, and
  // waits for its fonts.
  async function visit(page) {
    const response = await page.goto(`${origin}/index.html`);
    assert.equal(response.status(), 200);
    assert.deepEqual(await missingFunctions(page), [], `the staged page in ${ROOT} lacks functions that the page tests need`);
    await page.evaluate(() => document.fonts.ready);
  }

  // Opens the page with the scriptable fake interface; `storage` is put into
  // the page's web storage before its scripts run (null: storage that
  // throws), `auto` holds the fake's automatic answers.
  async function open({ storage = {}, auto = {}, ...size } = {}) {
    const opened = await newPage(size);
    const { page, problems } = opened;
    watch(page, problems, { console: true });
    await page.addInitScript(fakeInterface);
    await page.addInitScript(([values, answers]) => {
      if (values === null) {
        Object.defineProperty(window, "localStorage", { get() { throw new DOMException("denied", "SecurityError"); } });
      } else {
        for (const [key, value] of Object.entries(values)) localStorage.setItem(key, value);
      }
      Object.assign(window.__fake.auto, answers);
    }, [storage, auto]);
    await visit(page);
    return opened;
  }

  // Opens the page with a plain interface that answers "inspect" with
  // `report`, if any, and leaves every other call waiting; `directory`
  // replaces the served directory script. Errors reported to the page without
  // being thrown are kept for `onPage`.
  async function openWithReport({ directory, report, ...size } = {}) {
    const opened = await newPage(size);
    const { page, problems } = opened;
    watch(page, problems);
    if (directory !== undefined) {
      await page.route("**/directory-data.js", (route) =>
        route.fulfill({ status: 200, contentType: "text/javascript", body: directory }));
    }
    // Such as a size observer's loop.
    await page.addInitScript(() => {
      window.__errors = [];
      window.addEventListener("error", (event) => window.__errors.push(event.message));
    });
    await page.addInitScript((report) => {
      window.__calls = [];
      class Channel {
        constructor() {
          this.onmessage = () => {};
        }
      }
      const invoke = (name, args) => {
        window.__calls.push(name);
        // Without a report the check never ends, and the page stays as the test puts it.
        return name === "inspect" && report !== undefined ? Promise.resolve(report) : new Promise(() => {});
      };
      Object.defineProperty(window, "__OSSILAN__", {
        value: Object.freeze({ core: Object.freeze({ invoke, Channel }) }), writable: false, configurable: false, enumerable: false,
      });
    }, report);
    await visit(page);
    return opened;
  }

  async function close() {
    await browser.close();
    await new Promise((resolve) => server.close(resolve));
  }

  return { origin, newPage, visit, open, openWithReport, close };
}

async function shoot(page, name) {
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: path.join(ARTIFACTS, `${name}.png`) });
}

// Runs `body` on a page being opened by `openWithReport`, checks that no
// script failed on it, and closes it whatever happens.
async function onPage(opening, body) {
  const { context, page, problems } = await opening;
  try {
    await body(page);
    problems.push(...await page.evaluate(() => window.__errors.map((message) => `error event: ${message}`)));
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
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

module.exports = {
  ROOT, ARTIFACTS, POLICY, contentType, listen, startBrowser, shoot, onPage, fake, text, hidden, settle, report,
};
