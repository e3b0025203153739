// Runs the page: binds the deck texts, owns the chat workspace and starts the
// setup screens. Loaded last of the deferred scripts; the others only declare.
// Conversations live in these globals only: nothing of a chat is stored.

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
// browser has none, and the page must still load there: every call then
// fails like an unknown answer.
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

async function call(name, args) {
  if (!core) throw "unknown";
  return core.invoke(name, args);
}

// A channel whose records go to `handler`.
function channel(handler) {
  const made = core ? new core.Channel() : {};
  made.onmessage = handler;
  return made;
}

let activeModel = null;
let threads = [];
let current = null;
let ready = false;
let preparing = false;
let generating = null;
let guideOpen = !finishedOnboarding();
const narrow = window.matchMedia("(max-width: 760px)");
const viewport = attachTimelineViewport($(".timeline"), $("#latest"));
let inspect;

// Error names of "reply"; the last row takes every other value.
const replyErrors = {
  context: "desktop.context",
  empty: "desktop.empty",
  stopped: "desktop.stopped",
  fingerprint: "desktop.fingerprint",
  startup: "desktop.startup",
  other: "desktop.connection",
};

function sidebar(open) {
  $("#sidebar").hidden = !open;
  $("#toggle").setAttribute("aria-expanded", String(open));
  $("#workspace").classList.toggle("collapsed", !open);
}

function dismissGuide() {
  guideOpen = false;
  finishOnboarding();
}

function updateGuide() {
  const draft = $("#draft");
  const available = ready && !generating;
  const firstDraft = available && guideOpen && current !== null && current.messages.length === 0;
  const suggest = firstDraft && draft.value === "";
  $("#starters").hidden = !suggest;
  $("#guide").hidden = !available || suggest;
  $(".empty p").textContent = t(suggest ? "desktop.guide_hint" : "chat.starter_note");
  $(".hint").textContent = t(firstDraft && draft.value !== "" ? "desktop.guide_send" : "desktop.shortcut");
}

function updateControls() {
  updateGuide();
  const busy = generating !== null;
  const streamingHere = busy && generating === current;
  const draft = $("#draft");
  $("#active").hidden = !busy || streamingHere;
  draft.disabled = !ready && !preparing;
  const send = $("#send");
  send.disabled = isComposerSubmissionBlocked({
    noProviderAvailable: !ready,
    sendDisabledReason: busy ? "busy" : draft.value.trim() !== "" ? null : "empty",
  });
  send.hidden = streamingHere;
  $("#stop").hidden = !streamingHere;
  const remove = $("#delete");
  remove.disabled = streamingHere;
  remove.hidden = current === null || (current.messages.length === 0 && current.draft === "");
  $("#choose").disabled = busy || preparing;
  $("#browse").disabled = busy || preparing;
  let model = t("desktop.unavailable");
  if (ready) model = `${activeModel.name}  /  ${t("desktop.run")}`;
  else if (preparing) model = activeModel.name;
  $("#model").textContent = model;
  $(".composer").classList.toggle("ready", ready);
  for (const retry of document.querySelectorAll(".lane .retry")) retry.disabled = busy || !ready;
}

// At most 80 string units, never ending on the first half of a character
// made of two.
function cut(text) {
  let end = Math.min(text.length, 80);
  if (end < text.length && /[\uD800-\uDBFF]/.test(text[end - 1])) end -= 1;
  return text.slice(0, end);
}

function title(thread) {
  if (thread.messages.length > 0) return cut(thread.messages[0].content);
  return cut(thread.draft.trim()) || t("chat.new");
}

function renderThreads() {
  $("#title").textContent = title(current);
  const listed = threads.filter((thread) => thread.messages.length > 0 || thread.draft.trim() !== "");
  $(".group").hidden = listed.length === 0;
  $("#threads").replaceChildren(...listed.map((thread) => {
    const row = document.createElement("button");
    row.type = "button";
    row.className = thread === current ? "row selected" : "row";
    row.setAttribute("aria-current", String(thread === current));
    row.textContent = title(thread);
    row.title = row.textContent;
    row.addEventListener("click", () => select(thread));
    return row;
  }));
}

function renderReply(body, message) {
  const waiting = message.pending && message.content.trim() === "";
  body.classList.toggle("working", waiting);
  if (waiting) {
    body.textContent = t("desktop.loading");
    return;
  }
  // A streaming reply only grows: adding the new end to the text already
  // shown spares the engine laying the whole reply out anew on every frame.
  const shown = body.firstChild;
  if (body.childNodes.length === 1 && shown.nodeType === Node.TEXT_NODE
      && message.content.length > shown.data.length && message.content.startsWith(shown.data)) {
    shown.appendData(message.content.slice(shown.data.length));
  } else if (body.textContent !== message.content) {
    body.textContent = message.content;
  }
}

function copyButton(content) {
  const button = document.createElement("button");
  button.type = "button";
  button.textContent = t("chat.copy");
  button.addEventListener("click", () => {
    navigator.clipboard.writeText(content).then(() => {
      button.textContent = t("chat.copied");
      setTimeout(() => {
        button.textContent = t("chat.copy");
      }, 1800);
    }, () => {
      button.textContent = t("desktop.copy_failed");
    });
  });
  return button;
}

function renderMessage(message, last) {
  const article = document.createElement("article");
  if (message.role === "user") {
    article.className = "msg-user";
    article.textContent = message.content;
    return article;
  }
  article.className = "msg-ai";
  const body = document.createElement("p");
  renderReply(body, message);
  article.append(body);
  if (message.pending) return article;
  if (message.error) {
    const error = document.createElement("p");
    error.setAttribute("role", "status");
    error.textContent = message.error;
    article.append(error);
  }
  const actions = document.createElement("div");
  actions.className = "msg-actions";
  if (message.content !== "") actions.append(copyButton(message.content));
  if (last) {
    const retry = document.createElement("button");
    retry.type = "button";
    retry.className = "retry";
    retry.textContent = t("chat.regenerate");
    retry.addEventListener("click", () => send(true));
    actions.append(retry);
  }
  article.append(actions);
  return article;
}

// The element last drawn for each finished message, with what it was drawn
// from. A message unchanged since keeps its element and its place, so a new
// turn lays out only the messages it changed, not the whole conversation.
const drawn = new WeakMap();

function messageElement(message, last) {
  const kept = drawn.get(message);
  if (kept && kept.last === last && kept.content === message.content && kept.error === message.error) {
    return kept.element;
  }
  const element = renderMessage(message, last);
  if (message.pending) drawn.delete(message);
  else drawn.set(message, { element, last, content: message.content, error: message.error });
  return element;
}

function renderMessages() {
  const { messages } = current;
  $(".empty").hidden = messages.length > 0;
  const lane = $(".lane");
  const elements = messages.map((message, index) => messageElement(message, index === messages.length - 1));
  let same = 0;
  while (same < elements.length && lane.children[same] === elements[same]) same++;
  while (lane.children.length > same) lane.lastElementChild.remove();
  lane.append(...elements.slice(same));
  updateControls();
}

function resizeDraft() {
  const draft = $("#draft");
  draft.style.height = "auto";
  draft.style.height = `${draft.scrollHeight}px`;
}

function select(thread) {
  current = thread;
  $("#draft").value = thread.draft;
  if (narrow.matches) sidebar(false);
  renderThreads();
  renderMessages();
  resizeDraft();
  viewport.reset();
  $("#draft").focus();
}

function newChat() {
  const blank = threads.find((thread) => thread.messages.length === 0 && thread.draft === "");
  if (blank) {
    select(blank);
    return;
  }
  const thread = { messages: [], draft: "" };
  threads.unshift(thread);
  select(thread);
}

async function send(retry) {
  const draft = $("#draft");
  if (!ready || generating !== null) return;
  if (!retry && draft.value.trim() === "") return;
  const thread = current;
  const last = thread.messages.at(-1);
  if (retry && last?.role !== "assistant") return;
  generating = thread;

  let previous = null;
  if (retry) {
    previous = thread.messages.pop();
  } else {
    thread.messages.push({ role: "user", content: draft.value.trim() });
    draft.value = "";
    thread.draft = "";
    resizeDraft();
  }
  // Replies that failed before any text are left out of the conversation.
  const messages = thread.messages
    .filter((message) => message.content !== "")
    .map(({ role, content }) => ({ role, content }));
  const reply = { role: "assistant", content: "", pending: true };
  thread.messages.push(reply);
  renderThreads();
  renderMessages();
  viewport.reset();
  draft.focus();

  // The end of a reply comes with the answer, never from a record. Each
  // token goes into the reply at once; the screen shows them once a frame,
  // as a layout per token would hold the page back far below the stream.
  let drawing = false;
  const draw = () => {
    drawing = false;
    if (!reply.pending || thread !== current) return;
    renderReply($(".lane").lastElementChild.firstElementChild, reply);
    viewport.follow();
  };
  const tokens = channel((record) => {
    if (!reply.pending || record.done) return;
    reply.content += record.text;
    if (thread === current && !drawing) {
      drawing = true;
      requestAnimationFrame(draw);
    }
  });
  try {
    await call("reply", { messages, tokens });
    if (guideOpen && reply.content.trim() !== "") dismissGuide();
  } catch (reason) {
    const key = Object.hasOwn(replyErrors, reason) && reason !== "other" ? replyErrors[reason] : replyErrors.other;
    reply.error = t(key);
    // A retry that produced nothing keeps the answer it was meant to replace.
    if (previous && reply.content === "") reply.content = previous.content;
  }
  reply.pending = false;
  generating = null;
  if (thread === current) {
    renderMessages();
    viewport.follow();
  } else {
    updateControls();
  }
}

function showStartup(active) {
  preparing = active;
  $(".empty").classList.toggle("working", active);
  $("#startup").textContent = active ? t("desktop.starting") : "";
  updateControls();
}

let retrySetup = () => {};

async function prepare() {
  if (ready || preparing) return;
  const retry = $("#retry");
  retry.hidden = true;
  $("#status").textContent = "";
  showStartup(true);
  $("#draft").focus();
  const { id } = activeModel;
  try {
    await call("prepare", { id });
    rememberChoice(id);
    ready = true;
  } catch (reason) {
    const key = reason === "missing" || reason === "fingerprint" ? reason : "startup";
    $("#status").textContent = t(`desktop.${key}`);
    retry.hidden = false;
    if (key === "startup") {
      retry.textContent = t("desktop.retry");
      retrySetup = prepare;
    } else {
      retry.textContent = t("setup.recheck");
      retrySetup = () => inspect(false);
    }
  }
  showStartup(false);
  if (!ready && !retry.hidden) retry.focus();
}

function openWorkspace() {
  $("#welcome").hidden = true;
  $("#workspace").hidden = false;
  if (current) select(current);
  else newChat();
  prepare();
}

function openChat(choice, first, topic) {
  const switching = activeModel !== null && activeModel.id !== choice.id;
  if (switching) ready = false;
  activeModel = choice;
  $("#setup").hidden = true;
  $(".intro").hidden = false;
  $(".chapters").hidden = false;
  $("#availability").textContent = `${choice.name}. ${t("desktop.ready")}`;
  $("#start span").textContent = t("desktop.start");
  $("#start").disabled = false;
  if (first && guideOpen) return;
  if (topic) {
    $(".starter span").textContent = t(topic === "general" ? "desktop.guide_eclipse" : `setup.prompt_${topic}`);
  }
  if (switching) newChat();
  openWorkspace();
}

// Start of the page.
sidebar(!narrow.matches);
narrow.addEventListener("change", () => sidebar(!narrow.matches));
$("#toggle").addEventListener("click", () => sidebar($("#sidebar").hidden));
$("#draft").placeholder = t("chat.input.placeholder");

$("#draft").addEventListener("input", () => {
  current.draft = $("#draft").value;
  resizeDraft();
  updateControls();
});
$("#draft").addEventListener("keydown", (event) => {
  // Key code 229: the Enter that ends a composition in WebKit.
  if (event.key !== "Enter" || event.shiftKey || event.isComposing || event.keyCode === 229) return;
  event.preventDefault();
  if (!event.repeat) send(false);
});
$(".composer").addEventListener("submit", (event) => {
  event.preventDefault();
  send(false);
});
$("#stop").addEventListener("click", () => {
  call("stop", {}).catch(() => {});
});
$("#retry").addEventListener("click", () => retrySetup());
$("#active").addEventListener("click", () => {
  if (generating) select(generating);
});
$("#new").addEventListener("click", newChat);
$("#guide").addEventListener("click", () => {
  guideOpen = true;
  newChat();
});
$("#skip").addEventListener("click", () => {
  dismissGuide();
  updateGuide();
  $("#draft").focus();
});
for (const starter of document.querySelectorAll(".starter")) {
  starter.addEventListener("click", () => {
    const draft = $("#draft");
    if (draft.value !== "") return;
    draft.value = starter.querySelector("span").textContent;
    draft.dispatchEvent(new Event("input"));
    draft.focus();
    draft.setSelectionRange(draft.value.length, draft.value.length);
  });
}

const removal = $("#workspace dialog");
$("#delete").addEventListener("click", () => {
  removal.returnValue = "";
  removal.showModal();
});
removal.addEventListener("close", () => {
  if (removal.returnValue !== "delete") return;
  threads = threads.filter((thread) => thread !== current);
  if (threads.length > 0) select(threads[0]);
  else newChat();
});

$(".brand").addEventListener("click", () => {
  $("#workspace").hidden = true;
  $("#welcome").hidden = false;
  $("#setup").hidden = true;
  $(".intro").hidden = false;
  $(".chapters").hidden = false;
  if (ready) $("#start span").textContent = t("desktop.resume");
  $("#start").focus();
});
$("#start").addEventListener("click", openWorkspace);

inspect = setupPicker(openChat);
for (const id of ["#choose", "#browse"]) {
  $(id).addEventListener("click", () => inspect(false, activeModel?.id));
}
inspect(true);
