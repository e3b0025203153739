"use strict";
// The staged page in Debian's chromium, served the way the shell serves it:
// from the staged folder, with the shell's security policy and content types.

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const http = require("node:http");
const path = require("node:path");
const vm = require("node:vm");
const zlib = require("node:zlib");

const { ROOT, POLICY, contentType, listen, startBrowser, shoot } = require("./harness.js");

const ASSETS = [
  "/index.html", "/desktop.css", "/shared/tokens.css", "/shared/components.css", "/shared/copy.js",
  "/orvel.js", "/onboarding.js", "/directory-data.js", "/library.js", "/setup.js", "/desktop.js",
  "/shared/eclipse.svg", "/shared/portrait.webp",
  "/shared/inter-latin-wght-normal.woff2", "/shared/ibm-plex-mono-latin-400-normal.woff2",
  "/shared/space-grotesk-latin-600-normal.woff2", "/shared/jacquard-24-latin-400-normal.woff2",
  "/shared/inter-LICENSE.txt", "/shared/ibm-plex-mono-LICENSE.txt", "/shared/space-grotesk-LICENSE.txt",
  "/shared/jacquard-24-LICENSE.txt", "/shared/NOTICE", "/directory-license.txt",
];

const PAPER = "rgb(246, 241, 230)";
const INK = "rgb(32, 30, 25)";
const DARK_BACKGROUND = "rgb(27, 25, 22)";
const LIGHT_BACKGROUND = "rgb(251, 248, 240)";

let harness;
let origin;
let deck;

// A port on another origin that nothing listens on: a request that got past
// the policy would fail there instead of reaching anything.
async function closedPort() {
  const probe = http.createServer();
  const port = await listen(probe);
  await new Promise((resolve) => probe.close(resolve));
  return port;
}

function get(url) {
  return new Promise((resolve, reject) => {
    http.get(url, (response) => {
      const chunks = [];
      response.on("data", (chunk) => chunks.push(chunk));
      response.on("end", () => resolve({ response, body: Buffer.concat(chunks) }));
    }).on("error", reject);
  });
}

// Reads the RGB value of one pixel of an 8-bit, non-interlaced PNG such as a
// screenshot.
function pngPixels(png) {
  const width = png.readUInt32BE(16);
  const channels = { 2: 3, 6: 4 }[png[25]];
  assert.ok(png[24] === 8 && channels && png[28] === 0, "an 8-bit RGB or RGBA screenshot");
  const chunks = [];
  for (let at = 8; at < png.length;) {
    const length = png.readUInt32BE(at);
    if (png.toString("latin1", at + 4, at + 8) === "IDAT") chunks.push(png.subarray(at + 8, at + 8 + length));
    at += length + 12;
  }
  const data = zlib.inflateSync(Buffer.concat(chunks));
  const stride = width * channels;
  const rows = [];
  for (let y = 0, at = 0; at < data.length; y++, at += stride + 1) {
    const filter = data[at];
    const row = Buffer.from(data.subarray(at + 1, at + 1 + stride));
    const above = rows[y - 1] || Buffer.alloc(stride);
    for (let i = 0; i < stride; i++) {
      const left = i >= channels ? row[i - channels] : 0;
      const corner = i >= channels ? above[i - channels] : 0;
      const paeth = () => {
        const estimate = left + above[i] - corner;
        const [a, b, c] = [Math.abs(estimate - left), Math.abs(estimate - above[i]), Math.abs(estimate - corner)];
        return a <= b && a <= c ? left : b <= c ? above[i] : corner;
      };
      row[i] = (row[i] + [0, left, above[i], (left + above[i]) >> 1, filter === 4 ? paeth() : 0][filter]) & 0xff;
    }
    rows.push(row);
  }
  return (x, y) => [...rows[y].subarray(x * channels, x * channels + 3)];
}

function stagedFiles(folder, prefix = "") {
  return fs.readdirSync(folder, { withFileTypes: true }).flatMap((entry) =>
    entry.isDirectory()
      ? stagedFiles(path.join(folder, entry.name), `${prefix}/${entry.name}`)
      : [`${prefix}/${entry.name}`]);
}

before(async () => {
  assert.ok(ROOT && fs.existsSync(path.join(ROOT, "index.html")),
    "OSSILAN_UI_ROOT must name the staged page folder (build the ossilan_ui_root target)");
  const context = vm.createContext({});
  vm.runInContext(fs.readFileSync(path.join(ROOT, "shared/copy.js"), "utf8"), context);
  deck = vm.runInContext("copy", context);

  harness = await startBrowser();
  origin = harness.origin;
});

after(async () => {
  await harness?.close();
});

// Opens the page in a fresh context; records script errors, failed requests
// and policy violations from the first moment.
async function open({ width = 960, height = 640, colorScheme = "light", reducedMotion = "no-preference", forcedColors = "none", shell = true } = {}) {
  const opened = await harness.newPage({ width, height, colorScheme, reducedMotion, forcedColors });
  const { page, problems } = opened;
  page.on("pageerror", (error) => problems.push(`script error: ${error.message}`));
  // The browser asks for a favicon by itself; the page links none.
  const own = (url) => !url.endsWith("/favicon.ico");
  page.on("console", (message) => message.type() === "error" && own(message.location().url)
    && problems.push(`console: ${message.text()}`));
  page.on("requestfailed", (request) => problems.push(`request failed: ${request.url()}`));
  page.on("response", (response) => response.status() >= 400 && own(response.url())
    && problems.push(`${response.status()}: ${response.url()}`));
  if (shell) {
    // What the shell injects ahead of the page's scripts; no call is ever
    // answered, so the page's own screens stay at their first step and the
    // samples below show what the tests put there.
    await page.addInitScript(() => {
      window.__OSSILAN__ = { core: { invoke: () => new Promise(() => {}), Channel: class Channel {} } };
    });
  }
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener("securitypolicyviolation", (event) =>
      window.__violations.push({ directive: event.effectiveDirective, blocked: event.blockedURI }));
    // The document as parsed, before the deferred scripts run (a copy), and
    // how many bound elements still lack their text when a screen first shows.
    document.addEventListener("readystatechange", () => {
      if (document.readyState !== "interactive") return;
      window.__parsed = document.documentElement.cloneNode(true);
      window.__atParse = {
        welcomeHidden: document.querySelector("#welcome").hidden,
        workspaceHidden: document.querySelector("#workspace").hidden,
      };
      const unbound = () => [...document.querySelectorAll("[data-copy]")].filter((element) => element.textContent === "").length
        + [...document.querySelectorAll("[data-label]")].filter((element) => !element.title).length;
      const screens = [document.querySelector("#welcome"), document.querySelector("#workspace")];
      const watch = new MutationObserver(() => {
        if (screens.every((screen) => screen.hidden)) return;
        window.__atParse.unbound = unbound();
        watch.disconnect();
      });
      for (const screen of screens) watch.observe(screen, { attributes: true, attributeFilter: ["hidden"] });
    });
  });
  await harness.visit(page);
  return opened;
}

// Sample contents in the shapes the screens' scripts build, so the styles can
// be seen at work; the page itself fills these only once it runs its screens.
function showCover(page) {
  return page.evaluate(() => {
    document.querySelector("#workspace").hidden = true;
    document.querySelector("#welcome").hidden = false;
    document.querySelector("#setup").hidden = true;
    document.querySelector(".intro").hidden = false;
    document.querySelector(".chapters").hidden = false;
    document.querySelector("#start").disabled = false;
    document.querySelector("#availability").textContent = "LFM2.5 1.2B Uncensored. " + copy["desktop.ready"].text;
  });
}

function showPicker(page) {
  return page.evaluate(() => {
    const text = (key) => copy[key].text;
    const make = (tag, content, attributes = {}) => {
      const element = document.createElement(tag);
      if (content !== undefined) element.textContent = content;
      for (const [name, value] of Object.entries(attributes)) element.setAttribute(name, value);
      return element;
    };
    document.querySelector("#workspace").hidden = true;
    document.querySelector("#welcome").hidden = false;
    document.querySelector("#setup").hidden = false;
    document.querySelector(".intro").hidden = true;
    document.querySelector(".chapters").hidden = true;
    document.querySelector("#checking").hidden = true;
    document.querySelector("#picker").hidden = false;
    document.querySelector("#topics").replaceChildren();
    document.querySelector("#choices").replaceChildren();
    for (const topic of ["general", "writing", "roleplay", "politics", "code", "security"]) {
      document.querySelector("#topics").append(
        make("button", text(`setup.${topic}`), { type: "button", value: topic, "aria-pressed": String(topic === "general") }));
    }
    document.querySelector("#hardware").textContent = "Processor · 6.0 GiB for AI · 48.20 GB free";
    document.querySelector("#all-models").textContent = "AI library (237)";
    const rows = [
      ["compact", "LFM2.5 1.2B", "2.6 GiB", "730.9 MB", text("setup.pick"), { checked: "" }],
      ["extended", "LFM2.5 2.6B", "3.6 GiB", "1.67 GB", "", {}],
    ];
    for (const [id, name, memory, size, badge, extra] of rows) {
      const row = make("label", undefined, { class: "choice" });
      row.append(
        make("input", undefined, { type: "radio", name: "ai", value: id, ...extra }),
        make("strong", `${name} ${text("setup.variant")}`),
        make("span", badge, { class: "meta" }),
        make("small", text("setup.memory_need").replace("{memory_required}", memory)),
        make("small", size));
      document.querySelector("#choices").append(row);
    }
    document.querySelector("#reason").textContent = text("setup.why_general");
    const accept = document.querySelector("#accept");
    accept.disabled = false;
    accept.children[0].textContent = text("consent.accept");
    accept.children[1].textContent = "730.9 MB";
    document.querySelector("#source summary span").textContent = text("setup.source");
    document.querySelector("#source p").textContent = "https://models.example/compact-Q4_K_M.gguf\nLFM Open License 1.0 · 730,895,520 B\nSHA-256 " + "0".repeat(64);
  });
}

function showChecking(page) {
  return page.evaluate(() => {
    document.querySelector("#workspace").hidden = true;
    document.querySelector("#welcome").hidden = false;
    document.querySelector("#setup").hidden = false;
    document.querySelector(".intro").hidden = true;
    document.querySelector(".chapters").hidden = true;
    document.querySelector("#picker").hidden = true;
    document.querySelector("#checking").hidden = false;
    const meter = document.querySelector("#component-meter");
    meter.hidden = false;
    meter.firstElementChild.style.width = "58%";
    document.querySelector("#component-name").textContent = "7 / 12 · libggml-base.so";
  });
}

function showWorkspace(page, { conversation = true } = {}) {
  return page.evaluate((conversation) => {
    const text = (key) => copy[key].text;
    document.querySelector("#welcome").hidden = true;
    document.querySelector("#workspace").hidden = false;
    // The sidebar open, as after the toggle in a narrow window.
    document.querySelector("#sidebar").hidden = false;
    document.querySelector("#workspace").classList.remove("collapsed");
    document.querySelector("#title").textContent = conversation ? "What causes a solar eclipse?" : text("chat.new");
    document.querySelector("#model").textContent = `LFM2.5 1.2B ${text("setup.variant")}  /  ${text("desktop.run")}`;
    document.querySelector(".composer").classList.add("ready");
    document.querySelector("#draft").disabled = false;
    if (!conversation) return;
    const row = document.createElement("button");
    row.className = "row selected";
    row.textContent = "What causes a solar eclipse?";
    document.querySelector("#threads").append(row);
    document.querySelector(".empty").hidden = true;
    const user = document.createElement("article");
    user.className = "msg-user";
    user.textContent = "What causes a solar eclipse?";
    const reply = document.createElement("article");
    reply.className = "msg-ai";
    const body = document.createElement("p");
    body.textContent = "The Moon passes between the Sun and the Earth and casts its shadow on the Earth.\nWhere the shadow falls, the Sun is hidden for a few minutes.";
    const actions = document.createElement("div");
    actions.className = "msg-actions";
    for (const key of ["chat.copy", "chat.regenerate"]) {
      const button = document.createElement("button");
      button.textContent = text(key);
      actions.append(button);
    }
    reply.append(body, actions);
    const waiting = document.createElement("article");
    waiting.className = "msg-user";
    waiting.textContent = "And a lunar one?";
    const pending = document.createElement("article");
    pending.className = "msg-ai";
    const working = document.createElement("p");
    working.className = "working";
    working.textContent = text("desktop.loading");
    pending.append(working);
    document.querySelector(".lane").append(user, reply, waiting, pending);
  }, conversation);
}

// Compares computed styles with a table of selector, pseudo-element and the
// values wanted (a string, a pattern, or a length in pixels to the nearest half), and reports every mismatch at once.
async function checkStyles(page, rules, where) {
  const found = await page.evaluate((rules) => rules.map(([selector, pseudo, names]) => {
    const element = document.querySelector(selector);
    if (!element) return null;
    const style = getComputedStyle(element, pseudo);
    return Object.fromEntries(names.map((name) => [name, style.getPropertyValue(name)]));
  }), rules.map(([selector, pseudo, wanted]) => [selector, pseudo, Object.keys(wanted)]));
  const wrong = [];
  for (const [index, [selector, pseudo, wanted]] of rules.entries()) {
    assert.ok(found[index], `${where}: ${selector} exists`);
    for (const [name, value] of Object.entries(wanted)) {
      const got = found[index][name];
      const matches = value instanceof RegExp ? value.test(got)
        : typeof value === "number" ? Math.abs(parseFloat(got) - value) < 0.5 : got === value;
      if (!matches) wrong.push(`${selector}${pseudo || ""} ${name}: ${got}, not ${value}`);
    }
  }
  assert.deepEqual(wrong, [], where);
}

// The colour tokens, light and dark, as hex or white at a given opacity.
const PALETTE = [
  ["--background", "#fbf8f0", "#1b1916"],
  ["--foreground", "#201e19", "#f6f1e6"],
  ["--card", "#fffdf8", "#231f1b"],
  ["--popover", "#fffdf8", "#231f1b"],
  ["--primary", "#bf351b", "#ff7956"],
  ["--primary-foreground", "#ffffff", "#201e19"],
  ["--muted-foreground", "#665f54", "#bfb6a6"],
  ["--accent", "#eae4d6", 0.04],
  ["--border", "#ded8cb", 0.08],
  ["--input", "#d2cbbe", 0.11],
  ["--ring", "#bf351b", "#ff7956"],
  ["--message-surface", "#ede7db", "#37312b"],
  ["--message-foreground", "#201e19", "#f6f1e6"],
  ["--sidebar", "#f6f1e6", "#231f1b"],
  ["--sidebar-foreground", "#201e19", "#f6f1e6"],
  ["--sidebar-row-selected", "#fffdf8", 0.03],
  ["--destructive", "#e7000b", "#e7000b"],
  ["--destructive-foreground", "#ffffff", "#ffffff"],
];

// A palette entry as the browser writes a computed colour.
function computedColour(value) {
  if (typeof value === "number") return `rgba(255, 255, 255, ${value})`;
  const [r, g, b] = [1, 3, 5].map((at) => parseInt(value.slice(at, at + 2), 16));
  return `rgb(${r}, ${g}, ${b})`;
}

// Every colour token as an element inside `selector` sees it.
function tokenColours(page, selector) {
  return page.evaluate(([selector, names]) => {
    const probe = document.createElement("span");
    document.querySelector(selector).append(probe);
    const colours = names.map((name) => {
      probe.style.color = `var(${name})`;
      return [name, getComputedStyle(probe).color];
    });
    probe.remove();
    return colours;
  }, [selector, PALETTE.map(([name]) => name)]);
}

// The whole setup region at once: picker, computer check, download view and
// its failure line, so that every rule of the region has an element to hold.
async function showSetup(page) {
  await showPicker(page);
  await page.evaluate(() => {
    for (const selector of ["#checking", "#transfer", "#verified", "#refresh"]) document.querySelector(selector).hidden = false;
    document.querySelector("#failure").textContent = copy["setup.busy"].text;
    document.querySelector("#cancel").disabled = true;
    document.querySelector("#source").open = true;
    document.querySelector("#verified p").textContent = "✓ libggml-base.so";
  });
}

test("the staged folder holds exactly the 23 served files, each served with its type and the policy", async () => {
  assert.deepEqual(stagedFiles(ROOT).sort(), [...ASSETS].sort());
  for (const asset of ASSETS) {
    const { response, body } = await get(`${origin}${asset}`);
    assert.equal(response.statusCode, 200, asset);
    assert.equal(response.headers["content-type"], contentType(asset), asset);
    assert.equal(response.headers["content-security-policy"], POLICY, asset);
    assert.ok(body.length > 0, `${asset} is not empty`);
    if (asset.endsWith(".woff2")) assert.equal(body.subarray(0, 4).toString("latin1"), "wOF2", asset);
    if (asset.endsWith("LICENSE.txt")) assert.match(body.toString(), /SIL Open Font License, Version 1\.1/, asset);
  }
});

test("the page loads without a script error, failed request or policy violation", async () => {
  const { context, page, problems } = await open();
  try {
    await showCover(page);
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    const images = await page.evaluate(() => [...document.images].map((image) =>
      [image.getAttribute("src"), image.complete, image.naturalWidth, image.naturalHeight]));
    assert.deepEqual(images.find(([source]) => source === "shared/portrait.webp").slice(1), [true, 1122, 1402]);
    for (const [source, complete, width] of images) assert.ok(complete && width > 0, `${source} decodes`);
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

test("every bound element shows its deck text and label before a screen shows", async () => {
  const { context, page } = await open();
  try {
    assert.deepEqual(await page.evaluate(() => window.__atParse),
      { welcomeHidden: true, workspaceHidden: true, unbound: 0 });
    const bound = await page.evaluate(() => ({
      copies: [...document.querySelectorAll("[data-copy]")].map((element) =>
        [element.dataset.copy, element.textContent, element.childElementCount]),
      labels: [...document.querySelectorAll("[data-label]")].map((element) =>
        [element.dataset.label, element.title, element.getAttribute("aria-label")]),
      placeholder: document.querySelector("#draft").placeholder,
    }));
    assert.ok(bound.copies.length >= 40 && bound.labels.length >= 12);
    for (const [key, text, children] of bound.copies) {
      assert.deepEqual([key, text, children], [key, deck[key].text, 0]);
    }
    for (const [key, title, label] of bound.labels) {
      assert.deepEqual([key, title, label], [key, deck[key].text, deck[key].text]);
    }
    assert.equal(bound.placeholder, deck["chat.input.placeholder"].text);

    // The labels reach the accessibility tree as names.
    const named = [
      ["button", "desktop.toggle"], ["button", "chat.send"], ["button", "desktop.back"],
      ["textbox", "chat.input.placeholder"], ["searchbox", "directory.search"],
      ["combobox", "directory.sort"], ["progressbar", "download.title"], ["group", "purpose.title"],
    ];
    for (const [role, key] of named) {
      const count = await page.getByRole(role, { name: deck[key].text, exact: true, includeHidden: true }).count();
      assert.equal(count, 1, `${role} named by ${key}`);
    }
  } finally {
    await context.close();
  }
});

test("the document holds every screen element where it belongs, hidden or disabled as it loads", async () => {
  // Each selector names one element by its place, attributes and keys.
  const PLACES = [
    "body.ui-root > main#welcome[hidden] > img.portrait[src='shared/portrait.webp'][alt='']",
    "#welcome > section.cover > header > .logo > img[src='shared/eclipse.svg']",
    "#welcome > .cover > header > span.meta[data-copy='desktop.stage']",
    "#welcome > .cover > #setup[hidden] > #checking.eclipse.working[role=status][hidden] > h2[data-copy='setup.checking']",
    "#checking > #component-meter.setup-meter[role=progressbar][data-label='setup.components'][hidden] > span:only-child",
    "#checking > #component-meter + span#component-name",
    "#setup > #checking + #picker > h1 > span[data-copy='setup.heading'] + em[data-copy='setup.emphasis']",
    "#picker > h1 + #topics[role=group][data-label='purpose.title']",
    "#picker > #topics + .line.hardware > span#hardware[role=status] + button#all-models[aria-haspopup=dialog]",
    "#picker > .line.hardware + #choices[role=group][data-label='setup.list']",
    "#picker > #choices + p#reason[aria-live=polite]",
    "#picker > #reason + #approval > button#accept.primary[disabled] > span:empty + span:empty",
    "#approval > #accept + details#source > summary > span:only-child",
    "#source > summary + p",
    "#setup > #picker + #transfer[hidden] > #download-mark.eclipse > h2:empty",
    "#transfer > #download-mark + .line > span#amount + strong#percent",
    "#transfer > .line + #meter.setup-meter[role=progressbar][data-label='download.title'] > span:only-child",
    "#transfer > #meter + .line > div:first-child > span#phase[role=status] + span#speed",
    "#transfer > .line > div + button#pause[data-copy='download.pause'] + button#cancel[data-copy='download.cancel']",
    "#transfer > .line + details#verified[hidden] > summary:empty + p:empty",
    "#setup > #transfer + p#failure[role=alert]",
    "#setup > #failure + .line > button#return[data-copy='desktop.resume'][hidden] + button#refresh[data-copy='setup.refresh'][hidden]",
    "#welcome > .cover > #setup + .intro > h1 > span[data-copy='desktop.head'] + br + em[data-copy='desktop.emphasis']",
    ".intro > h1 + p[data-copy='desktop.lead'] + button#start.primary[disabled] > span[data-copy='desktop.start'] + svg",
    ".cover > .intro + .chapters > button#browse[data-copy='setup.browse'] + details[name=info] > summary > svg + span[data-copy='desktop.privacy']",
    ".chapters > details[name=info] > summary + p[data-copy='desktop.privacy.body']",
    ".chapters > details + details[name=info] > summary > svg + span[data-copy='desktop.local']",
    ".chapters > details + details > summary + p#availability:empty",
    "body > main#welcome + main#workspace.app[hidden] > aside#sidebar.sidebar > button.logo.brand[data-label='desktop.back'] > img[src='shared/eclipse.svg']",
    "#sidebar > .brand + button#new.row > svg + span[data-copy='chat.new']",
    "#sidebar > #new + .group[data-copy='desktop.threads'] + nav#threads + button#choose.row > svg + span[data-copy='setup.browse']",
    "#sidebar > #choose + button#guide.row[hidden] > svg + span[data-copy='desktop.guide']",
    "#sidebar > #guide + .tray[data-copy='desktop.session']:last-child",
    "#workspace > #sidebar + section.main > header.topbar > button#toggle.icon[data-label='desktop.toggle'][aria-controls=sidebar] + strong#title + button#delete.icon[data-label='desktop.clear']",
    ".main > .topbar + .timeline[tabindex='0'] > .empty > span#startup.sr-only[role=status]:first-child + img[src='shared/eclipse.svg'][width='56'] + h2[data-copy='desktop.ask'] + p[data-copy='chat.starter_note'] + #starters[hidden]",
    "#starters > button.starter:nth-child(1) > svg + span[data-copy='desktop.guide_eclipse']",
    "#starters > button.starter:nth-child(2) > svg + span[data-copy='desktop.guide_story']",
    "#starters > button.starter:nth-child(3) > svg + span[data-copy='desktop.guide_debate']",
    "#starters > button.starter:nth-child(3) + button#skip[data-copy='desktop.guide_skip']:last-child",
    ".timeline > .empty + .lane[role=log]:last-child",
    ".main > .timeline + .composer-wrap > button#latest.btn.btn-outline[data-copy='desktop.latest'][hidden]",
    ".composer-wrap > #latest + .notice[role=status] > span#status + button#active.working[data-copy='desktop.active'][hidden] + button#retry[data-copy='desktop.retry'][hidden]",
    ".composer-wrap > .notice + form.composer > textarea#draft[rows='1'][spellcheck=false][autocomplete=off][data-label='chat.input.placeholder'][disabled]",
    ".composer > #draft + .toolbar > span#model + button#send.icon[data-label='chat.send'][disabled] + button#stop.icon[type=button][data-label='chat.stop'][hidden]",
    ".composer-wrap > form.composer + p.hint[data-copy='desktop.shortcut']:last-child",
    "#workspace > .main + dialog > form[method=dialog] > h3[data-copy='desktop.remove'] + button.btn.btn-outline[autofocus][data-copy='desktop.cancel'] + button.btn.btn-destructive[value=delete][data-copy='desktop.clear']",
    "body > main#workspace + dialog#library[aria-labelledby='library-title']:last-child > header > #library-title[data-copy='directory.title'] + button#close-library[data-label='directory.close']",
    "#library > header + p[data-copy='directory.info'] + form#filters > input[type=search][data-label='directory.search'][autocomplete=off][autofocus]",
    "#filters > input + select#family[data-label='directory.family'] + select#limit[data-label='directory.limit'] + select#sort[data-label='directory.sort']",
    "#library > #filters + .tally > output#matches + button#reset[data-copy='directory.reset']",
    "#library > .tally + #results > div[tabindex='0']:only-child",
    "#library > #results + footer > button#previous[data-copy='directory.back'] + span#page + button#next[data-copy='directory.more']",
  ];
  const { context, page } = await open();
  try {
    const found = await page.evaluate((places) => ({
      counts: places.map((selector) => [selector, window.__parsed.querySelectorAll(selector).length]),
      screens: [...window.__parsed.querySelector("body").children].map((element) => `${element.tagName.toLowerCase()}#${element.id}`),
      close: window.__parsed.querySelector("#close-library").textContent,
      options: ["#family", "#limit", "#sort"].map((selector) => [...window.__parsed.querySelector(selector).options]
        .map((option) => `${option.value}=${option.dataset.copy ? `[${option.dataset.copy}]` : option.textContent}`)),
    }), PLACES);
    assert.deepEqual(found.counts.filter(([, count]) => count !== 1), []);
    assert.deepEqual(found.screens, ["main#welcome", "main#workspace", "dialog#library"]);
    assert.equal(found.close, "×");
    assert.deepEqual(found.options, [
      ["=[directory.family]", "supported=[directory.available]", "Liquid=Liquid", "Qwen=Qwen", "Inkling=Inkling"],
      ["=[directory.limit]"],
      ["=[directory.featured]", "size=[directory.small]", "name=[directory.name]", "ugi=UGI", "natint=NatInt"],
    ]);
  } finally {
    await context.close();
  }
});

test("the page declares the shared helpers that the screens build on", async () => {
  for (const shell of [false, true]) {
    const { context, page, problems } = await open({ shell });
    try {
      const globals = await page.evaluate(() => {
        let clicked = 0;
        const button = action("setup.general", () => clicked++);
        button.click();
        return {
          core: core === undefined ? "none" : core === window.__OSSILAN__.core && typeof core.invoke,
          select: $("#welcome .portrait") === document.querySelector(".portrait"),
          text: t("setup.heading") === copy["setup.heading"].text,
          action: [button.tagName, button.type, button.className, button.textContent, clicked],
          size: transferSize(730895520),
        };
      });
      assert.deepEqual(globals, {
        core: shell ? "function" : "none",
        select: true,
        text: true,
        action: ["BUTTON", "button", "btn btn-ghost", deck["setup.general"].text, 1],
        size: "730.9 MB",
      });
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  }
});

test("the hidden attribute wins over every display rule", async () => {
  const { context, page } = await open();
  try {
    await showPicker(page);
    const shown = await page.evaluate(() => {
      for (const element of document.querySelectorAll(".line, .choice, #topics, .primary, .setup-meter, .row")) element.hidden = true;
      return [...document.querySelectorAll("[hidden]")]
        .filter((element) => getComputedStyle(element).display !== "none")
        .map((element) => element.id || element.className);
    });
    assert.deepEqual(shown, []);
  } finally {
    await context.close();
  }
});

test("the policy refuses outside fonts, images, connections, inline scripts and styles", async () => {
  const { context, page } = await open();
  try {
    const outside = `http://127.0.0.1:${await closedPort()}`;
    const result = await page.evaluate(async (outside) => {
      const image = new Image();
      image.src = `${outside}/cover.webp`;
      document.body.append(image);
      const face = new FontFace("Outside", `url(${outside}/outside.woff2)`);
      const fontLoaded = await face.load().then(() => true, () => false);
      const fetched = await fetch(`${outside}/data`).then(() => true, () => false);
      const script = document.createElement("script");
      script.textContent = "window.__inlineRan = true";
      document.body.append(script);
      const styled = document.createElement("p");
      styled.setAttribute("style", "color: rgb(1, 2, 3)");
      document.body.append(styled);
      const sheet = document.createElement("style");
      sheet.textContent = "body { outline: 7px solid rgb(1, 2, 3) }";
      document.head.append(sheet);
      await new Promise((resolve) => setTimeout(resolve, 100));
      return {
        fontLoaded,
        fetched,
        inlineRan: window.__inlineRan === true,
        styledColour: getComputedStyle(styled).color,
        bodyOutline: getComputedStyle(document.body).outlineStyle,
      };
    }, outside);
    assert.deepEqual(result, {
      fontLoaded: false, fetched: false, inlineRan: false, styledColour: INK, bodyOutline: "none",
    });
    await page.waitForFunction(() => window.__violations.length >= 6);
    const directives = await page.evaluate(() => window.__violations.map((violation) => violation.directive));
    for (const directive of ["img-src", "font-src", "connect-src", "script-src-elem", "style-src-attr", "style-src-elem"]) {
      assert.ok(directives.includes(directive), `${directive} refused (got ${directives})`);
    }
    const blocked = await page.evaluate(() => window.__violations.map((violation) => violation.blocked));
    assert.ok(blocked.includes(`${outside}/cover.webp`) && blocked.includes(`${outside}/outside.woff2`));
  } finally {
    await context.close();
  }
});

test("the four font families load from the page's own files", async () => {
  const { context, page, problems } = await open();
  try {
    const faces = await page.evaluate(async () => {
      for (const font of ['400 16px Inter', '400 16px "IBM Plex Mono"', '600 16px "Space Grotesk"', '400 16px Jacquard']) {
        await document.fonts.load(font);
      }
      return [...document.fonts].map((face) => [face.family.replaceAll('"', ""), face.status, face.weight, face.style]).sort();
    });
    // Inter is the variable face with its whole weight range; the others one weight each.
    assert.deepEqual(faces, [
      ["IBM Plex Mono", "loaded", "400", "normal"], ["Inter", "loaded", "100 900", "normal"],
      ["Jacquard", "loaded", "400", "normal"], ["Space Grotesk", "loaded", "600", "normal"],
    ]);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

test("window widths switch between the wide and narrow layouts", async () => {
  const cases = [
    { width: 960, portrait: 0.48, sidebar: "static", shots: true },
    { width: 761, portrait: 0.48, sidebar: "static" },
    { width: 760, portrait: 0.38, sidebar: "fixed", shots: true },
    { width: 581, portrait: 0.38, sidebar: "fixed" },
    { width: 580, portrait: 0, sidebar: "fixed", shots: true },
    { width: 520, portrait: 0, sidebar: "fixed" },
  ];
  for (const { width, portrait, sidebar, shots } of cases) {
    const { context, page } = await open({ width, height: 640 });
    try {
      await showCover(page);
      const welcome = await page.evaluate(() => {
        const image = document.querySelector(".portrait");
        return {
          portraitShown: getComputedStyle(image).display !== "none",
          portraitWidth: image.getBoundingClientRect().width,
          coverWidth: document.querySelector(".cover").getBoundingClientRect().width,
        };
      });
      assert.equal(welcome.portraitShown, portrait > 0, `portrait at ${width}`);
      if (portrait > 0) assert.ok(Math.abs(welcome.portraitWidth - portrait * width) < 1.5, `portrait width at ${width}`);
      else assert.equal(Math.round(welcome.coverWidth), width, `cover fills the window at ${width}`);
      if (shots) await shoot(page, `cover-${width}x640`);

      await showWorkspace(page);
      const workspace = await page.evaluate(() => {
        const centre = (selector) => {
          const box = document.querySelector(selector).getBoundingClientRect();
          return document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
        };
        return {
          position: getComputedStyle(document.querySelector("#sidebar")).position,
          mainLeft: document.querySelector(".main").getBoundingClientRect().left,
          sidebarWidth: document.querySelector("#sidebar").getBoundingClientRect().width,
          sidebarOnTop: centre("#sidebar")?.closest("#sidebar") !== null,
          toggleReachable: centre("#toggle")?.closest("#toggle") !== null,
        };
      });
      assert.equal(workspace.position, sidebar, `sidebar at ${width}`);
      // Open, the sidebar keeps the first column, in flow or floating over it.
      assert.ok(Math.abs(workspace.sidebarWidth - Math.min(264, Math.max(202, 0.24 * width))) < 0.5, `sidebar width at ${width}`);
      assert.equal(workspace.mainLeft, workspace.sidebarWidth, `main column in the second column at ${width}`);
      assert.ok(workspace.sidebarOnTop && workspace.toggleReachable, `sidebar and toggle both in reach at ${width}`);
      if (shots) await shoot(page, `workspace-${width}x640`);

      if (shots) {
        await showPicker(page);
        await shoot(page, `setup-${width}x640`);
      }
    } finally {
      await context.close();
    }
  }
});

test("a collapsed workspace gives the conversation the whole width", async () => {
  for (const width of [960, 760, 520]) {
    const { context, page } = await open({ width });
    try {
      await showWorkspace(page);
      const main = await page.evaluate(() => {
        document.querySelector("#sidebar").hidden = true;
        document.querySelector("#workspace").classList.add("collapsed");
        const box = document.querySelector(".main").getBoundingClientRect();
        return [box.left, box.width];
      });
      assert.deepEqual(main, [0, width], `main column at ${width}`);
    } finally {
      await context.close();
    }
  }
});

test("a dark scheme darkens the workspace while the welcome screen and the library stay on paper", async () => {
  const cases = [
    { colorScheme: "light", theme: null, dark: false },
    { colorScheme: "dark", theme: null, dark: true, shots: "dark" },
    { colorScheme: "dark", theme: "light", dark: false },
    { colorScheme: "light", theme: "dark", dark: true },
  ];
  for (const { colorScheme, theme, dark, shots } of cases) {
    const { context, page } = await open({ colorScheme });
    try {
      await page.evaluate((theme) => theme && document.documentElement.setAttribute("data-theme", theme), theme);
      const label = `${colorScheme} scheme, theme ${theme}`;
      await showWorkspace(page);
      const workspace = await page.evaluate(() => {
        const style = (selector) => getComputedStyle(document.querySelector(selector));
        return { background: style("#workspace").backgroundColor, colour: style("#workspace").color };
      });
      assert.deepEqual(workspace, dark
        ? { background: DARK_BACKGROUND, colour: PAPER }
        : { background: LIGHT_BACKGROUND, colour: INK }, `workspace, ${label}`);
      // In the dark, the ready dot turns a lighter green and images sit on a paper disc.
      await checkStyles(page, [
        ["#model", "::before", { "background-color": dark ? "rgb(123, 199, 162)" : "rgb(50, 128, 85)" }],
        [".brand img", null, dark
          ? { "background-color": PAPER, "padding-top": "2px", "border-top-left-radius": "50%" }
          : { "background-color": "rgba(0, 0, 0, 0)", "padding-top": "0px" }],
      ], `workspace details, ${label}`);
      if (shots) await shoot(page, `workspace-${shots}-960x640`);
      const palette = PALETTE.map(([name, light, darkValue]) => [name, computedColour(dark ? darkValue : light)]);
      assert.deepEqual(await tokenColours(page, "#workspace"), palette, `workspace palette, ${label}`);
      const paperPalette = PALETTE.map(([name, light]) => [name, computedColour(light)]);
      for (const selector of ["#welcome", "#library"]) {
        assert.deepEqual(await tokenColours(page, selector), paperPalette, `${selector} palette, ${label}`);
      }

      await showPicker(page);
      await page.evaluate(() => document.querySelector("#library").showModal());
      const paper = await page.evaluate(() => ["#welcome", ".cover", "#setup", "#library"].map((selector) => {
        const style = getComputedStyle(document.querySelector(selector));
        return [selector, style.color, style.colorScheme];
      }));
      for (const [selector, colour, scheme] of paper) {
        assert.deepEqual([colour, scheme], [INK, "light"], `${selector}, ${label}`);
      }
      const backgrounds = await page.evaluate(() =>
        ["#welcome", "#library"].map((selector) => getComputedStyle(document.querySelector(selector)).backgroundColor));
      assert.deepEqual(backgrounds, [PAPER, PAPER], `paper backgrounds, ${label}`);
      if (shots) await shoot(page, `library-${shots}-960x640`);
    } finally {
      await context.close();
    }
  }
});

test("the working mark moves only when motion is welcome and colours are not forced", async () => {
  const cases = [
    { reducedMotion: "no-preference", forcedColors: "none", moving: true },
    { reducedMotion: "reduce", forcedColors: "none", moving: false },
    { reducedMotion: "no-preference", forcedColors: "active", moving: false },
  ];
  for (const { reducedMotion, forcedColors, moving } of cases) {
    const { context, page } = await open({ reducedMotion, forcedColors });
    try {
      const label = `motion ${reducedMotion}, forced colours ${forcedColors}`;
      await showChecking(page);
      if (moving) await shoot(page, "checking-960x640");
      await page.evaluate(() => {
        document.querySelector("#workspace").hidden = false;
        document.querySelector(".empty").classList.add("working");
        document.querySelector("#active").hidden = false;
      });
      const marks = await page.evaluate(() => [
        ["#checking", "::before"], ["#checking h2", null], [".empty.working", "::before"], ["#active", "::before"],
      ].map(([selector, pseudo]) => {
        const style = getComputedStyle(document.querySelector(selector), pseudo);
        return [selector, style.animationName, style.animationDuration, style.animationIterationCount, style.width];
      }));
      const expected = [
        ["#checking", "96px"], ["#checking h2", null], [".empty.working", "64px"], ["#active", "16px"],
      ];
      for (const [index, [selector, name, duration, count, width]] of marks.entries()) {
        if (moving) assert.deepEqual([name, duration, count], ["eclipse-sweep", "1.28s", "infinite"], `${selector}, ${label}`);
        else assert.equal(name, "none", `${selector}, ${label}`);
        if (expected[index][1]) assert.equal(width, expected[index][1], `${selector} size`);
      }
      const durations = await page.evaluate(() => ["--duration-fast", "--duration-base", "--duration-slow"].map((name) => {
        const probe = document.createElement("span");
        probe.style.transitionDuration = `var(${name})`;
        document.body.append(probe);
        const duration = getComputedStyle(probe).transitionDuration;
        probe.remove();
        return duration;
      }));
      assert.deepEqual(durations, reducedMotion === "reduce" ? ["0s", "0s", "0s"] : ["0.12s", "0.16s", "0.2s"], `durations, ${label}`);
      const running = await page.evaluate(() => document.getAnimations().length);
      if (moving) assert.ok(running >= 4, `${running} animations, ${label}`);
      else assert.equal(running, 0, label);
      if (moving) {
        // The mark steps once a column; the heading's shine twice as finely.
        await checkStyles(page, [
          ["#checking", "::before", { "animation-timing-function": "steps(16)" }],
          ["#checking h2", null, { "animation-timing-function": "steps(32)", "background-clip": "text" }],
        ], label);
      }
      if (forcedColors === "active") {
        await checkStyles(page, [
          ["#checking", "::before", { "background-image": "none", "background-color": /^rgb/ }],
          ["#component-meter", null, { "outline-style": "solid", "outline-width": "1px" }],
        ], label);
      }

      // A pressed button shrinks a little, unless motion is unwelcome.
      await page.evaluate(() => {
        document.querySelector("#latest").hidden = false;
      });
      const button = page.locator("#latest");
      await button.hover();
      await page.mouse.down();
      const wanted = reducedMotion === "reduce" ? "none" : "0.97";
      await page.waitForFunction((wanted) => {
        const element = document.querySelector("#latest");
        return element.matches(":active") && getComputedStyle(element).scale === wanted;
      }, wanted);
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
      const scale = await button.evaluate((element) => getComputedStyle(element).scale);
      await page.mouse.up();
      assert.equal(scale, wanted, `pressed scale, ${label}`);

      // Forced colours give the model rows their native radios.
      await showPicker(page);
      await checkStyles(page, [[".choice input", null, { appearance: forcedColors === "active" ? "auto" : "none" }]], label);
    } finally {
      await context.close();
    }
  }
});

test("the working mark is the 16-column eclipse, sun above and ground below", async () => {
  // One character a column: "#" drawn, "." left clear.
  const MASK = [
    ".....######.....",
    "...##########...",
    "...##########...",
    ".##############.",
    ".##############.",
    "################",
    "################",
    "################",
    "................",
    "#######..#######",
    "#######..#######",
    "................",
    "..#####..#####..",
    "..#####..#####..",
    "................",
    ".....##..##.....",
  ];
  const SUN = [236, 64, 27];
  const GROUND = [32, 30, 25];
  const CLEAR = [246, 241, 230]; // the welcome screen's paper
  // Standing still, the mark shows its plain two colours.
  const { context, page } = await open({ reducedMotion: "reduce" });
  try {
    await showChecking(page);
    const box = await page.evaluate(() => {
      // The mark is a block with its margins, straight above the heading.
      const before = getComputedStyle(document.querySelector("#checking"), "::before");
      const [size, margin] = [parseFloat(before.width), parseFloat(before.marginBottom)];
      const heading = document.querySelector("#checking h2").getBoundingClientRect();
      return { x: Math.round(heading.left + margin), y: Math.round(heading.top - margin - size), size };
    });
    assert.equal(box.size, 96, "six times 16 pixels");
    const pixel = pngPixels(await page.screenshot({ clip: { x: box.x, y: box.y, width: 96, height: 96 } }));
    const near = (a, b) => a.every((value, index) => Math.abs(value - b[index]) <= 3);
    const drawn = [];
    for (let row = 0; row < 16; row++) {
      let line = "";
      for (let column = 0; column < 16; column++) {
        const colour = pixel(column * 6 + 3, row * 6 + 3);
        const fill = row < 8 ? SUN : GROUND;
        line += near(colour, fill) ? "#" : near(colour, CLEAR) ? "." : "?";
      }
      drawn.push(line);
    }
    assert.deepEqual(drawn, MASK);
  } finally {
    await context.close();
  }
});

test("the rules of the welcome screen, the setup region, the workspace and the library hold in the cascade", async () => {
  const RED = "rgb(191, 53, 27)";
  const MONO = /^"IBM Plex Mono"/;
  const DISPLAY = /^"Space Grotesk"/;
  const SANS = /^Inter\b/;
  const BORDER = "rgb(199, 193, 182)";
  // Selector, pseudo-element, then the computed values that the design asks for.
  const welcome = [
    [".cover", null, { "padding-top": "22px", "padding-bottom": "22px", "overflow-y": "auto", "container-type": "inline-size" }],
    [".cover .logo", null, { "font-size": "29px", "font-weight": "600", "font-family": DISPLAY, "letter-spacing": "-1.885px", "column-gap": "9px" }],
    [".cover .logo img", null, { width: "38px" }],
    [".cover > header .meta", null, { "font-size": "12px", "font-family": MONO, "text-transform": "uppercase", "letter-spacing": "0.6px" }],
    // Sizes that follow the window and the cover: the next test.
    [".intro h1", null, { "font-weight": "600", "font-family": DISPLAY }],
    [".intro h1 em", null, { "font-family": /^Jacquard/, "font-weight": "400", color: "rgb(219, 56, 26)" }],
    [".intro p", null, { "margin-top": 0.035 * 640, "margin-bottom": 0.035 * 640 }],
    ["#start", null, { "background-color": RED, color: "rgb(255, 255, 255)", "min-height": "50px", "padding-left": "20px", "padding-right": "20px",
      "font-family": DISPLAY, "font-size": "18px", "font-weight": "600", "border-top-left-radius": "8px", "justify-content": "space-between" }],
    [".chapters summary", null, { "font-family": DISPLAY, "font-size": "19px", "font-weight": "600", "min-height": "54px", "column-gap": "12px" }],
    [".chapters summary svg", null, { width: "46px", color: INK }],
    [".chapters summary", "::before", { opacity: "0.45" }],
    [".chapters summary", "::after", { width: "16px", height: "16px" }],
    [".chapters details p", null, { "font-size": "15px", "line-height": "22.5px", "margin-left": "58px" }],
    ["#setup", null, { "font-size": "14px", "line-height": "19.6px", "padding-top": "16px" }],
    ["#setup h1", null, { "font-family": DISPLAY, "font-weight": "600" }],
    ["#topics", null, { "column-gap": "6px", "row-gap": "6px", "margin-top": "20px", "margin-bottom": "23px" }],
    ["#topics button", null, { "border-top-left-radius": "6px", "font-family": DISPLAY, "font-size": "16px", "line-height": "21px",
      "padding-top": "9px", "padding-bottom": "9px", "border-top-width": "1px", "border-top-color": INK }],
    ["#topics button:nth-child(2)", null, { "border-top-color": BORDER, color: INK }],
    ["#topics button[aria-pressed='true']", null, { "background-color": INK, color: PAPER }],
    ["#hardware", null, { "font-family": MONO, "font-size": "12px", "line-height": "16px" }],
    ["#choices", null, { "row-gap": "7px" }],
    [".choice", null, { "row-gap": "2px", "column-gap": "10px", "padding-top": "10px", "padding-left": "12px", "border-top-width": "1px",
      "border-top-left-radius": "8px", cursor: "pointer", "border-top-color": RED, "background-color": "rgba(237, 64, 27, 0.03)" }],
    [".choice + .choice", null, { "border-top-color": BORDER, "background-color": "rgba(0, 0, 0, 0)" }],
    [".choice input", null, { width: "16px", height: "16px", "border-top-width": "5px", "border-top-color": RED }],
    [".choice + .choice input", null, { "border-top-width": "1px", "border-top-color": "rgb(144, 139, 129)", "background-color": PAPER }],
    [".choice strong", null, { "font-family": DISPLAY, "font-size": "18px", "line-height": "22px", "font-weight": "600" }],
    [".choice small", null, { "font-size": "13px", "line-height": "18px", color: "rgb(98, 92, 82)" }],
    [".choice small:last-child", null, { "text-align": "right" }],
    [".choice .meta", null, { color: RED, "font-weight": "600", "text-align": "right" }],
    ["#reason", null, { "margin-top": "12px", "margin-bottom": "16px", "min-height": "20px" }],
    ["#failure", null, { color: RED, "margin-top": "7px", "margin-bottom": "7px" }],
    ["#accept span + span", null, { "font-family": MONO, "font-size": "14px" }],
    ["#source summary", null, { "font-family": SANS, "font-size": "13px", "line-height": "18.2px", "letter-spacing": "normal", "min-height": "36px" }],
    ["#source summary", "::after", { width: "12px", height: "12px", "background-size": "12px 1.5px, 0px 0px" }],
    ["#source p", null, { "font-family": MONO, "font-size": "12px", "line-height": "18.6px", "margin-left": "0px",
      "white-space": "pre-line", "word-break": "break-all" }],
    [".line", null, { display: "flex", "column-gap": "14px" }],
    ["#refresh", null, { color: RED, "text-decoration-line": "underline", "text-underline-offset": "3px", "padding-top": "5px", "padding-bottom": "5px" }],
    ["#all-models", null, { "font-size": "13px", "font-weight": "600", "flex-shrink": "0", color: RED }],
    ["#checking", null, { "max-width": "460px" }],
    ["#checking", "::before", { width: "96px", height: "96px", "margin-top": "40px", "margin-left": "40px" }],
    ["#download-mark h2", null, { "font-family": DISPLAY, "font-size": "33px", "line-height": "36px", "letter-spacing": "-1.98px" }],
    ["#percent", null, { "font-family": DISPLAY, "font-size": "24px", "font-weight": "600" }],
    ["#amount", null, { "font-family": MONO, "font-size": "14px" }],
    ["#speed", null, { "font-family": MONO, "font-size": "14px" }],
    ["#phase", null, { color: RED, "font-weight": "500" }],
    ["#pause", null, { "min-width": "84px", "min-height": "38px", "border-top-left-radius": "6px", "font-family": DISPLAY, "font-size": "16px",
      "text-decoration-line": "none", "border-top-width": "1px", "border-top-color": BORDER, color: INK }],
    ["#cancel", null, { "min-width": "84px", "text-decoration-line": "none", opacity: "0.55" }],
    ["#meter", null, { height: "10px", "margin-top": "6px", "margin-bottom": "22px", "background-color": "rgb(228, 221, 209)" }],
    ["#component-name", null, { "font-family": MONO, "font-size": "12px", "line-height": "19.2px", "word-break": "break-all" }],
    ["#verified", null, { "margin-top": "24px" }],
    ["#verified summary", null, { "font-family": SANS, "font-size": "14px", "min-height": "36px" }],
    ["#verified p", null, { "font-family": MONO, "font-size": "12px", "line-height": "19.2px", "margin-left": "0px", "white-space": "pre-line", "word-break": "break-all" }],
  ];
  const workspace = [
    ["#sidebar", null, { "padding-top": "14px", "padding-left": "12px", "row-gap": "5px", "border-right-width": "1px" }],
    [".brand", null, { "font-size": "23px", "font-weight": "600", "align-self": "flex-start" }],
    [".brand img", null, { width: "30px" }],
    ["#new", null, { height: "36px", "background-color": INK, color: LIGHT_BACKGROUND }],
    ["#choose", null, { height: "32px", "border-top-left-radius": "8px", "font-weight": "500", "column-gap": "8px", "white-space": "nowrap" }],
    ["#choose svg", null, { width: "18px", height: "18px", fill: "none", "stroke-width": "1.7px", "stroke-linecap": "round", "stroke-linejoin": "round" }],
    ["#threads > .row", null, { "text-overflow": "ellipsis", "white-space": "nowrap", "background-color": "rgb(255, 253, 248)" }],
    [".group", null, { "font-size": "12px", color: "rgb(102, 95, 84)" }],
    [".tray", null, { "font-size": "12px", "line-height": "16px", "padding-top": "14px", "border-top-width": "1px" }],
    [".topbar", null, { height: "52px", "padding-left": "16px", "column-gap": "12px", "border-bottom-width": "1px" }],
    ["#title", null, { "font-weight": "500", "text-overflow": "ellipsis" }],
    ["#toggle", null, { width: "32px", height: "32px", "border-top-left-radius": "7px", color: "rgb(102, 95, 84)" }],
    [".timeline", null, { "overflow-y": "auto", "overflow-anchor": "none", "padding-top": "24px", "padding-left": "24px" }],
    [".lane", null, { "max-width": "736px", "row-gap": "24px", "font-size": "16px", "line-height": "25.6px", "overflow-wrap": "anywhere" }],
    [".msg-user", null, { "padding-top": "8px", "padding-left": "14px", "border-top-left-radius": "16px", "background-color": "rgb(237, 231, 219)", "white-space": "pre-wrap" }],
    [".msg-ai p", null, { "margin-bottom": "8px", "white-space": "pre-wrap" }],
    [".msg-actions", null, { "column-gap": "4px" }],
    [".msg-actions button", null, { "font-size": "12px", "padding-left": "8px" }],
    [".msg-ai .working", null, { color: "rgb(102, 95, 84)" }],
    [".composer-wrap", null, { "padding-left": "24px", "padding-bottom": "10px", position: "relative" }],
    [".composer", null, { "max-width": "736px", "border-top-left-radius": "16px", "padding-top": "14px", "background-color": "rgb(255, 253, 248)" }],
    ["#draft", null, { "font-size": "16px", "line-height": "24px", "min-height": "42px", resize: "none", "border-top-width": "0px" }],
    ["#model", null, { "font-size": "12px" }],
    ["#model", "::before", { width: "7px", height: "7px", "background-color": "rgb(50, 128, 85)" }],
    ["#send", null, { "border-top-left-radius": "50%", "background-color": "rgb(237, 231, 219)", color: "rgb(102, 95, 84)", opacity: "1" }],
    ["#stop", null, { "border-top-left-radius": "50%", "background-color": RED, color: "rgb(255, 255, 255)" }],
    [".hint", null, { "font-size": "12px", "margin-top": "8px", "text-align": "center" }],
    ["#retry", null, { "text-decoration-line": "underline" }],
    // The shared button, on the jump to the latest reply, which adds only its place.
    ["#latest", null, { height: "32px", "padding-left": "15px", "padding-right": "15px", "border-top-left-radius": "8px",
      "border-bottom-right-radius": "8px", "font-weight": "500", "white-space": "nowrap" }],
  ];
  const library = [
    ["#library", null, { "padding-top": "26px", "font-size": "14px", "border-top-color": "rgba(32, 30, 25, 0.25)", display: "flex", "flex-direction": "column" }],
    ["#library-title", null, { "font-family": DISPLAY, "font-size": "36px", "line-height": "36px" }],
    ["#library > p", null, { "font-size": "14px", "line-height": "20.3px", "margin-top": "8px", "margin-bottom": "16px" }],
    ["#reset", null, { color: RED, "font-weight": "600", "padding-top": "6px" }],
    ["#previous", null, { color: "rgb(115, 106, 94)" }],
    ["#close-library", null, { "font-size": "26px", color: INK }],
    ["#filters", null, { "column-gap": "8px" }],
    // Opening the dialog focuses the search field, which shows the ring in red.
    ["#filters input", null, { height: "40px", "background-color": "rgb(255, 250, 241)", "border-top-left-radius": "6px", "padding-left": "8px",
      "outline-style": "solid", "outline-width": "2px", "outline-offset": "2px", "outline-color": RED }],
    ["#sort", null, { height: "34px", appearance: "none" }],
    [".tally", null, { "margin-top": "6px", "justify-content": "space-between" }],
    ["#matches", null, { "font-family": MONO, "font-size": "12px", "line-height": "18px" }],
    ["#results", null, { "border-top-color": "rgba(32, 30, 25, 0.2)" }],
    ["#results article + article", null, { "border-top-style": "dotted" }],
    ["#results summary", null, { "font-size": "17px", "line-height": "20.4px", "padding-top": "10px", "overflow-wrap": "anywhere" }],
    ["#results summary small", null, { display: "block", "margin-bottom": "4px", color: "rgb(102, 93, 81)", "font-family": MONO }],
    ["#results article > small", null, { "margin-top": "22px", "text-align": "right" }],
    ["#results article > button", null, { color: PAPER, "background-color": RED, "border-top-left-radius": "6px",
      "padding-top": "8px", "padding-left": "14px", "margin-top": "14px" }],
    ["#results details p", null, { "font-family": MONO, "margin-bottom": "10px", "white-space": "pre-line" }],
    ["#library > footer", null, { "padding-top": "8px" }],
  ];
  const { context, page } = await open();
  try {
    await showSetup(page);
    await checkStyles(page, welcome, "setup");
    await showCover(page);
    await checkStyles(page, welcome.slice(0, 14), "cover");

    await showWorkspace(page);
    await page.evaluate(() => {
      for (const selector of ["#retry", "#latest"]) document.querySelector(selector).hidden = false;
    });
    await checkStyles(page, workspace, "workspace");

    await page.evaluate(() => {
      const make = (tag, text) => Object.assign(document.createElement(tag), text === undefined ? {} : { textContent: text });
      const rows = document.querySelector("#results > div");
      for (const offered of [true, false]) {
        const article = make("article");
        const details = make("details");
        const summary = make("summary");
        const name = make("span", "LFM2.5 1.2B ");
        name.append(make("small", "Q4_K_M · 730.9 MB"));
        summary.append(name);
        details.append(summary, make("p", "Q4_K_M · 730.9 MB\nQ8_0 · 1.25 GB"));
        article.append(details, offered ? make("button", copy["directory.choose"].text) : make("small", copy["directory.compare"].text));
        rows.append(article);
      }
      document.querySelector("#previous").disabled = true;
      document.querySelector("#library").showModal();
    });
    await checkStyles(page, library, "library");
  } finally {
    await context.close();
  }
});

test("the sizes given as formulas follow the window and the cover", async () => {
  // Window sizes at which each term of a formula is the one that counts.
  const sizes = [
    { width: 960, height: 640 },   // big heading by the window height; paragraph and setup heading by the cover
    { width: 960, height: 1200 },  // big heading by the cover's width
    { width: 600, height: 640 },   // intro paragraph at its least
    { width: 2400, height: 1400 }, // big heading, paragraph and setup heading at their most
    { width: 700, height: 560 },   // library narrower and lower than its most
  ];
  const near = (got, wanted) => Math.abs(parseFloat(got) - wanted) < 0.05;
  for (const { width, height } of sizes) {
    const { context, page } = await open({ width, height });
    try {
      const where = `${width} x ${height}`;
      // The cover's width is its content box: the query container of the sizes.
      const measure = (selectors) => page.evaluate((selectors) => {
        const cover = document.querySelector(".cover");
        const box = getComputedStyle(cover);
        const scrollbar = cover.offsetWidth - cover.clientWidth - parseFloat(box.borderLeftWidth) - parseFloat(box.borderRightWidth);
        const coverWidth = cover.getBoundingClientRect().width - scrollbar - parseFloat(box.paddingLeft) - parseFloat(box.paddingRight)
          - parseFloat(box.borderLeftWidth) - parseFloat(box.borderRightWidth);
        return {
          coverWidth,
          styles: selectors.map((selector) => {
            const style = getComputedStyle(document.querySelector(selector));
            return [style.fontSize, style.lineHeight, style.letterSpacing, style.width, style.height];
          }),
        };
      }, selectors);
      const wrong = [];
      const expect = (name, got, wanted) => near(got, wanted) || wrong.push(`${name}: ${got}, not ${wanted.toFixed(2)}px`);

      await showCover(page);
      let { coverWidth, styles } = await measure([".intro h1", ".intro p"]);
      const heading = Math.min(0.23 * coverWidth, 0.14 * height, 174);
      expect("big heading size", styles[0][0], heading);
      expect("big heading line height", styles[0][1], 0.98 * heading);
      expect("big heading letter spacing", styles[0][2], -0.085 * heading);
      const lead = Math.min(Math.max(0.043 * coverWidth, 17), 24);
      expect("intro paragraph size", styles[1][0], lead);
      expect("intro paragraph line height", styles[1][1], 1.4 * lead);

      if (height > 590) {
        // Lower windows compact the setup region to a fixed heading (the breakpoints).
        await showSetup(page);
        ({ coverWidth, styles } = await measure(["#setup h1"]));
        const setupHeading = Math.min(Math.max(0.102 * coverWidth, 34), 76);
        expect("setup heading size", styles[0][0], setupHeading);
        expect("setup heading letter spacing", styles[0][2], -0.07 * setupHeading);
      }

      await page.evaluate(() => document.querySelector("#library").showModal());
      ({ styles } = await measure(["#library"]));
      expect("library width", styles[0][3], Math.min(740, 0.96 * width));
      expect("library height", styles[0][4], Math.min(750, 0.94 * height));
      assert.deepEqual(wrong, [], where);
    } finally {
      await context.close();
    }
  }
});

test("the breakpoints of the window and the cover resize what they name", async () => {
  const showStarters = async (page) => {
    await showWorkspace(page, { conversation: false });
    await page.evaluate(() => (document.querySelector("#starters").hidden = false));
  };
  const openLibrary = (page) => page.evaluate(() => document.querySelector("#library").showModal());
  const cases = [
    { width: 860, height: 640, show: showSetup, rules: [
      ["#topics button", null, { "font-size": "14px", "line-height": "18px" }],
      ["#download-mark h2", null, { "font-size": "29px", "line-height": "32px" }],
      ["#amount", null, { "font-size": "13px" }],
      ["#speed", null, { "font-size": "13px" }],
    ] },
    { width: 861, height: 640, show: showSetup, rules: [
      ["#topics button", null, { "font-size": "16px" }],
      ["#download-mark h2", null, { "font-size": "33px" }],
      ["#amount", null, { "font-size": "14px" }],
    ] },
    { width: 760, height: 640, show: showCover, rules: [
      [".portrait", null, { width: 0.38 * 760 }],
      [".cover .logo", null, { "font-size": "24px" }],
      [".cover > header .meta", null, { "font-size": "10px" }],
    ] },
    { width: 760, height: 640, show: showWorkspace, rules: [
      [".timeline", null, { "padding-left": "14px" }],
      [".composer-wrap", null, { "padding-left": "14px" }],
      ["#sidebar", null, { position: "fixed", "z-index": "10", "box-shadow": /rgba/ }],
      ["#model", null, { "font-size": "11px" }],
    ] },
    { width: 580, height: 640, show: showCover, rules: [
      [".portrait", null, { display: "none" }],
      [".cover", null, { "padding-left": 0.08 * 580, "min-height": "640px" }],
    ] },
    // The setup region narrows the portrait; at 600 the cover is under 410
    // pixels wide and the height is compacted too.
    { width: 960, height: 640, show: showSetup, rules: [
      [".portrait", null, { width: 0.41 * 960 }],
    ] },
    { width: 600, height: 590, show: showSetup, rules: [
      [".portrait", null, { width: 0.26 * 600 }],
      ["#topics button", null, { "font-size": "12px", "padding-top": "6px", "min-height": "32px" }],
      ["#download-mark h2", null, { "font-size": "24px" }],
      [".choice strong", null, { "font-size": "15px" }],
      [".choice small", null, { "font-size": "11px" }],
      [".choice .meta", null, { "font-size": "11px" }],
      [".choice", null, { "padding-left": "8px", "column-gap": "6px", "padding-top": "6px", "min-height": "56px" }],
      [".cover", null, { "padding-top": "12px", "padding-bottom": "12px" }],
      ["#setup", null, { "padding-top": "10px" }],
      ["#setup h1", null, { "font-size": "34px" }],
      ["#topics", null, { "margin-top": "12px", "margin-bottom": "12px" }],
      ["#reason", null, { "margin-top": "8px", "margin-bottom": "8px" }],
      ["#accept", null, { "min-height": "42px" }],
    ] },
    { width: 960, height: 600, show: showStarters, rules: [
      [".empty", null, { "row-gap": "6px" }],
      [".empty > img", null, { display: "none" }],
      ["#starters", null, { "margin-top": "0px" }],
      ["#skip", null, { "margin-top": "0px" }],
      [".starter", null, { "padding-top": "6px", "padding-bottom": "6px" }],
    ] },
    { width: 960, height: 601, show: showStarters, rules: [
      [".empty > img", null, { display: "block" }],
      [".starter", null, { "padding-top": "10px" }],
    ] },
    { width: 960, height: 540, show: openLibrary, rules: [
      ["#library-title", null, { "font-size": "28px" }],
      ["#library > p", null, { "font-size": "12px", "margin-top": "4px", "margin-bottom": "8px" }],
      ["#filters input", null, { height: "32px" }],
      [".tally", null, { "margin-top": "2px", "margin-bottom": "2px" }],
    ] },
  ];
  for (const { width, height, show, rules } of cases) {
    const { context, page } = await open({ width, height });
    try {
      await show(page);
      await checkStyles(page, rules, `${width} x ${height}`);
    } finally {
      await context.close();
    }
  }
});

test("the delete dialog focuses Cancel first and answers delete only from its delete button", async () => {
  const { context, page } = await open();
  try {
    await showWorkspace(page, { conversation: false });
    await page.evaluate(() => {
      document.querySelector("#starters").hidden = false;
    });
    await shoot(page, "starters-960x640");
    const dialog = page.locator("#workspace dialog");
    const answers = [];
    for (const button of [deck["desktop.cancel"].text, deck["desktop.clear"].text]) {
      await dialog.evaluate((element) => {
        element.returnValue = "";
        element.showModal();
      });
      assert.equal(await page.evaluate(() => document.activeElement.textContent), deck["desktop.cancel"].text);
      await dialog.getByRole("button", { name: button, exact: true }).click();
      answers.push(await dialog.evaluate((element) => [element.open, element.returnValue]));
    }
    assert.deepEqual(answers, [[false, ""], [false, "delete"]]);
  } finally {
    await context.close();
  }
});

test("opening one chapter of the cover closes the other", async () => {
  const { context, page } = await open();
  try {
    await showCover(page);
    const summaries = page.locator(".chapters summary");
    const open = () => page.evaluate(() => [...document.querySelectorAll(".chapters details")].map((details) => details.open));
    await summaries.nth(0).click();
    assert.deepEqual(await open(), [true, false]);
    await summaries.nth(1).click();
    assert.deepEqual(await open(), [false, true]);
  } finally {
    await context.close();
  }
});
