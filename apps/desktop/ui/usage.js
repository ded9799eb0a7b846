// What the window tells the analytics of its own use: which view a person moves to. The desktop
// sends the events of its commands (a recording started, settings saved) itself, so the page
// names only what the desktop cannot see. Nothing leaves the machine while diagnostics are off:
// the desktop drops the event then. A failure to send is nobody's concern.
import { invoke } from './ipc.js';

let shown = null;

// The view now in front; repeated showings of the same view are one.
export function viewShown(view) {
  if (view === shown) return;
  shown = view;
  invoke('track_event', { event: 'view_shown', properties: { view } }).catch(() => {});
}
