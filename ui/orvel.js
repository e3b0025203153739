// Timeline follow and the composer gate for the chat workspace.

// The send button stays disabled while no model can answer, and for any
// reason the workspace gives ("busy", "empty").
function isComposerSubmissionBlocked({ noProviderAvailable, sendDisabledReason }) {
  return noProviderAvailable === true || sendDisabledReason !== null;
}

// One shared value, so every return to following is the same object.
const FOLLOWING = Object.freeze({ mode: "following" });

// The follow state machine. Leaving the end never releases on its own: a
// streamed chunk briefly grows the content below the view, and only an upward
// move by the user lets go. A released view re-arms only once it has been
// seen away from the end and has come back to it.
function transitionTimelineFollow(state, event) {
  switch (event?.type) {
    case "followEnd":
      return FOLLOWING;
    case "navigated":
      return state.mode === "following" ? { mode: "released", atEnd: true } : state;
    case "reachedEnd":
      return state.mode === "released" && state.atEnd === false ? FOLLOWING : state;
    case "leftEnd":
      return state.mode === "released" && state.atEnd === true ? { mode: "released", atEnd: false } : state;
    default:
      return state;
  }
}

// Drives the state machine from the timeline's scroll and wheel events and
// shows `jump` only while the user is away from the end.
function attachTimelineViewport(view, jump) {
  // Closer than this to the end counts as at the end: fractional offsets under
  // zoom never quite reach the last pixel.
  const slack = 2;
  let state = FOLLOWING;
  let lastTop = 0;

  function update(type) {
    state = transitionTimelineFollow(state, { type });
    jump.hidden = state.mode === "following" || state.atEnd;
  }

  function follow() {
    if (state.mode !== "following") return;
    view.scrollTop = view.scrollHeight;
    // The scroll event this raises must not read as an upward move.
    lastTop = view.scrollTop;
  }

  // The jump button's press, and what the workspace does on a new turn or
  // another conversation.
  function reset() {
    update("followEnd");
    follow();
  }

  view.addEventListener("scroll", () => {
    if (view.scrollTop < lastTop) update("navigated");
    lastTop = view.scrollTop;
    update(view.scrollHeight - view.clientHeight - lastTop <= slack ? "reachedEnd" : "leftEnd");
  });
  view.addEventListener("wheel", (event) => {
    if (event.deltaY < 0 && view.scrollTop > 0) update("navigated");
  }, { passive: true });
  jump.addEventListener("click", reset);

  return { follow, reset };
}
