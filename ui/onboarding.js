// Web-storage markers, the recommendation and the page-wide size format.
// Storage may be switched off or full: every read falls back to "no value" and
// every write is dropped, so the page never fails on it.

const onboardingKey = "ossilan.first-chat.v1";

function finishedOnboarding() {
  try {
    return localStorage.getItem(onboardingKey) === "done";
  } catch {
    return false;
  }
}

function finishOnboarding() {
  try {
    localStorage.setItem(onboardingKey, "done");
  } catch {
    // A reply that arrived must not turn into an error over a marker.
  }
}

// The small model for everyday chat, the larger one for every other topic;
// when that one cannot run here, the first that can; none when none can.
function recommend(models, topic) {
  const runnable = models.filter((offer) => !offer.blocked);
  const wanted = topic === "general" ? "compact" : "extended";
  return runnable.find((offer) => offer.id === wanted) ?? runnable[0] ?? null;
}

// The installed model to start with: the one last prepared, else the first
// installed one that can run here.
function previousChoice(models) {
  const usable = models.filter((offer) => offer.installed && !offer.blocked);
  let stored = null;
  try {
    stored = localStorage.getItem("ossilan.ai.v1");
  } catch {
    // No stored value: the first installed model is offered.
  }
  return usable.find((offer) => offer.id === stored) ?? usable[0] ?? null;
}

function rememberChoice(id) {
  try {
    localStorage.setItem("ossilan.ai.v1", id);
  } catch {
    // The next launch then offers the first installed model.
  }
}

// Decimal units, as disk and download sizes are sold; halves round upwards.
function transferSize(bytes) {
  if (bytes >= 1e9) return `${(Math.round(bytes / 1e7) / 100).toFixed(2)} GB`;
  if (bytes >= 1e6) {
    const megabytes = Math.round(bytes / 1e5) / 10;
    return `${megabytes.toLocaleString("en-US", { maximumFractionDigits: 1 })} MB`;
  }
  if (bytes >= 1e3) return `${Math.round(bytes / 1e3)} KB`;
  return `${Math.ceil(bytes)} B`;
}
