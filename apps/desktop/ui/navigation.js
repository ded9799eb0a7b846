// Moving the page to a view (and, in Settings, to one panel) from a part that does not own the
// navigation: a line that says "set the key in Settings" offers to go there. main.js moves.
let move = null;

export function setNavigator(fn) {
  move = fn;
}

// Shows `view` ("record", "recordings" or "settings") and, when given, its `panel`.
export function goTo(view, panel) {
  if (move) move(view, panel);
}
