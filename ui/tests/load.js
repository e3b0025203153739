// Loads the page's classic scripts into a bare context, as the page's one
// shared global scope would hold them, and reads a global back.
"use strict";
const fs = require("node:fs");
const path = require("node:path");
const vm = require("node:vm");

const SOURCE = path.resolve(__dirname, "..");

function loadScripts(...files) {
  const context = vm.createContext({});
  for (const file of files) {
    vm.runInContext(fs.readFileSync(path.join(SOURCE, file), "utf8"), context, { filename: file });
  }
  return (name) => vm.runInContext(name, context);
}

module.exports = { SOURCE, loadScripts };
