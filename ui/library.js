// The model library dialog: the directory of published models to compare,
// of which only those matching a native catalog offer can be chosen.

// The offer of the last inspect report that downloads exactly this entry's
// "Q4_K_M" file at the entry's revision; null when there is none.
function offerFor(model, report) {
  if (!Object.hasOwn(model.files, "Q4_K_M")) return null;
  const prefix = `https://huggingface.co/${model.gguf}/resolve/${model.revision}/`;
  const bytes = Math.round(model.files.Q4_K_M * 1e9);
  return (report?.models ?? []).find((offer) =>
    offer.url.startsWith(prefix) && offer.url.endsWith("-Q4_K_M.gguf") && offer.bytes === bytes) ?? null;
}

// The rows for the dialog's filters: `query` as typed, `family` "", "supported"
// or a family name, `limit` in decimal gigabytes ("" for any size), `sort` "",
// "name", "size", "ugi" or "natint".
function directoryResults(report, query, family, limit, sort) {
  const normalize = (text) => text.toLowerCase().replace(/[\s._/-]+/g, "");
  const terms = query.split(/\s+/).map(normalize).filter((term) => term !== "");
  const largest = limit === "" || limit == null ? Infinity : Number(limit);

  const rows = [];
  for (const model of directoryData.entries) {
    const identity = [model.name, model.base ?? "", model.gguf.slice(model.gguf.indexOf("/") + 1)].join(" ");
    const lower = identity.toLowerCase();
    const kind = lower.includes("inkling") ? "Inkling"
      : /lfm\d/.test(lower) || lower.includes("liquid") ? "Liquid"
      : lower.includes("qwen") ? "Qwen"
      : "";
    const searchText = [identity, model.params, model.author, model.gguf, "uncensored", kind].map(normalize).join(" ");
    // Terms that do not name the model must name a file, so one query can
    // name both (qwen q4km).
    const fileTerms = terms.filter((term) => !searchText.includes(term));
    const files = Object.entries(model.files)
      .filter(([key, size]) => size <= largest && fileTerms.every((term) => normalize(key).includes(term)))
      .sort((a, b) => a[1] - b[1]);
    if (files.length === 0) continue;

    const standard = files.find(([key]) => key === "Q4_K_M");
    const offer = standard ? offerFor(model, report) : null;
    const available = offer !== null && !offer.blocked;
    if (family === "supported" ? !available : family && kind !== family) continue;

    const file = sort === "size" ? files[0]
      : standard ?? files.find(([key]) => key.includes("Q4")) ?? files[files.length - 1];
    rows.push({ model, files, file, offer, available });
  }

  const score = (value) => (typeof value === "number" ? value : -1);
  const collator = new Intl.Collator();
  const orders = {
    name: (a, b) => collator.compare(a.model.name, b.model.name),
    size: (a, b) => a.file[1] - b.file[1],
    ugi: (a, b) => score(b.model.ugi) - score(a.model.ugi),
    natint: (a, b) => score(b.model.natint) - score(a.model.natint),
  };
  // Array sorts are stable, so equals keep the data order.
  if (Object.hasOwn(orders, sort)) rows.sort(orders[sort]);
  return rows;
}

// Wires the dialog once. `getReport` gives the picker's last inspect report;
// `choose` takes the id of the offer the user chose.
function setupLibrary(getReport, choose) {
  const perPage = 12;
  const dialog = $("#library");
  const form = $("#filters");
  const search = form.elements.query;
  const list = $("#results > div");
  const footer = $("#library > footer");
  let page = 0;

  // The list's negative right margin lets a classic scrollbar hang outside,
  // so rows line up with the filters whether or not one shows. The margin
  // resizes the list itself, so it changes in the next frame: a change within
  // the observer's own frame would be reported as a resize loop.
  new ResizeObserver(() => requestAnimationFrame(() => {
    list.style.setProperty("--scrollbar-gutter", `${list.offsetWidth - list.clientWidth}px`);
  })).observe(list);

  search.placeholder = t("directory.search");
  for (const size of [2, 4, 8, 16, 32]) {
    const option = document.createElement("option");
    option.value = String(size);
    option.textContent = `≤ ${size} GB`;
    $("#limit").append(option);
  }

  const fileLine = ([key, size]) => `${key} · ${transferSize(Math.round(size * 1e9))}`;

  function element(tag, text) {
    const made = document.createElement(tag);
    if (text !== undefined) made.textContent = text;
    return made;
  }

  function row({ model, files, file, offer, available }) {
    const title = element("span", offer ? `${offer.name} ${t("setup.variant")}` : model.name);
    title.append(element("small", fileLine(file)));
    const summary = element("summary");
    summary.append(title);
    const facts = [model.gguf, model.params];
    if (typeof model.ugi === "number") facts.push(`UGI ${model.ugi}`);
    if (typeof model.natint === "number") facts.push(`NatInt ${model.natint}`);
    const details = element("details");
    details.append(summary, element("p", facts.join(" · ")), element("p", files.map(fileLine).join("\n")));

    let action;
    if (available) {
      action = element("button", t(offer.installed ? "library.installed" : "directory.choose"));
      action.type = "button";
      action.setAttribute("aria-label", `${t("directory.choose")} ${offer.name}`);
      action.addEventListener("click", () => {
        dialog.close();
        choose(offer.id);
      });
    } else {
      action = element("small", offer?.blocked ? t(`setup.${offer.blocked}`) : t("directory.compare"));
    }
    const article = element("article");
    article.append(details, action);
    return article;
  }

  function render(index) {
    page = index;
    const rows = directoryResults(getReport(), search.value, $("#family").value, $("#limit").value, $("#sort").value);
    const start = page * perPage;
    const end = Math.min(rows.length, start + perPage);
    $("#matches").textContent = rows.length > 0 ? `${start + 1}–${end} / ${rows.length}` : t("directory.empty");
    footer.hidden = rows.length <= perPage;
    $("#page").textContent = `${page + 1} / ${Math.ceil(rows.length / perPage)}`;
    $("#previous").disabled = page === 0;
    $("#next").disabled = end >= rows.length;
    list.replaceChildren(...rows.slice(start, end).map(row));
    list.scrollTop = 0;
  }

  const opener = $("#all-models");
  opener.textContent = `${t("directory.title")} (${directoryData.entries.length})`;
  opener.addEventListener("click", () => {
    render(0);
    dialog.showModal();
    search.focus();
  });
  $("#close-library").addEventListener("click", () => dialog.close());
  // A search field eats the first Escape to clear itself; the dialog closes
  // on it all the same.
  dialog.addEventListener("keydown", (event) => {
    if (event.key !== "Escape") return;
    event.preventDefault();
    dialog.close();
  });

  form.addEventListener("input", () => render(0));
  form.addEventListener("submit", (event) => event.preventDefault());
  $("#reset").addEventListener("click", () => {
    form.reset();
    render(0);
    search.focus();
  });
  $("#previous").addEventListener("click", () => render(page - 1));
  $("#next").addEventListener("click", () => render(page + 1));
}
