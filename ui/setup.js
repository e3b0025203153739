// The welcome screen's setup region: the computer check, the picker with its
// topics and models, and the download view. Uses the globals of desktop.js
// ($, t, action, core, call, channel, current, openWorkspace).

function setupPicker(openChat) {
  const topics = ["general", "writing", "roleplay", "politics", "code", "security"];
  let topic = "general";
  let report = null;
  let selected = null;
  let pulling = false;

  // Error names of the two commands; the last row takes every other value.
  const inspectErrors = { storage: "setup.storage", runtime: "setup.runtime", other: "setup.unknown" };
  const pullErrors = {
    memory: "setup.memory",
    space: "setup.space",
    storage: "setup.storage",
    unknown: "setup.unknown",
    busy: "setup.busy",
    changed: "setup.changed",
    runtime: "setup.runtime",
    fingerprint: "desktop.fingerprint",
    cancelled: null,
    other: "setup.interrupted",
  };
  const errorText = (table, reason) => {
    const key = Object.hasOwn(table, reason) && reason !== "other" ? table[reason] : table.other;
    return key ? t(key) : "";
  };

  const memory = (mebibytes) => `${(mebibytes / 1024).toFixed(1)} GiB`;
  const format = (key, value) => t(`setup.${key}`).replace(/\{[^}]*\}/, () => value);
  const make = (tag, text) => {
    const element = document.createElement(tag);
    if (text !== undefined) element.textContent = text;
    return element;
  };

  for (const name of topics) {
    const button = action(`setup.${name}`, () => {
      topic = name;
      render();
    });
    button.removeAttribute("class");
    button.value = name;
    $("#topics").append(button);
  }

  setupLibrary(() => report, (id) => {
    render(id);
    $("#accept").focus();
  });

  function showRegion() {
    $("#workspace").hidden = true;
    $("#welcome").hidden = false;
    $("#setup").hidden = false;
    $(".intro").hidden = true;
    $(".chapters").hidden = true;
    $(".cover").scrollTop = 0;
  }

  async function inspect(first, preferred, error) {
    showRegion();
    for (const id of ["#picker", "#refresh", "#transfer", "#return"]) $(id).hidden = true;
    $("#failure").textContent = "";
    $("#reason").textContent = "";
    const meter = $("#component-meter");
    meter.hidden = true;
    $("#checking h2").textContent = t("setup.checking");
    $("#component-name").textContent = "";
    $("#checking").hidden = false;

    const progress = channel(({ file, done, total }) => {
      meter.hidden = false;
      meter.setAttribute("aria-valuemax", total);
      meter.setAttribute("aria-valuenow", done);
      meter.firstElementChild.style.width = `${(done / total) * 100}%`;
      $("#checking h2").textContent = t(done === total ? "setup.checking" : "setup.components");
      $("#component-name").textContent = `${done} / ${total} · ${file}`;
    });
    try {
      report = await call("inspect", { progress });
    } catch (reason) {
      // The check's mark must not stay over its failure text.
      $("#checking").hidden = true;
      $("#failure").textContent = errorText(inspectErrors, reason);
      $("#refresh").hidden = false;
      $("#return").hidden = !current;
      return;
    }
    showVerified(report.components);
    $("#checking").hidden = true;
    $("#picker").hidden = false;

    const previous = first ? previousChoice(report.models) : null;
    if (previous) {
      $("#setup").hidden = true;
      openChat(previous, true);
      return;
    }
    $("#hardware").textContent = [
      report.device || t("setup.processor"),
      report.budget === null ? t("setup.unknown") : format("budget", memory(report.budget)),
      format("free", transferSize(report.free)),
    ].join(" · ");
    render(preferred ?? report.models.find((offer) => offer.partial > 0)?.id, error);
  }

  function showVerified(components) {
    const verified = $("#verified");
    verified.hidden = components.length === 0;
    const count = components.length;
    verified.querySelector("summary").textContent = `${t("setup.checked")} · ${count}/${count}`;
    verified.querySelector("p").textContent = components.map((file) => `✓ ${file}`).join("\n");
  }

  function render(preferred, error) {
    const pick = recommend(report.models, topic);
    selected = report.models.find((offer) => offer.id === preferred && !offer.blocked) ?? pick;
    for (const button of $("#topics").children) {
      button.setAttribute("aria-pressed", String(button.value === topic));
    }
    $("#choices").replaceChildren(...report.models.map((offer) => choice(offer, pick)));
    describe(pick, error);
  }

  function choice(offer, pick) {
    const row = make("label");
    row.className = "choice";
    const radio = make("input");
    radio.type = "radio";
    radio.name = "ai";
    radio.value = offer.id;
    radio.disabled = Boolean(offer.blocked);
    radio.checked = offer === selected;
    radio.addEventListener("change", () => {
      selected = offer;
      describe(pick);
    });
    const badge = make("span", offer.blocked ? t(`setup.${offer.blocked}`) : offer === pick ? t("setup.pick") : "");
    badge.className = "meta";
    let size = transferSize(offer.bytes);
    if (offer.installed) size = t("library.installed");
    else if (offer.partial > 0) size = `${transferSize(offer.partial)} / ${size}`;
    row.append(
      radio,
      make("strong", `${offer.name} ${t("setup.variant")}`),
      badge,
      make("small", format("memory_need", memory(offer.need))),
      make("small", size));
    return row;
  }

  function describe(pick, error) {
    $("#refresh").hidden = Boolean(selected) && !error;
    $("#return").hidden = !current;
    $("#failure").textContent = error || (selected ? "" : t("setup.nofit"));
    let reason = "";
    if (selected && selected !== pick) reason = t("setup.manual");
    else if (selected && report.models.some((offer) => offer.blocked)) reason = t("setup.fallback");
    else if (selected) reason = t(`setup.why_${topic}`);
    $("#reason").textContent = reason;
    const accept = $("#accept");
    accept.disabled = !selected;
    if (!selected) return;

    $("#source").hidden = false;
    const [label, size] = accept.children;
    if (selected.installed) label.textContent = t("desktop.start");
    else if (selected.partial > 0) label.textContent = t("setup.resume");
    else label.textContent = t("consent.accept");
    size.textContent = selected.installed ? "" : transferSize(selected.bytes - selected.partial);
    $("#source summary span").textContent = t(selected.installed ? "setup.local" : "setup.source");
    $("#source p").textContent = [
      selected.url,
      `LFM Open License 1.0 · ${selected.bytes.toLocaleString()} B`,
      `SHA-256 ${selected.sha256}`,
    ].join("\n");
  }

  async function download() {
    if (!selected || pulling) return;
    const offer = selected;
    if (!offer.installed) {
      pulling = true;
      for (const id of ["#picker", "#return", "#refresh"]) $(id).hidden = true;
      $("#failure").textContent = "";
      $("#download-mark h2").textContent = `${offer.name} ${t("setup.variant")}`;
      $("#transfer").hidden = false;
      $(".cover").scrollTop = 0;
      $("#cancel").disabled = false;
      update(offer, { done: offer.partial, speed: null });
      $("#pause").disabled = true;

      // After Cancel the view says "Cancelling download" until the answer.
      const progress = channel((record) => {
        if (pulling && !$("#cancel").disabled) update(offer, record);
      });
      try {
        await call("pull", { id: offer.id, offset: offer.partial, progress });
      } catch (reason) {
        pulling = false;
        inspect(false, offer.id, errorText(pullErrors, reason));
        return;
      }
    }
    pulling = false;
    $("#transfer").hidden = true;
    $("#setup").hidden = true;
    openChat(offer, false, topic);
  }

  function update(offer, { phase, done, speed }) {
    const paused = phase === "paused";
    const verifying = phase === "verifying";
    $("#download-mark").classList.toggle("working", !paused);
    const label = t(paused ? "setup.paused" : verifying ? "download.verifying" : "download.title");
    const phaseText = $("#phase");
    if (phaseText.textContent !== label) phaseText.textContent = label;
    phaseText.classList.toggle("sr-only", !paused && !verifying);

    const percent = (done / offer.bytes) * 100;
    const meter = $("#meter");
    meter.setAttribute("aria-valuenow", Math.floor(percent));
    meter.firstElementChild.style.width = `${percent}%`;
    $("#percent").textContent = percent > 0 && percent < 1 ? "<1%" : `${Math.floor(percent)}%`;
    $("#amount").textContent = `${transferSize(done)} / ${transferSize(offer.bytes)}`;
    $("#speed").textContent = speed != null && !paused && !verifying ? `${transferSize(speed)}/s` : "";

    const pause = $("#pause");
    pause.disabled = false;
    pause.hidden = verifying;
    pause.value = paused ? "resume" : "pause";
    pause.textContent = t(paused ? "download.resume" : "download.pause");
  }

  $("#accept").addEventListener("click", download);
  $("#pause").addEventListener("click", () => {
    call("transfer", { action: $("#pause").value }).catch(() => {});
  });
  $("#cancel").addEventListener("click", () => {
    $("#cancel").disabled = true;
    $("#pause").disabled = true;
    $("#download-mark").classList.add("working");
    const phase = $("#phase");
    phase.classList.remove("sr-only");
    phase.textContent = t("setup.cancelling");
    $("#speed").textContent = "";
    call("transfer", { action: "cancel" }).catch(() => {});
  });
  $("#refresh").addEventListener("click", () => inspect(false, selected?.id));
  $("#return").addEventListener("click", () => {
    $("#setup").hidden = true;
    openWorkspace();
  });

  return inspect;
}
