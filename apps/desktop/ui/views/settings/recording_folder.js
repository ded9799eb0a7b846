// The recording folder part of the "Recording" panel: where new recordings keep their audio, the
// room left there, and the folder chosen in the system's dialog, set back to the default or opened
// in the file manager. The folder and its checks are the core's; a refusal is said under the
// buttons, and the panel then shows the folder still in force.
import { invoke } from '../../ipc.js';
import { h, ErrorLine, attempt } from '../../dom.js';
import { NoteLine } from './common.js';
import { t } from '../../i18n.js';

// A recording does not start with less free space than this on its folder's volume (256 MiB).
export const RESERVE_BYTES = 268435456;

// Each unit's size, its decimals and its words, read when asked.
const UNITS = [
  [1e6, 0, (n) => t('{n} MB', { n })], [1e9, 1, (n) => t('{n} GB', { n })],
  [1e12, 1, (n) => t('{n} TB', { n })],
];

// An amount of bytes as a user reads it: "850 MB", "12.3 GB", "1.2 TB"; a unit is left for the
// next as soon as the number would read 1000 or more, so no "1000 MB" is shown.
export function bytesText(bytes) {
  const n = Math.max(0, Number(bytes) || 0);
  for (let i = 0; i < UNITS.length; i += 1) {
    const [size, decimals, words] = UNITS[i];
    const shown = (n / size).toFixed(decimals);
    if (Number(shown) < 1000 || i === UNITS.length - 1) return words(shown);
  }
  return '';
}

// The line under the folder: which folder it is and its room, or why it cannot be used.
export function folderLine(state) {
  if (!state || typeof state !== 'object') return { text: '', problem: false };
  // Whole sentences for each kind of folder, so that each language orders its own words.
  const chosen = !state.is_default;
  if (!state.available) {
    return {
      text: chosen
        ? t('A folder you chose. It cannot be found: recordings cannot start until it is back '
          + '(a disk plugged in again) or another folder is chosen.')
        : t('The default folder. It cannot be found: recordings cannot start until it is back '
          + '(a disk plugged in again) or another folder is chosen.'),
      problem: true,
    };
  }
  const free = state.free_bytes;
  if (typeof free !== 'number') {
    return {
      text: chosen ? t('A folder you chose. Its free space is unknown.')
        : t('The default folder. Its free space is unknown.'),
      problem: false,
    };
  }
  const room = bytesText(free);
  if (free < RESERVE_BYTES) {
    return {
      text: chosen
        ? t('A folder you chose, {free} free: too little to start a recording. '
          + 'Make room on its disk or choose another folder.', { free: room })
        : t('The default folder, {free} free: too little to start a recording. '
          + 'Make room on its disk or choose another folder.', { free: room }),
      problem: true,
    };
  }
  return {
    text: chosen ? t('A folder you chose, {free} free.', { free: room })
      : t('The default folder, {free} free.', { free: room }),
    problem: false,
  };
}

export function recordingFolderPart() {
  const folder = h('p', { class: 'path', 'data-folder': 'path' });
  const line = h('p', { class: 'sub', 'data-folder': 'state' });
  const error = new ErrorLine();
  const note = new NoteLine();
  const choose = h('button', { type: 'button', onclick: () => act(chooseFolder) }, t('Choose…'));
  const reset = h('button', { type: 'button', onclick: () => act(resetFolder) }, t('Use the default folder'));
  const open = h('button', { type: 'button', onclick: () => act(openFolder) }, t('Open'));
  let state = null;
  let acting = false;

  // Buttons wait while a folder command runs; "Use the default folder" also while it is in force.
  function enable() {
    choose.disabled = acting;
    open.disabled = acting;
    reset.disabled = acting || Boolean(state?.is_default);
  }

  function show(next) {
    if (!next || typeof next !== 'object') return;
    state = next;
    folder.textContent = String(state.folder ?? '');
    const { text, problem } = folderLine(state);
    line.textContent = text;
    line.className = problem ? 'warning' : 'sub';
    enable();
  }

  // One folder command at a time: a second dialog behind the first would only confuse.
  async function act(action) {
    if (acting) return;
    acting = true;
    enable();
    note.clear();
    try {
      await action();
    } finally {
      acting = false;
      enable();
    }
  }

  async function chooseFolder() {
    const chosen = await attempt(error, () => invoke('choose_recording_folder'));
    // null: the dialog was cancelled and nothing changed.
    if (chosen === undefined || chosen === null) {
      if (chosen === undefined) await reread();
      return;
    }
    show(chosen);
    note.say(t('Recordings started from now on are kept in this folder.'));
  }

  async function resetFolder() {
    const back = await attempt(error, () => invoke('reset_recording_folder'));
    if (back === undefined) {
      await reread();
      return;
    }
    show(back);
    note.say(t('Recordings started from now on are kept in the default folder.'));
  }

  async function openFolder() {
    const seen = await attempt(error, () => invoke('open_recording_folder'));
    if (seen === undefined) await reread();
    else show(seen);
  }

  // After a refusal the folder in force is read again (it may have gone meanwhile); the refusal
  // stays said, and a failure of this read is not put over it.
  async function reread() {
    try {
      show(await invoke('recording_storage'));
    } catch {
      // The refusal above is what the user needs to read.
    }
  }

  async function load() {
    note.clear();
    show(await attempt(error, () => invoke('recording_storage')));
  }

  const el = h('div', { class: 'part', 'data-part': 'recording-folder' },
    h('h3', {}, t('Recording folder')),
    h('p', { class: 'sub' },
      t('Where new recordings keep their audio. Recordings made before a change stay where they are.')),
    folder, line,
    h('div', { class: 'actions' }, choose, reset, open),
    error.el, note.el);
  return { el, load };
}
