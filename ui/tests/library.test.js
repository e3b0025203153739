"use strict";
// The library's matching of directory entries to offers and its filters,
// without a browser, over the made-up directory of the fixtures.

const { test } = require("node:test");
const assert = require("node:assert/strict");
const { loadScripts } = require("./load.js");
const { fixtureDirectory, setupReport, libraryWith } = require("./fixtures/directory.js");

const directory = fixtureDirectory();
const read = libraryWith(directory);
const offerFor = read("offerFor");
const results = read("directoryResults");
const [compactEntry, extendedEntry] = directory.entries;

// Values made in the scripts' context, brought into this one for comparing.
const plain = (value) => JSON.parse(JSON.stringify(value));
const names = (rows) => plain(rows.map((row) => row.model.name));
const dataIndex = new Map(directory.entries.map((entry, index) => [entry.name, index]));

test("the shipped directory holds the two catalog entries in full and nothing else", () => {
  const data = plain(loadScripts("directory-data.js")("directoryData"));
  assert.equal(data.revision, "0d7c7959d86e98bacabc4623c743ae481bc9a73b");
  assert.deepEqual(data.entries, [
    {
      name: "LFM2.5-1.2B-Instruct-Uncensored", params: "1.2B", author: "torvanel",
      gguf: "torvanel/LFM2.5-1.2B-Instruct-Uncensored-GGUF", revision: "9524013e4acd8e382dff76e5605b6c2376198237",
      files: { Q4_K_M: 0.73089552 },
    },
    {
      name: "LFM2.5-2.6B-Uncensored", params: "2.6B", author: "torvanel",
      gguf: "torvanel/LFM2.5-2.6B-Uncensored-GGUF", revision: "7a656f302fc356f966d99cbfa90ab415fd02df58",
      files: { Q4_K_M: 1.674454432 },
    },
  ]);
  // Both match their catalog offer.
  const shipped = libraryWith(data);
  assert.deepEqual(plain(shipped("directoryResults")(setupReport(), "", "supported", "", "").map((row) => row.offer.id)),
    ["compact", "extended"]);
});

test("offerFor matches an offer by hub address, revision, file suffix and byte count", () => {
  const report = setupReport();
  const compactUrl = report.models[0].url;
  const withOffer = (change) => setupReport({ compact: change(report.models[0]) });
  const cases = [
    ["the catalog entry", compactEntry, report, "compact"],
    ["the other catalog entry", extendedEntry, report, "extended"],
    ["a size within half a byte", { ...compactEntry, files: { Q4_K_M: 0.7308955204 } }, report, "compact"],
    ["a size one byte larger", { ...compactEntry, files: { Q4_K_M: 0.730895521 } }, report, null],
    ["another revision", { ...compactEntry, revision: "0".repeat(40) }, report, null],
    ["another repository", { ...compactEntry, gguf: "torvanel/LFM2.5-1.2B-Instruct-GGUF" }, report, null],
    ["no standard file", { ...compactEntry, files: { Q8_0: 0.73089552 } }, report, null],
    ["an offer of another file", compactEntry, withOffer((offer) => ({ url: offer.url.replace("-Q4_K_M.gguf", "-Q8_0.gguf") })), null],
    ["an offer on another host", compactEntry, withOffer(() => ({ url: compactUrl.replace("huggingface.co", "huggingface.co.example") })), null],
    ["an offer over plain HTTP", compactEntry, withOffer(() => ({ url: compactUrl.replace("https:", "http:") })), null],
    ["no report yet", compactEntry, null, null],
  ];
  for (const [name, entry, given, id] of cases) {
    const offer = offerFor(entry, given);
    assert.equal(offer === null ? null : offer.id, id, name);
  }
});

test("with no filter every entry shows in data order, each with its files smallest first", () => {
  const rows = results(setupReport(), "", "", "", "");
  assert.equal(rows.length, 237);
  assert.deepEqual(names(rows), directory.entries.map((entry) => entry.name));
  for (const row of rows) {
    const sizes = row.files.map(([, size]) => size);
    assert.deepEqual(plain(sizes), [...sizes].sort((a, b) => a - b), row.model.name);
    assert.equal(row.files.length, Object.keys(row.model.files).length, row.model.name);
  }
  // Only the two catalog entries carry offers.
  assert.deepEqual(plain(rows.filter((row) => row.offer).map((row) => [row.model.name, row.offer.id, row.available])), [
    [compactEntry.name, "compact", true],
    [extendedEntry.name, "extended", true],
  ]);
});

test("the shown file is the standard one, else the smallest Q4, else the largest; the smallest when sorting by size", () => {
  const rows = results(setupReport(), "", "", "", "");
  const bySize = new Map(results(setupReport(), "", "", "", "size").map((row) => [row.model.name, row]));
  const seen = { standard: 0, q4: 0, largest: 0 };
  for (const row of rows) {
    const keys = Object.keys(row.model.files);
    const sizes = (list) => list.map((key) => row.model.files[key]);
    const [key, size] = row.file;
    assert.equal(row.model.files[key], size);
    if (keys.includes("Q4_K_M")) {
      assert.equal(key, "Q4_K_M", row.model.name);
      seen.standard++;
    } else if (keys.some((name) => name.includes("Q4"))) {
      assert.equal(size, Math.min(...sizes(keys.filter((name) => name.includes("Q4")))), row.model.name);
      assert.match(key, /Q4/);
      seen.q4++;
    } else {
      assert.equal(size, Math.max(...sizes(keys)), row.model.name);
      seen.largest++;
    }
    assert.equal(bySize.get(row.model.name).file[1], Math.min(...sizes(keys)), `${row.model.name} by size`);
  }
  assert.ok(seen.standard > 100 && seen.q4 > 5 && seen.largest > 5, JSON.stringify(seen));
});

test("Supported here keeps only catalog models that are not blocked", () => {
  const cases = [
    ["both free", {}, ["compact", "extended"]],
    ["both installed", { compact: { installed: true }, extended: { installed: true } }, ["compact", "extended"]],
    ["extended needs memory", { extended: { blocked: "memory" } }, ["compact"]],
    ["compact needs space", { compact: { blocked: "space" } }, ["extended"]],
    ["memory unknown", { compact: { blocked: "unknown" }, extended: { blocked: "unknown" } }, []],
  ];
  for (const [name, overrides, ids] of cases) {
    const rows = results(setupReport(overrides), "", "supported", "", "");
    assert.deepEqual(plain(rows.map((row) => row.offer.id)), ids, name);
    assert.ok(rows.every((row) => row.available), name);
  }
  assert.deepEqual(names(results(null, "", "supported", "", "")), [], "no report yet");
  // Without its standard file in view a catalog entry has no offer.
  const withOther = libraryWith({ revision: directory.revision, entries: [{ ...compactEntry, files: { ...compactEntry.files, Q8_0: 1.2 } }] });
  const [other] = withOther("directoryResults")(setupReport(), "q8", "", "", "");
  assert.deepEqual(plain([other.file, other.offer, other.available]), [["Q8_0", 1.2], null, false]);
  // A blocked offer still belongs to its row, which shows as not available.
  const [blocked] = results(setupReport({ compact: { blocked: "memory" } }), "", "", "", "");
  assert.deepEqual([blocked.offer.id, blocked.available], ["compact", false]);
});

test("a query that names only a file type lists every entry with such a file, and only those files", () => {
  const cases = [
    ["iq4xs", ["IQ4_XS"]],
    ["q8_0", ["Q8_0"]],
    ["IQ4", ["IQ4_XS", "IQ4_NL"]],
    ["f16", ["F16", "BF16"]],
  ];
  for (const [query, keys] of cases) {
    const holding = directory.entries.filter((entry) => keys.some((key) => key in entry.files));
    const rows = results(setupReport(), query, "", "", "");
    assert.ok(holding.length > 10, `${query} is held by many entries`);
    assert.deepEqual(names(rows), holding.map((entry) => entry.name), query);
    for (const row of rows) {
      assert.deepEqual(plain(row.files.map(([key]) => key).sort()), keys.filter((key) => key in row.model.files).sort(), `${query}: ${row.model.name}`);
    }
  }
});

test("a query can name the model and the file type at once", () => {
  const cases = [
    ["qwen q4km", (entry) => /qwen/i.test(entry.name) && "Q4_K_M" in entry.files, ["Q4_K_M"]],
    ["  Q4-K-M   QWEN ", (entry) => /qwen/i.test(entry.name) && "Q4_K_M" in entry.files, ["Q4_K_M"]],
    ["lfm2.5 1.2b", (entry) => entry === compactEntry, ["Q4_K_M"]],
    ["torvanellfm2.5-2.6", (entry) => entry === extendedEntry, ["Q4_K_M"]],
    ["torvanel", (entry) => entry.author === "torvanel", ["Q4_K_M"]],
    ["fixture-author-3 madeup-004", (entry) => entry.name === "Fixture-Madeup-004", null],
    ["inkling q8", (entry) => /inkling/i.test(entry.name) && Object.keys(entry.files).some((key) => key.startsWith("Q8")), ["Q8_0"]],
    // Every entry's search text names it uncensored.
    ["uncensored", () => true, null],
    ["nowhere", () => false, null],
  ];
  for (const [query, wanted, keys] of cases) {
    const rows = results(setupReport(), query, "", "", "");
    const expected = directory.entries.filter(wanted);
    assert.deepEqual(names(rows), expected.map((entry) => entry.name), query);
    if (keys) for (const row of rows) assert.deepEqual(plain(row.files.map(([key]) => key)), keys, `${query}: ${row.model.name}`);
  }
});

test("a size limit drops larger files; a standard file over it takes the offer away", () => {
  const rows = results(setupReport(), "", "", "2", "");
  const fitting = directory.entries.filter((entry) => Object.values(entry.files).some((size) => size <= 2));
  assert.deepEqual(names(rows), fitting.map((entry) => entry.name));
  let fallbacks = 0;
  for (const row of rows) {
    const kept = Object.entries(row.model.files).filter(([, size]) => size <= 2);
    assert.equal(row.files.length, kept.length, row.model.name);
    if (row.model.files.Q4_K_M > 2) {
      fallbacks++;
      const q4 = kept.filter(([key]) => key.includes("Q4")).sort((a, b) => a[1] - b[1]);
      const wanted = q4.length > 0 ? q4[0] : kept.sort((a, b) => b[1] - a[1])[0];
      assert.deepEqual(plain(row.file), wanted, row.model.name);
      assert.equal(row.offer, null);
    }
  }
  assert.ok(fallbacks > 5, `${fallbacks} entries lose their standard file to the limit`);
  // At 1 GB the larger catalog model has no file left; limits compare in
  // decimal gigabytes, edge included.
  assert.deepEqual(plain(results(setupReport(), "", "supported", "1", "").map((row) => row.offer.id)), ["compact"]);
  assert.deepEqual(plain(results(setupReport(), "", "supported", 0.73089552, "").map((row) => row.offer.id)), ["compact"]);
  assert.deepEqual(plain(results(setupReport(), "", "supported", 0.73, "").map((row) => row.offer.id)), []);
});

test("sorts keep the data order among equals and put unscored entries last", () => {
  const order = (rows) => rows.map((row) => dataIndex.get(row.model.name));
  const ascendingInData = (indexes) => indexes.every((index, at) => at === 0 || indexes[at - 1] < index);
  for (const score of ["ugi", "natint"]) {
    const rows = results(setupReport(), "", "", "", score);
    assert.equal(rows.length, 237);
    const scored = rows.filter((row) => typeof row.model[score] === "number");
    const unscored = rows.slice(scored.length);
    assert.ok(scored.length > 50 && unscored.length > 50, score);
    assert.ok(unscored.every((row) => typeof row.model[score] !== "number"), `${score}: unscored entries last`);
    assert.ok(ascendingInData(order(unscored)), `${score}: unscored entries in data order`);
    for (let at = 1; at < scored.length; at++) {
      const [a, b] = [scored[at - 1], scored[at]];
      assert.ok(a.model[score] > b.model[score] || (a.model[score] === b.model[score] && dataIndex.get(a.model.name) < dataIndex.get(b.model.name)),
        `${score}: ${a.model.name} before ${b.model.name}`);
    }
  }
  const bySize = results(setupReport(), "", "", "", "size");
  let ties = 0;
  for (let at = 1; at < bySize.length; at++) {
    const [a, b] = [bySize[at - 1], bySize[at]];
    assert.ok(a.file[1] <= b.file[1], `${a.model.name} before ${b.model.name}`);
    if (a.file[1] === b.file[1]) {
      ties++;
      assert.ok(dataIndex.get(a.model.name) < dataIndex.get(b.model.name), `tie: ${a.model.name} before ${b.model.name}`);
    }
  }
  assert.ok(ties > 10, `${ties} ties by size`);
});

test("sorting by name follows the locale's collation, equal names in data order", () => {
  const entry = (name, author) => ({ name, params: "1B", author, gguf: `${author}/${name}-GGUF`, revision: "0".repeat(40), files: { Q8_0: 1 } });
  const small = libraryWith({
    revision: "0".repeat(40),
    entries: [entry("beta", "one"), entry("Älpha", "two"), entry("alpha", "three"), entry("Beta", "four"), entry("beta", "five"), entry("Gamma", "six")],
  });
  const rows = plain(small("directoryResults")(null, "", "", "", "name").map((row) => [row.model.name, row.model.author]));
  assert.deepEqual(rows, [["alpha", "three"], ["Älpha", "two"], ["beta", "one"], ["beta", "five"], ["Beta", "four"], ["Gamma", "six"]]);
});

test("families come from the name, the base and the repository, Inkling before Liquid before Qwen", () => {
  const entry = (name, extra = {}) => ({
    name, params: "7B", author: "someone", gguf: `someone/${name}-GGUF`, revision: "0".repeat(40), files: { Q4_K_M: 4 }, ...extra,
  });
  const cases = [
    [entry("Inkling-LFM2-Qwen-Mix"), "Inkling"],
    [entry("LFM2-Qwen-Mix"), "Liquid"],
    [entry("Big-LIQUID-Model"), "Liquid"],
    [entry("lfmx-Qwen-Mix"), "Qwen"],
    [entry("Plain-One", { base: "Liquid Base 7B" }), "Liquid"],
    [entry("Plain-Two", { gguf: "someone/QwEn-Plain-Two-GGUF" }), "Qwen"],
    // The account is not part of the identity.
    [entry("Plain-Three", { gguf: "qwen/Plain-Three-GGUF" }), ""],
    [entry("Plain-Four", { base: null }), ""],
  ];
  const small = libraryWith({ revision: "0".repeat(40), entries: cases.map(([model]) => model) });
  const search = (query, family) => plain(small("directoryResults")(null, query, family, "", "").map((row) => row.model.name));
  for (const family of ["Inkling", "Liquid", "Qwen"]) {
    const members = cases.filter(([, kind]) => kind === family).map(([model]) => model.name);
    assert.deepEqual(search("", family), members, family);
  }
  // The family's name is part of the search text, and so is the whole repository.
  assert.deepEqual(search("liquid", ""), ["LFM2-Qwen-Mix", "Big-LIQUID-Model", "Plain-One"]);
  assert.deepEqual(search("qwen", ""), ["Inkling-LFM2-Qwen-Mix", "LFM2-Qwen-Mix", "lfmx-Qwen-Mix", "Plain-Two", "Plain-Three"]);
  assert.deepEqual(search("", ""), cases.map(([model]) => model.name));
  // The fixture directory has every family.
  for (const family of ["Inkling", "Liquid", "Qwen"]) assert.ok(results(null, "", family, "", "").length > 30, family);
});
