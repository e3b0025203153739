"use strict";
// The timeline's follow logic on the real page: a scripted reply streams in
// while the test scrolls the way a user would.

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { startBrowser, onPage } = require("./harness.js");

let browser;

before(async () => {
  browser = await startBrowser({ scrollbars: true });
});

after(async () => {
  await browser?.close();
});

// The workspace with one conversation whose reply grows by `stream(count)`,
// one token a frame with `follow` after each, as the workspace does. The
// viewport is `window.__viewport`.
async function openTimeline({ lines = 0 } = {}) {
  const opened = await browser.openWithReport();
  await opened.page.evaluate((lines) => {
    document.querySelector("#welcome").hidden = true;
    document.querySelector("#workspace").hidden = false;
    document.querySelector(".empty").hidden = true;
    // Once the workspace attaches its own viewport, fresh copies drop those
    // listeners, so the one attached here is the only one.
    for (const selector of [".timeline", "#latest"]) {
      const element = document.querySelector(selector);
      element.replaceWith(element.cloneNode(true));
    }
    const view = document.querySelector(".timeline");
    const question = document.createElement("article");
    question.className = "msg-user";
    question.textContent = "Tell me a long story.";
    const reply = document.createElement("article");
    reply.className = "msg-ai";
    const body = document.createElement("p");
    body.textContent = "Once upon a time.\n".repeat(lines);
    reply.append(body);
    view.querySelector(".lane").append(question, reply);
    window.__viewport = attachTimelineViewport(view, document.querySelector("#latest"));
    window.__view = () => ({
      top: view.scrollTop,
      gap: view.scrollHeight - view.clientHeight - view.scrollTop,
      height: view.scrollHeight,
      jump: !document.querySelector("#latest").hidden,
    });
    // Streams `count` tokens and reports the view after each one.
    window.__stream = async (count) => {
      const seen = [];
      for (let token = 0; token < count; token++) {
        body.textContent += token % 4 === 3 ? `word ${token}\n` : `word ${token} `;
        window.__viewport.follow();
        await new Promise((resolve) => requestAnimationFrame(resolve));
        seen.push(window.__view());
      }
      return seen;
    };
  }, lines);
  return opened;
}

const view = (page) => page.evaluate(() => window.__view());
// Waits until the view has stood still for five frames, so that a smooth
// scroll has ended and its scroll events have arrived.
const settle = (page) => page.evaluate(async () => {
  const view = document.querySelector(".timeline");
  for (let still = 0, top = view.scrollTop; still < 5;) {
    await new Promise((resolve) => requestAnimationFrame(resolve));
    still = view.scrollTop === top ? still + 1 : 0;
    top = view.scrollTop;
  }
});

async function wheel(page, deltaY) {
  const box = await page.locator(".timeline").boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.wheel(0, deltaY);
  await settle(page);
}

test("a long stream keeps the view at the end until one wheel turn upwards releases it", async () => {
  await onPage(openTimeline(), async (page) => {
    const streamed = await page.evaluate(() => window.__stream(400));
    const last = streamed.at(-1);
    assert.ok(last.height > 3 * 640, `the reply outgrows the view (${last.height} px)`);
    assert.deepEqual(streamed.filter((seen) => seen.gap > 2 || seen.jump), [], "every token leaves the view at the end, the button hidden");

    await wheel(page, -120);
    const released = await view(page);
    assert.ok(released.gap > 2, `the wheel moved the view up (${released.gap} px)`);
    assert.equal(released.jump, true, "away from the end the jump button shows");
    // Tokens keep coming; the view stays where the user put it.
    const meanwhile = await page.evaluate(() => window.__stream(40));
    assert.deepEqual([...new Set(meanwhile.map((seen) => seen.top))], [released.top]);
    assert.ok(meanwhile.every((seen) => seen.jump));

    // The button returns to the end and to following.
    await page.click("#latest");
    await settle(page);
    const back = await view(page);
    assert.deepEqual([back.gap <= 2, back.jump], [true, false]);
    const after = await page.evaluate(() => window.__stream(40));
    assert.deepEqual(after.filter((seen) => seen.gap > 2 || seen.jump), []);
  });
});

test("scrolling back down to the end follows again; reset does so from anywhere", async () => {
  await onPage(openTimeline({ lines: 200 }), async (page) => {
    await page.evaluate(() => window.__viewport.reset());
    await settle(page);
    assert.ok((await view(page)).gap <= 2);

    await wheel(page, -300);
    assert.equal((await view(page)).jump, true);
    await wheel(page, 5000);
    const end = await view(page);
    assert.deepEqual([end.gap <= 2, end.jump], [true, false]);
    const following = await page.evaluate(() => window.__stream(24));
    assert.deepEqual(following.filter((seen) => seen.gap > 2), [], "following again after reaching the end");

    await wheel(page, -300);
    const away = await page.evaluate(() => window.__stream(8));
    assert.ok(away.every((seen) => seen.gap > 2 && seen.jump), "released again");
    await page.evaluate(() => window.__viewport.reset());
    await settle(page);
    const reset = await view(page);
    assert.deepEqual([reset.gap <= 2, reset.jump], [true, false]);
  });
});

test("an upward wheel turn releases at once, before its scroll arrives", async () => {
  await onPage(openTimeline({ lines: 200 }), async (page) => {
    await page.evaluate(() => window.__viewport.reset());
    await settle(page);
    // The turn alone, as it reaches the page before the view moves.
    await page.evaluate(() => document.querySelector(".timeline").dispatchEvent(new WheelEvent("wheel", { deltaY: -100, bubbles: true })));
    const streamed = await page.evaluate(() => window.__stream(16));
    assert.ok(streamed.at(-1).gap > 2, "tokens no longer pull the view down");
    // Still within the end, so no jump button yet.
    assert.deepEqual([...new Set(streamed.map((seen) => seen.jump))], [false]);
  });
});

test("the jump button shows only beyond 2 px above the end", async () => {
  await onPage(openTimeline({ lines: 200 }), async (page) => {
    await page.evaluate(() => window.__viewport.reset());
    await settle(page);
    const scrollTo = async (gap) => {
      await page.evaluate((gap) => {
        const view = document.querySelector(".timeline");
        view.scrollTop = view.scrollHeight - view.clientHeight - gap;
      }, gap);
      await settle(page);
      const seen = await view(page);
      assert.equal(seen.gap, gap);
      return seen.jump;
    };
    // A scroll upwards without the wheel (a key, the scrollbar) releases too.
    assert.equal(await scrollTo(300), true);
    assert.equal(await scrollTo(3), true);
    assert.equal(await scrollTo(2), false);
    // Back within 2 px of the end the view follows again.
    const streamed = await page.evaluate(() => window.__stream(16));
    assert.deepEqual(streamed.filter((seen) => seen.gap > 2 || seen.jump), []);
  });
});

test("reset after the conversation got shorter keeps following", async () => {
  await onPage(openTimeline({ lines: 400 }), async (page) => {
    await page.evaluate(() => window.__viewport.reset());
    await settle(page);
    // Another, shorter conversation takes the lane, as when one is selected.
    await page.evaluate(() => {
      document.querySelector(".msg-ai p").textContent = "Once upon a time.\n".repeat(60);
      window.__viewport.reset();
    });
    await settle(page);
    const streamed = await page.evaluate(() => window.__stream(24));
    assert.deepEqual(streamed.filter((seen) => seen.gap > 2 || seen.jump), []);
  });
});

test("an upward wheel turn at the very top raises nothing", async () => {
  await onPage(openTimeline(), async (page) => {
    // A short conversation: the view is at its top and at its end at once.
    const start = await view(page);
    assert.deepEqual([start.top, start.gap], [0, 0]);
    await wheel(page, -120);
    assert.equal((await view(page)).jump, false);
    // Still following: a reply that outgrows the view is followed.
    const streamed = await page.evaluate(() => window.__stream(240));
    assert.ok(streamed.at(-1).top > 0);
    assert.deepEqual(streamed.filter((seen) => seen.gap > 2 || seen.jump), []);
  });
});
