"use strict";
// The model library dialog on the real page, over the made-up directory of
// 237 entries.

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { startBrowser, shoot, onPage } = require("./harness.js");
const { fixtureDirectory, directoryScript, setupReport } = require("./fixtures/directory.js");

const directory = fixtureDirectory();
let browser;

before(async () => {
  browser = await startBrowser({ scrollbars: true });
});

after(async () => {
  await browser?.close();
});

// The page with the picker's part of the welcome screen showing and the
// library wired, over `served` (null for the shipped directory), to a report the test can change (`window.__report`) and a
// `choose` that records its ids (`window.__chosen`).
async function openLibraryPage({ width = 960, height = 640, report = setupReport(), served = directoryScript(directory) } = {}) {
  const opened = await browser.openWithReport({ width, height, directory: served ?? undefined, report });
  await opened.page.evaluate((report) => {
    document.querySelector("#workspace").hidden = true;
    for (const selector of ["#welcome", "#setup", "#picker"]) document.querySelector(selector).hidden = false;
    // Once the page's own picker wires the library, fresh copies of the
    // dialog and its button drop those listeners, so the `choose` here is
    // the only one.
    // The page's wiring also added the size limits; they are added again below.
    for (const option of [...document.querySelectorAll("#limit option")].slice(1)) option.remove();
    for (const selector of ["#library", "#all-models"]) {
      const element = document.querySelector(selector);
      element.replaceWith(element.cloneNode(true));
    }
    window.__report = report;
    window.__chosen = [];
    setupLibrary(() => window.__report, (id) => window.__chosen.push(id));
  }, report);
  return opened;
}

// What the dialog shows, in plain values.
function dialogState(page) {
  return page.evaluate(() => {
    const dialog = document.querySelector("#library");
    const rows = [...dialog.querySelectorAll("#results article")].map((article) => {
      const action = article.querySelector(":scope > button, :scope > small");
      return {
        title: article.querySelector("summary > span").firstChild.textContent,
        file: article.querySelector("summary small").textContent,
        facts: article.querySelector("details > p").textContent,
        files: article.querySelector("details > p + p").textContent,
        action: [action.tagName.toLowerCase(), action.textContent, action.getAttribute("aria-label")],
      };
    });
    return {
      open: dialog.open,
      modal: dialog.matches(":modal"),
      focus: document.activeElement === dialog.querySelector("input[name=query]") ? "search" : document.activeElement?.id || document.activeElement?.tagName,
      matches: document.querySelector("#matches").textContent,
      page: document.querySelector("#page").textContent,
      footer: !document.querySelector("#library > footer").hidden,
      previous: !document.querySelector("#previous").disabled,
      next: !document.querySelector("#next").disabled,
      rows,
    };
  });
}


test("the library opens from its button on the first page with the search field focused", async () => {
  for (const [width, height] of [[960, 640], [520, 480]]) {
    await onPage(openLibraryPage({ width, height }), async (page) => {
      const before = await page.evaluate(() => ({
        label: document.querySelector("#all-models").textContent,
        placeholder: document.querySelector("input[type=search]").placeholder,
        limits: [...document.querySelectorAll("#limit option")].map((option) => [option.value, option.textContent]),
        open: document.querySelector("#library").open,
      }));
      assert.deepEqual(before, {
        label: "AI library (237)",
        placeholder: "Search names, authors or file types",
        limits: [["", "Any size"], ["2", "≤ 2 GB"], ["4", "≤ 4 GB"], ["8", "≤ 8 GB"], ["16", "≤ 16 GB"], ["32", "≤ 32 GB"]],
        open: false,
      });
      await page.click("#all-models");
      const state = await dialogState(page);
      assert.deepEqual({ ...state, rows: state.rows.length }, {
        open: true, modal: true, focus: "search", matches: "1–12 / 237", page: "1 / 20",
        footer: true, previous: false, next: true, rows: 12,
      });
      assert.deepEqual(state.rows.slice(0, 3), [
        {
          title: "LFM2.5 1.2B Uncensored",
          file: "Q4_K_M · 730.9 MB",
          facts: "torvanel/LFM2.5-1.2B-Instruct-Uncensored-GGUF · 1.2B",
          files: "Q4_K_M · 730.9 MB",
          action: ["button", "Choose", "Choose LFM2.5 1.2B"],
        },
        {
          title: "LFM2.5 2.6B Uncensored",
          file: "Q4_K_M · 1.67 GB",
          facts: "torvanel/LFM2.5-2.6B-Uncensored-GGUF · 2.6B",
          files: "Q4_K_M · 1.67 GB",
          action: ["button", "Choose", "Choose LFM2.5 2.6B"],
        },
        {
          title: "Fixture-Qwen-Madeup-001",
          file: "Q4_K_M · 1.91 GB",
          facts: "fixture-author-0/Fixture-Qwen-Madeup-001-GGUF · 3B",
          files: "IQ2_XS · 905.6 MB\nQ3_K_S · 1.34 GB\nIQ4_XS · 1.67 GB\nQ3_K_L · 1.69 GB\nQ4_0 · 1.77 GB\nQ4_K_M · 1.91 GB\nQ5_K_M · 2.24 GB\nQ6_K · 2.60 GB",
          action: ["small", "Browse only", null],
        },
      ]);
      // Scores show only when they are numbers, a score of 0 included.
      assert.deepEqual(state.rows.slice(3, 5).map((row) => row.facts), [
        "fixture-quants/Fixture-Inkling-Madeup-002-GGUF · 0.35B",
        "fixture-author-2/Fixture-LFM9-Madeup-003-GGUF · 0.6B · UGI 0 · NatInt 0",
      ]);
      await shoot(page, `library-open-${width}x${height}`);
    });
  }
});

test("paging walks all 20 pages, with the buttons disabled at both ends", async () => {
  await onPage(openLibraryPage(), async (page) => {
    await page.click("#all-models");
    for (let step = 1; step < 20; step++) await page.click("#next");
    let state = await dialogState(page);
    assert.deepEqual([state.matches, state.page, state.previous, state.next, state.rows.length],
      ["229–237 / 237", "20 / 20", true, false, 9]);
    assert.equal(state.rows.at(-1).title, directory.entries.at(-1).name);
    // A new page starts at the top of the list.
    await page.evaluate(() => { document.querySelector("#results > div").scrollTop = 200; });
    await page.click("#previous");
    state = await dialogState(page);
    assert.deepEqual([state.matches, state.page, state.previous, state.next], ["217–228 / 237", "19 / 20", true, true]);
    assert.equal(await page.evaluate(() => document.querySelector("#results > div").scrollTop), 0);
    for (let step = 1; step < 19; step++) await page.click("#previous");
    state = await dialogState(page);
    assert.deepEqual([state.matches, state.page, state.previous, state.next], ["1–12 / 237", "1 / 20", false, true]);
  });
});

test("a search without a match says so and hides the footer; a single page hides it too", async () => {
  await onPage(openLibraryPage(), async (page) => {
    await page.click("#all-models");
    await page.keyboard.type("no such model");
    let state = await dialogState(page);
    assert.deepEqual([state.matches, state.footer, state.rows.length], ["No matches", false, 0]);
    await page.fill("input[type=search]", "torvanel");
    state = await dialogState(page);
    assert.deepEqual([state.matches, state.footer, state.page, state.rows.length], ["1–2 / 2", false, "1 / 1", 2]);
    // Submitting the form leaves the page where it is.
    await page.keyboard.press("Enter");
    assert.equal(await page.evaluate(() => location.pathname + location.search), "/index.html");
    assert.equal((await dialogState(page)).open, true);
  });
});

test("choosing a catalog row closes the dialog and hands its offer's id to the picker", async () => {
  await onPage(openLibraryPage(), async (page) => {
    await page.click("#all-models");
    await page.click("#results article:nth-child(2) button");
    assert.deepEqual(await page.evaluate(() => [document.querySelector("#library").open, window.__chosen]), [false, ["extended"]]);
    // Each opening reads the latest report: installed and blocked models.
    await page.evaluate(() => {
      window.__report.models[0].installed = true;
      window.__report.models[1].blocked = "memory";
    });
    await page.click("#all-models");
    const rows = (await dialogState(page)).rows.slice(0, 2).map((row) => row.action);
    assert.deepEqual(rows, [["button", "Installed", "Choose LFM2.5 1.2B"], ["small", "Needs more memory", null]]);
    await page.click("#results article:first-child button");
    assert.deepEqual(await page.evaluate(() => [document.querySelector("#library").open, window.__chosen]), [false, ["extended", "compact"]]);
  });
});

test("Supported here lists the unblocked catalog models, or none", async () => {
  await onPage(openLibraryPage({ report: setupReport({ compact: { blocked: "space" } }) }), async (page) => {
    await page.click("#all-models");
    await page.selectOption("#family", "supported");
    let state = await dialogState(page);
    assert.deepEqual([state.matches, state.rows.map((row) => row.title)], ["1–1 / 1", ["LFM2.5 2.6B Uncensored"]]);
    await page.evaluate(() => { window.__report.models[1].blocked = "unknown"; });
    await page.selectOption("#sort", "size");
    state = await dialogState(page);
    assert.deepEqual([state.matches, state.footer, state.rows.length], ["No matches", false, 0]);
  });
});

test("the filters stay between openings while each opening starts on the first page", async () => {
  await onPage(openLibraryPage(), async (page) => {
    await page.click("#all-models");
    await page.keyboard.type("q4km");
    await page.selectOption("#family", "Qwen");
    await page.selectOption("#sort", "ugi");
    await page.selectOption("#limit", "8");
    const first = await dialogState(page);
    const total = Number(first.matches.split(" / ")[1]);
    assert.ok(total > 24, first.matches);
    await page.click("#next");
    await page.click("#next");
    assert.equal((await dialogState(page)).page, `3 / ${Math.ceil(total / 12)}`);
    await page.keyboard.press("Escape");
    assert.equal((await dialogState(page)).open, false);
    await page.click("#all-models");
    const again = await dialogState(page);
    assert.deepEqual(again, first);
    assert.deepEqual(await page.evaluate(() => ["query", "family", "limit", "sort"].map((name) => document.querySelector("#filters").elements[name].value)),
      ["q4km", "Qwen", "8", "ugi"]);
    // Any change of a filter starts again on the first page.
    await page.click("#next");
    await page.selectOption("#limit", "16");
    assert.match((await dialogState(page)).matches, /^1–12 \//);
    // Reset clears every filter, returns to the first page and to the search.
    await page.click("#next");
    await page.click("#reset");
    const reset = await dialogState(page);
    assert.deepEqual([reset.matches, reset.focus], ["1–12 / 237", "search"]);
    assert.deepEqual(await page.evaluate(() => ["query", "family", "limit", "sort"].map((name) => document.querySelector("#filters").elements[name].value)),
      ["", "", "", ""]);
  });
});

test("Escape closes the dialog, even from a search field holding text, and so does its close button", async () => {
  await onPage(openLibraryPage(), async (page) => {
    for (const [name, close] of [
      ["Escape in the search field", async () => {
        await page.keyboard.type("qwen");
        await page.keyboard.press("Escape");
      }],
      ["Escape on a row", async () => {
        await page.focus("#results > div");
        await page.keyboard.press("Escape");
      }],
      ["the close button", () => page.click("#close-library")],
    ]) {
      await page.click("#all-models");
      assert.equal((await dialogState(page)).open, true, name);
      await close();
      assert.equal((await dialogState(page)).open, false, name);
    }
    // The first Escape closed the dialog instead of clearing the search.
    assert.equal(await page.inputValue("input[type=search]"), "qwen");
  });
});

test("rows line up with the filters whether or not a scrollbar takes room", async () => {
  await onPage(openLibraryPage(), async (page) => {
    await page.click("#all-models");
    const measure = () => page.evaluate(() => {
      const list = document.querySelector("#results > div");
      const right = (element) => element.getBoundingClientRect().right;
      return {
        scrollbar: list.offsetWidth - list.clientWidth,
        filters: right(document.querySelector("#filters")),
        buttons: [...list.querySelectorAll("article > button, article > small")].map(right),
      };
    });
    // Lets the size observer see the list and set its gutter a frame later.
    const settle = () => page.evaluate(async () => {
      for (let frame = 0; frame < 3; frame++) await new Promise((resolve) => requestAnimationFrame(resolve));
    });
    await settle();
    const scrolling = await measure();
    assert.ok(scrolling.scrollbar > 0, "twelve rows overflow the list and show a scrollbar");
    await page.fill("input[type=search]", "torvanel");
    await settle();
    const still = await measure();
    assert.equal(still.scrollbar, 0, "two rows fit");
    for (const { buttons, filters } of [scrolling, still]) {
      for (const right of buttons) assert.ok(Math.abs(right - filters) < 0.5, `${right} lines up with ${filters}`);
    }
  });
});

test("names from the data and from the native side show as text, never as markup", async () => {
  const marked = JSON.parse(JSON.stringify(directory));
  marked.entries[2].name = "<img src=x>Fixture";
  const report = setupReport({ compact: { name: "<b>Bold</b>" } });
  await onPage(openLibraryPage({ report, served: directoryScript(marked) }), async (page) => {
    await page.click("#all-models");
    const rows = (await dialogState(page)).rows;
    assert.deepEqual([rows[0].title, rows[0].action[2], rows[2].title], ["<b>Bold</b> Uncensored", "Choose <b>Bold</b>", "<img src=x>Fixture"]);
    assert.equal(await page.evaluate(() => document.querySelectorAll("#results img, #results b").length), 0);
  });
});

test("the shipped directory gives the library its two catalog models", async () => {
  await onPage(openLibraryPage({ served: null }), async (page) => {
    assert.equal(await page.textContent("#all-models"), "AI library (2)");
    await page.click("#all-models");
    const state = await dialogState(page);
    assert.deepEqual([state.matches, state.footer, state.rows.map((row) => row.action[1])], ["1–2 / 2", false, ["Choose", "Choose"]]);
  });
});
