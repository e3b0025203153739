#!/usr/bin/env node
// Draws the welcome screen's cover picture, a pixel-art eclipse over banded
// ground in the page's palette, and encodes it as shared/portrait.webp.
// Deterministic: the same script gives the same pixels. Needs cwebp (Debian
// package "webp"). Run by hand after changing the drawing:
//   node ui/tools/portrait.js [output.webp]

"use strict";
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { execFileSync } = require("node:child_process");

const WIDTH = 1122;
const HEIGHT = 1402;
const CELL = 22; // one "pixel" of the drawing, in image pixels

const hex = (text) => [1, 3, 5].map((i) => parseInt(text.slice(i, i + 2), 16));
const PAPER = hex("#f6f1e6");
const INK = hex("#201e19");
const SUN = hex("#ec401b");
const RED = hex("#bf351b");
const EMBER = hex("#ff7541");
const AMBER = hex("#ffac61");
const GLOW = hex("#ffe2a9");
const TRACK = hex("#e4ddd1");

const COLS = Math.ceil(WIDTH / CELL); // 51
const ROWS = Math.ceil(HEIGHT / CELL); // 64
const HORIZON = 36; // first ground row
const CENTRE = (COLS - 1) / 2; // the sun's centre column
const RADIUS = 19.4;

// 4 x 4 ordered dither: the sky fades to glow in visible steps, as in the mark.
const BAYER = [0, 8, 2, 10, 12, 4, 14, 6, 3, 11, 1, 9, 15, 7, 13, 5];
const dither = (col, row, level) => level * 16 > BAYER[(row % 4) * 4 + (col % 4)] + 0.5;

function cellColour(col, row) {
  const dx = col - CENTRE;
  const dy = row + 0.5 - HORIZON;
  if (row < HORIZON) {
    if (dx * dx + dy * dy <= RADIUS * RADIUS) {
      // Sunset cuts: paper lines that thicken towards the horizon.
      const fromHorizon = HORIZON - row;
      if ([1, 2, 5, 9].includes(fromHorizon)) return PAPER;
      // The bright band of the working mark crossing the disc.
      const band = col - Math.round(CENTRE - RADIUS) - 7;
      if (band === 0) return EMBER;
      if (band === 1) return AMBER;
      if (band === 2) return GLOW;
      return SUN;
    }
    const glow = Math.max(0, (row - 12) / (HORIZON - 12));
    if (dither(col, row, glow * 0.55)) return GLOW;
    if (row > 3 && row < 9 && dither(col + 2, row, 0.06)) return TRACK;
    return PAPER;
  }
  const depth = row - HORIZON;
  const half = Math.abs(dx);
  // Three ink bands narrowing downwards, split by a paper bar in the middle.
  const bands = [
    [0, 3, 25.5],
    [5, 7, 19],
    [9, 10, 12],
  ];
  for (const [top, bottom, reach] of bands) {
    if (depth >= top && depth <= bottom && half <= reach) return half < 1.5 ? PAPER : INK;
  }
  if (depth < 12) return PAPER;
  // Below: dark ground with the sun's reflection as red dashes.
  const line = depth - 12;
  if (line % 3 === 1) {
    const reach = Math.max(1, 12 - line * 0.9);
    if (half <= reach && Math.floor((half + 1) / 2) % 2 === 0) return line < 9 ? SUN : RED;
  }
  return INK;
}

function draw() {
  const pixels = Buffer.alloc(WIDTH * HEIGHT * 3);
  let seed = 0x5eed;
  const noise = () => {
    seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
    return ((seed >>> 16) & 7) - 3.5; // small print grain
  };
  for (let y = 0; y < HEIGHT; y++) {
    const row = Math.floor(y / CELL);
    for (let x = 0; x < WIDTH; x++) {
      const col = Math.floor(x / CELL);
      const colour = cellColour(col, row);
      const grain = noise();
      const offset = (y * WIDTH + x) * 3;
      for (let c = 0; c < 3; c++) {
        pixels[offset + c] = Math.max(0, Math.min(255, Math.round(colour[c] + grain)));
      }
    }
  }
  return pixels;
}

function main() {
  const output = path.resolve(process.argv[2] ?? path.join(__dirname, "..", "shared", "portrait.webp"));
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), "portrait-"));
  try {
    const ppm = path.join(folder, "portrait.ppm");
    const header = Buffer.from(`P6\n${WIDTH} ${HEIGHT}\n255\n`, "ascii");
    fs.writeFileSync(ppm, Buffer.concat([header, draw()]));
    execFileSync("cwebp", ["-quiet", "-q", "82", "-m", "6", "-metadata", "none", ppm, "-o", output]);
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
  console.log(output);
}

main();
