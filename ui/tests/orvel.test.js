"use strict";
// The composer gate and the timeline's follow transitions, without a browser.

const { test } = require("node:test");
const assert = require("node:assert/strict");
const { loadScripts } = require("./load.js");

const read = loadScripts("orvel.js");
const isComposerSubmissionBlocked = read("isComposerSubmissionBlocked");
const transitionTimelineFollow = read("transitionTimelineFollow");
const FOLLOWING = read("FOLLOWING");

test("the send button is blocked without a provider and for every reason given", () => {
  const cases = [
    [true, null, true],
    [true, "busy", true],
    [true, "empty", true],
    [false, null, false],
    [false, "busy", true],
    [false, "empty", true],
    // Only a reason of null lets a turn through.
    [false, undefined, true],
    [false, "", true],
  ];
  for (const [noProviderAvailable, sendDisabledReason, blocked] of cases) {
    assert.equal(isComposerSubmissionBlocked({ noProviderAvailable, sendDisabledReason }), blocked,
      `no provider ${noProviderAvailable}, reason ${JSON.stringify(sendDisabledReason)}`);
  }
});

test("the follow transitions hold for every state and event", () => {
  const releasedAtEnd = () => ({ mode: "released", atEnd: true });
  const releasedAway = () => ({ mode: "released", atEnd: false });
  const states = { following: () => FOLLOWING, releasedAtEnd, releasedAway };
  // State, event, next: "same" for the very object given.
  const table = [
    ["following", "navigated", releasedAtEnd()],
    ["releasedAtEnd", "navigated", "same"],
    ["releasedAway", "navigated", "same"],
    ["following", "followEnd", FOLLOWING],
    ["releasedAtEnd", "followEnd", FOLLOWING],
    ["releasedAway", "followEnd", FOLLOWING],
    ["releasedAway", "reachedEnd", FOLLOWING],
    ["releasedAtEnd", "reachedEnd", "same"],
    ["following", "reachedEnd", "same"],
    ["releasedAtEnd", "leftEnd", releasedAway()],
    ["releasedAway", "leftEnd", "same"],
    ["following", "leftEnd", "same"],
    ["following", "scrolled", "same"],
    ["releasedAway", "scrolled", "same"],
  ];
  for (const [name, type, next] of table) {
    const state = states[name]();
    const event = { type };
    const before = JSON.stringify([state, event]);
    const after = transitionTimelineFollow(state, event);
    const where = `${name} on ${type}`;
    if (next === "same") assert.equal(after, state, where);
    else if (next === FOLLOWING) assert.equal(after, FOLLOWING, where);
    else assert.deepEqual({ ...after }, next, where);
    assert.equal(JSON.stringify([state, event]), before, `${where} leaves its arguments alone`);
  }
});

test("following is one frozen value", () => {
  assert.equal(FOLLOWING.mode, "following");
  assert.ok(Object.isFrozen(FOLLOWING));
});

test("a released view re-arms only after it has left the end and come back", () => {
  let state = FOLLOWING;
  const walk = (...types) => types.map((type) => {
    state = transitionTimelineFollow(state, { type });
    return state.mode === "following" ? "following" : `released${state.atEnd ? " at end" : ""}`;
  });
  assert.deepEqual(walk("leftEnd", "reachedEnd", "navigated", "reachedEnd", "leftEnd", "navigated", "reachedEnd"),
    ["following", "following", "released at end", "released at end", "released", "released", "following"]);
});
