"use strict";
const { test } = require("node:test");
const assert = require("node:assert/strict");
const { loadScripts } = require("./load.js");

const transferSize = loadScripts("onboarding.js")("transferSize");

test("transferSize writes byte counts in decimal units", () => {
  const cases = [
    [1_674_454_432, "1.67 GB"],
    [730_895_520, "730.9 MB"],
    [999_999_999, "1,000 MB"],
    [0, "0 B"],
    [999, "999 B"],
    [0.4, "1 B"],
    [1_000, "1 KB"],
    [1_500, "2 KB"],
    [2_499, "2 KB"],
    [999_499, "999 KB"],
    [999_500, "1000 KB"],
    [1_000_000, "1 MB"],
    [1_050_000, "1.1 MB"],
    [12_340_000, "12.3 MB"],
    [1_000_000_000, "1.00 GB"],
    [1_005_000_000, "1.01 GB"],
    [48_203_000_000, "48.20 GB"],
    [1_234_567_890_123, "1234.57 GB"],
  ];
  for (const [bytes, text] of cases) {
    assert.equal(transferSize(bytes), text, `transferSize(${bytes})`);
  }
});
