"use strict";
// The staged page in Debian's chromium for the behaviour tests of the
// library and the timeline: served from the staged folder on 127.0.0.1, with
// a fake script interface in the shell's shape installed before the page's
// scripts.

const assert = require("node:assert/strict");
const fs = require("node:fs");
const http = require("node:http");
const os = require("node:os");
const path = require("node:path");
const { chromium } = require("playwright-core");

const ROOT = process.env.OSSILAN_UI_ROOT;
const ARTIFACTS = path.join(
  process.env.OSSILAN_ARTIFACTS || process.env.OSSILAN_DEFAULT_ARTIFACTS || path.join(os.tmpdir(), "ossilan-test-artifacts"),
  "ui");
const TYPES = { ".html": "text/html", ".css": "text/css", ".js": "text/javascript", ".svg": "image/svg+xml", ".webp": "image/webp", ".woff2": "font/woff2" };

function serve(request, response) {
  let served = decodeURIComponent(new URL(request.url, "http://page").pathname);
  if (served === "/") served = "/index.html";
  const file = path.join(ROOT, served);
  const type = TYPES[path.extname(served)];
  if (!type || !file.startsWith(ROOT + path.sep) || !fs.statSync(file, { throwIfNoEntry: false })?.isFile()) {
    response.writeHead(404);
    response.end();
    return;
  }
  response.writeHead(200, { "Content-Type": type, "Content-Security-Policy": "default-src 'self'" });
  response.end(fs.readFileSync(file));
}

// Starts the server and the browser; gives `open` and `close`.
async function startBrowser() {
  assert.ok(ROOT && fs.existsSync(path.join(ROOT, "index.html")),
    "OSSILAN_UI_ROOT must name the staged page folder (build the ossilan_ui_root target)");
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const server = http.createServer(serve);
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-background-networking", "--disable-component-update", "--disable-gpu"],
    // Classic scrollbars take room, as they do in the program's window, so
    // the library's gutter has something to make up for.
    ignoreDefaultArgs: ["--hide-scrollbars"],
  });

  // Opens the page with the fake interface; `directory` replaces the served
  // directory script, `report` is what "inspect" answers. Script errors are
  // collected in `problems`.
  async function open({ width = 960, height = 640, directory, report } = {}) {
    const context = await browser.newContext({ viewport: { width, height } });
    const page = await context.newPage();
    const problems = [];
    page.on("pageerror", (error) => problems.push(`script error: ${error.message}`));
    if (directory !== undefined) {
      await page.route("**/directory-data.js", (route) =>
        route.fulfill({ status: 200, contentType: "text/javascript", body: directory }));
    }
    // Errors reported to the page without being thrown, such as a size
    // observer's loop.
    await page.addInitScript(() => {
      window.__errors = [];
      window.addEventListener("error", (event) => window.__errors.push(event.message));
    });
    await page.addInitScript((report) => {
      // The shell's interface: `invoke` answers "inspect" with the report, if
      // any, and leaves every other command waiting; calls are recorded.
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
    const response = await page.goto(`${origin}/index.html`);
    assert.equal(response.status(), 200);
    await page.evaluate(() => document.fonts.ready);
    return { context, page, problems };
  }

  async function close() {
    await browser.close();
    await new Promise((resolve) => server.close(resolve));
  }

  return { open, close };
}

async function shoot(page, name) {
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: path.join(ARTIFACTS, `${name}.png`) });
}

// Runs `body` on a page being opened, checks that no script failed on it,
// and closes it whatever happens.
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

module.exports = { startBrowser, shoot, onPage };
