// The browser tabs that connected extensions offer, each with "Open": the extension brings the
// tab to the front and records it with the chosen summary mode and muting, and the core presses
// the extension's key in the browser. Below them, the browsers' profiles where no extension runs.
import { invoke } from '../ipc.js';
import { h, fill, ErrorLine, attempt } from '../dom.js';

// What the page tells the user after "open_browser_source", by the gesture's answer.
export const GESTURE_NOTES = {
  sent: 'The browser was asked to record the tab.',
  needs_permission: 'The browser was asked to record the tab, but Harkwell may not press keys '
    + 'in it here (an X11 session is needed). Start the recording from the extension.',
  not_focused: 'The browser did not come to the front. Bring it to the front and start the '
    + 'recording from the extension.',
};

export function gestureNote(answer) {
  return GESTURE_NOTES[answer] ?? GESTURE_NOTES.sent;
}

// The profiles of a browser group without a running extension, as one line, or null.
export function profilesLine(group) {
  const names = (Array.isArray(group?.profiles) ? group.profiles : [])
    .filter((p) => !p.extension)
    .map((p) => p.name || p.dir);
  if (names.length === 0) return null;
  return `${group.bundle_id}: the extension is not running in ${names.join(', ')}`;
}

const views = new WeakMap(); // list element -> its view

// The view that fills `list` (a <ul>), made on the first call for that element. Options: error
// (an ErrorLine for the list), mode() and mute() (the chosen recording options), note(text).
export function browserSourcesIn(list, options) {
  let view = views.get(list);
  if (!view) {
    view = createBrowserSources(list, options);
    views.set(list, view);
  }
  return view;
}

function createBrowserSources(list, { error, mode, mute, note }) {
  const profilesNote = h('li', { class: 'sub profiles', hidden: true });

  async function open(tab, row) {
    note('');
    const rowError = new ErrorLine();
    row.querySelector('p.error')?.remove();
    row.append(rowError.el);
    const answer = await attempt(rowError, () => invoke('open_browser_source', {
      sourceId: tab.source_id, mode: mode(), mutePlayback: mute(),
    }));
    if (typeof answer === 'string') note(gestureNote(answer));
  }

  function tabRow(tab) {
    const row = h('li', { class: 'browser-tab' },
      h('span', { class: 'name' }, tab.title || tab.site || ''),
      tab.site ? h('span', { class: 'sub' }, tab.site) : null,
      h('span', { class: 'sub' }, tab.app || ''),
      tab.audible ? h('span', { class: 'badge ok' }, 'playing') : null,
      tab.recording ? h('span', { class: 'badge rec' }, 'recording') : null);
    row.append(h('button', {
      class: 'open-tab', disabled: Boolean(tab.recording), onclick: () => open(tab, row),
    }, 'Open'));
    return row;
  }

  async function loadProfiles() {
    const groups = await invoke('list_browser_profiles').catch(() => []);
    const lines = (Array.isArray(groups) ? groups : []).map(profilesLine).filter(Boolean);
    profilesNote.textContent = lines.join(' · ');
    profilesNote.hidden = lines.length === 0;
  }

  async function load() {
    const tabs = await attempt(error, () => invoke('list_browser_sources'));
    if (!Array.isArray(tabs)) return;
    fill(list, tabs.length === 0 ? h('li', { class: 'empty' }, 'No browser tabs offered.')
      : tabs.map(tabRow), profilesNote);
    await loadProfiles();
  }

  return { load };
}
