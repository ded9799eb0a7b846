// The browser tabs that connected extensions offer, each with "Open": the extension brings the
// tab to the front and records it with the chosen summary mode and muting, and the core presses
// the extension's key in the browser. Below them, the browsers' profiles where no extension runs.
// The list follows the core's "browser-sources" events, so tabs come and go without a refresh.
import { invoke } from '../ipc.js';
import { h, fill, ErrorLine, attempt } from '../dom.js';
import { t } from '../i18n.js';

// What the page tells the user after "open_browser_source", by the gesture's answer.
export function gestureNotes() {
  return {
    sent: t('The browser was asked to record the tab.'),
    needs_permission: t('The browser was asked to record the tab, but Harkwell may not press keys '
      + 'in it here (an X11 session is needed). Start the recording from the extension.'),
    not_focused: t('The browser did not come to the front. Bring it to the front and start the '
      + 'recording from the extension.'),
  };
}

export function gestureNote(answer) {
  const notes = gestureNotes();
  return Object.prototype.hasOwnProperty.call(notes, answer) ? notes[answer] : notes.sent;
}

// The profiles of a browser group without a running extension, as one line, or null.
export function profilesLine(group) {
  const names = (Array.isArray(group?.profiles) ? group.profiles : [])
    .filter((p) => !p.extension)
    .map((p) => p.name || p.dir);
  if (names.length === 0) return null;
  return t('{browser}: the extension is not running in {profiles}',
    { browser: group.bundle_id, profiles: names.join(', ') });
}

// Whether a recording of the tab with this source id runs, by the newest list.
export function tabRecording(tabs, sourceId) {
  const tab = (Array.isArray(tabs) ? tabs : []).find((t) => t?.source_id === sourceId);
  return Boolean(tab?.recording);
}

const views = new WeakMap(); // list element -> its view

// The view that fills `list` (a <ul>), made on the first call for that element. Options: error
// (an ErrorLine for the list), mode() and mute() (the chosen recording options), note(text) (a
// line of this view's own, for the gesture's outcome).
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
  let tabs = [];
  // A failed Open stays beside its tab across redraws, until the tab goes or is opened again.
  const rowErrors = new Map(); // source id -> ErrorLine
  // The tab whose gesture note is shown: it goes once a recording of that tab runs.
  let gestureFor = null;

  function setGesture(sourceId, text) {
    gestureFor = text ? sourceId : null;
    note(text);
  }

  async function open(tab) {
    setGesture(null, '');
    const rowError = new ErrorLine();
    rowErrors.set(tab.source_id, rowError);
    render();
    const answer = await attempt(rowError, () => invoke('open_browser_source', {
      sourceId: tab.source_id, mode: mode(), mutePlayback: mute(),
    }));
    if (rowError.el.hidden) rowErrors.delete(tab.source_id);
    if (typeof answer === 'string' && !tabRecording(tabs, tab.source_id)) {
      setGesture(tab.source_id, gestureNote(answer));
    }
  }

  function tabRow(tab) {
    const title = tab.title || tab.site || '';
    const row = h('li', { class: 'browser-tab' },
      h('span', { class: 'name', title }, title),
      tab.site ? h('span', { class: 'sub' }, tab.site) : null,
      h('span', { class: 'sub' }, tab.app || ''),
      tab.audible ? h('span', { class: 'badge ok' }, t('playing')) : null,
      tab.recording ? h('span', { class: 'badge rec' }, t('recording')) : null,
      h('button', {
        class: 'open-tab', disabled: Boolean(tab.recording), onclick: () => open(tab),
      }, t('Open')));
    const rowError = rowErrors.get(tab.source_id);
    if (rowError) row.append(rowError.el);
    return row;
  }

  function render() {
    fill(list, tabs.length === 0 ? h('li', { class: 'empty' }, t('No browser tabs offered.'))
      : tabs.map(tabRow), profilesNote);
  }

  // The newest list of tabs, from a read or from the core's event.
  function update(next) {
    if (!Array.isArray(next)) return;
    tabs = next;
    const present = new Set(tabs.map((t) => t?.source_id));
    for (const id of [...rowErrors.keys()]) if (!present.has(id)) rowErrors.delete(id);
    if (gestureFor !== null && (tabRecording(tabs, gestureFor) || !present.has(gestureFor))) {
      setGesture(null, '');
    }
    render();
  }

  async function loadProfiles() {
    const groups = await invoke('list_browser_profiles').catch(() => []);
    const lines = (Array.isArray(groups) ? groups : []).map(profilesLine).filter(Boolean);
    profilesNote.textContent = lines.join(' · ');
    profilesNote.hidden = lines.length === 0;
  }

  async function load() {
    const next = await attempt(error, () => invoke('list_browser_sources'));
    update(next);
    await loadProfiles();
  }

  // A change of the browsers' tabs: the profiles where an extension runs may have changed too.
  function onChange(next) {
    update(next);
    loadProfiles();
  }

  return { load, update: onChange };
}
