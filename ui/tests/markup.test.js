"use strict";
const { test } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { SOURCE } = require("./load.js");

const markup = fs.readFileSync(path.join(SOURCE, "index.html"), "utf8");
const head = markup.slice(0, markup.indexOf("</head>"));

test("the head loads the style sheets, then the seven deferred scripts, in order", () => {
  const loads = [...head.matchAll(/<(link|script)\b([^>]*)>/g)].map(([, tag, attributes]) =>
    tag === "link" ? `css ${attributes.match(/href="([^"]+)"/)[1]}` : `${/\bdefer\b/.test(attributes) ? "defer" : "now"} ${attributes.match(/src="([^"]+)"/)?.[1]}`);
  assert.deepEqual(loads, [
    "css shared/tokens.css", "css shared/components.css", "css desktop.css",
    "defer shared/copy.js", "defer orvel.js", "defer onboarding.js", "defer directory-data.js",
    "defer library.js", "defer setup.js", "defer desktop.js",
  ]);
});

test("the markup carries no inline script, style element or style attribute", () => {
  assert.doesNotMatch(markup, /<script(?![^>]*\bsrc=)[^>]*>/);
  assert.doesNotMatch(markup, /<style\b/);
  assert.doesNotMatch(markup, /\sstyle=/);
  assert.doesNotMatch(markup, /\son[a-z]+=/);
});
