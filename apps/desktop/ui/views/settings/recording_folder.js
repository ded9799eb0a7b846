// The recording folder part of the "Recording" panel: where new recordings keep their audio, the
// room left there, and the folder chosen in the system's dialog, set back to the default or opened
// in the file manager. The folder and its checks are the core's; a refusal is said under the
// buttons, and the panel then shows the folder still in force.
import { invoke } from '../../ipc.js';
import { h, ErrorLine, attempt } from '../../dom.js';
import { NoteLine } from './common.js';

// A recording does not start with less free space than this on its folder's volume (256 MiB).
export const RESERVE_BYTES = 268435456;

const UNITS = [['MB', 1e6, 0], ['GB', 1e9, 1], ['TB', 1e12, 1]];

// An amount of bytes as a user reads it: "850 MB", "12.3 GB", "1.2 TB"; a unit is left for the
// next as soon as the number would read 1000 or more, so no "1000 MB" is shown.
export function bytesText(bytes) {
  const n = Math.max(0, Number(bytes) || 0);
  for (let i = 0; i < UNITS.length; i += 1) {
    const [unit, size, decimals] = UNITS[i];
    const shown = (n / size).toFixed(decimals);
    if (Number(shown) < 1000 || i === UNITS.length - 1) return `${shown} ${unit}`;
  }
  return '';
}

// The line under the folder: which folder it is and its room, or why it cannot be used.
export function folderLine(state) {
  if (!state || typeof state !== 'object') return { text: '', problem: false };
  const which = state.is_default ? 'The default folder' : 'A folder you chose';
  if (!state.available) {
    return {
      text: `${which}. It cannot be found: recordings cannot start until it is back `
        + '(a disk plugged in again) or another folder is chosen.',
      problem: true,
    };
  }
  const free = state.free_bytes;
  if (typeof free !== 'number') return { text: `${which}. Its free space is unknown.`, problem: false };
  if (free < RESERVE_BYTES) {
    return {
      text: `${which}, ${bytesText(free)} free: too little to start a recording. `
        + 'Make room on its disk or choose another folder.',
      problem: true,
    };
  }
  return { text: `${which}, ${bytesText(free)} free.`, problem: false };
}

export function recordingFolderPart() {
  const folder = h('p', { class: 'path', 'data-folder': 'path' });
  const line = h('p', { class: 'sub', 'data-folder': 'state' });
  const error = new ErrorLine();
  const note = new NoteLine();
  const choose = h('button', { type: 'button', onclick: () => act(chooseFolder) }, 'Choose…');
  const reset = h('button', { type: 'button', onclick: () => act(resetFolder) }, 'Use the default folder');
  const open = h('button', { type: 'button', onclick: () => act(openFolder) }, 'Open');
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
    note.say('Recordings started from now on are kept in this folder.');
  }

  async function resetFolder() {
    const back = await attempt(error, () => invoke('reset_recording_folder'));
    if (back === undefined) {
      await reread();
      return;
    }
    show(back);
    note.say('Recordings started from now on are kept in the default folder.');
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
    h('h3', {}, 'Recording folder'),
    h('p', { class: 'sub' },
      'Where new recordings keep their audio. Recordings made before a change stay where they are.'),
    folder, line,
    h('div', { class: 'actions' }, choose, reset, open),
    error.el, note.el);
  return { el, load };
}
