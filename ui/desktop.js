// Runs the page. Loaded last of the deferred scripts; the others only declare.

// Deck texts go in before any screen shows, so no control is ever seen bare.
for (const element of document.querySelectorAll("[data-copy]")) {
  element.textContent = t(element.dataset.copy);
}
for (const element of document.querySelectorAll("[data-label]")) {
  const text = t(element.dataset.label);
  element.title = text;
  element.setAttribute("aria-label", text);
}

// The shell injects its script interface before our scripts run; a plain
// browser has none, and the page must still load there.
const core = window.__OSSILAN__?.core;

function $(selector) {
  return document.querySelector(selector);
}

function t(key) {
  return copy[key].text;
}

function action(key, handler) {
  const button = document.createElement("button");
  button.type = "button";
  button.className = "btn btn-ghost";
  button.textContent = t(key);
  button.addEventListener("click", handler);
  return button;
}

$("#draft").placeholder = t("chat.input.placeholder");
