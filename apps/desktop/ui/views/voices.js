// The voice library: the enrolled voices with play, rename, merge and delete, and enrolment from
// an audio file, from a sample recorded here, or from a speaker of a recording. A recorded sample
// is polled for its progress five times a second and can be cancelled.
import { invoke, listen } from '../ipc.js';
import { h, fill, ErrorLine, confirmButton, recordingName } from '../dom.js';
import { t } from '../i18n.js';
import { nameField } from '../name_limit.js';

const CAPTURE_SECONDS = 5;
const POLL_MS = 200;

export function createVoicesPanel(parent) {
  const errors = new ErrorLine();
  const list = h('ul', { class: 'voices' });
  const newVoice = nameField({ placeholder: t('Name of a new voice'), 'aria-label': t('Name of a new voice') });
  const nameInput = newVoice.input;
  const micSelect = h('select', { 'aria-label': t('Microphone'), onchange: () => showChoice(micSelect) });
  const progress = h('span', { class: 'capture-progress' });
  const cancelButton = h('button', { hidden: true, onclick: () => cancelCapture() }, t('Cancel'));
  const recordButton = h('button', { onclick: () => recordSample() }, t('Record a sample'));
  const speakerRecording = h('select', {
    'aria-label': t('Recording'),
    onchange: () => { showChoice(speakerRecording); loadSpeakers(); },
  });
  const speakerIdx = h('select', { 'aria-label': t('Speaker'), onchange: () => showChoice(speakerIdx) });
  let voices = [];
  let player = null;

  const panel = h('section', { class: 'voices-panel' },
    h('h2', {}, t('Voices')),
    errors.el,
    list,
    h('div', { class: 'enrol' },
      h('div', { class: 'enrol-name' }, nameInput, newVoice.note),
      h('div', { class: 'enrol-way' },
        h('button', { onclick: () => enrolFile() }, t('Enrol from file…'))),
      h('div', { class: 'enrol-way' }, micSelect, recordButton, cancelButton, progress),
      h('div', { class: 'enrol-way' }, speakerRecording, speakerIdx,
        h('button', { onclick: () => enrolSpeaker() }, t('Enrol speaker')))));
  parent.appendChild(panel);

  // A choice too long for its field is cut at the field's width: the whole of it shows on hover.
  function showChoice(select) {
    select.title = select.selectedOptions[0]?.textContent ?? '';
  }

  // Runs a command, showing its failure; the answer, or undefined after a failure.
  async function run(name, args = {}) {
    try {
      errors.clear();
      return await invoke(name, args);
    } catch (e) {
      errors.show(e);
      return undefined;
    }
  }

  function newName() {
    const name = nameInput.value.trim();
    return name === '' ? null : name;
  }

  async function reload() {
    const answer = await run('voices');
    if (answer === undefined) return;
    voices = answer;
    fill(list, voices.map(row));
    const mics = await run('list_microphones');
    if (Array.isArray(mics)) {
      fill(micSelect, mics.map((m) => h('option', { value: m.id, selected: m.is_default }, m.name)));
      showChoice(micSelect);
    }
    await loadRecordings();
  }

  // The recordings whose speakers can be enrolled, keeping the one chosen.
  async function loadRecordings() {
    const rows = await run('list_sessions');
    if (!Array.isArray(rows)) return;
    const chosen = speakerRecording.value;
    fill(speakerRecording, h('option', { value: '' }, t('Recording…')),
      rows.map((r) => h('option', { value: r.id, selected: r.id === chosen }, recordingName(r))));
    showChoice(speakerRecording);
    await loadSpeakers();
  }

  async function loadSpeakers() {
    const id = speakerRecording.value;
    const speakers = id ? await run('session_speakers', { id }) : [];
    fill(speakerIdx, (Array.isArray(speakers) ? speakers : []).map((s) =>
      h('option', { value: String(s.idx) }, s.name ?? t('Speaker {idx}', { idx: s.idx }))));
    showChoice(speakerIdx);
  }

  // One voice: its name to edit with its counts, and what can be done with it. The row wraps
  // onto more lines where the panel is narrow rather than widening the page.
  function row(voice) {
    const field = nameField({ value: voice.name, 'aria-label': t('Voice name') });
    const name = field.input;
    field.sync();
    const into = h('select', { 'aria-label': t('Merge into'), onchange: () => showChoice(into) },
      h('option', { value: '' }, t('Merge into…')),
      voices.filter((v) => v.id !== voice.id).map((v) => h('option', { value: v.id }, v.name)));
    return h('li', { 'data-id': voice.id },
      h('div', { class: 'voice-name' }, name, field.note),
      h('span', { class: 'counts' },
        t('{samples} samples · {recordings} recordings', { samples: voice.samples, recordings: voice.recordings })),
      h('div', { class: 'voice-actions' },
        h('button', { onclick: () => play(voice.id) }, t('Play')),
        h('button', {
          onclick: async () => {
            if (await run('rename_voice', { id: voice.id, name: name.value }) !== undefined) reload();
          },
        }, t('Rename')),
        into,
        h('button', {
          onclick: async () => {
            if (into.value === '') return;
            if (await run('merge_voices', { keep: into.value, absorbed: voice.id }) !== undefined) reload();
          },
        }, t('Merge')),
        confirmButton(t('Delete'), t('Delete?'), async () => {
          if (await run('delete_voice', { id: voice.id }) !== undefined) reload();
        })));
  }

  async function play(id) {
    const wav = await run('voice_sample_audio', { id });
    if (wav === undefined) return;
    if (player) URL.revokeObjectURL(player.src);
    player = new Audio(URL.createObjectURL(new Blob([wav], { type: 'audio/wav' })));
    player.play().catch(() => {});
  }

  async function enrolFile() {
    const profile = await run('enroll_voice_file', { name: newName(), replace: false });
    if (profile) reload();
  }

  async function enrolSpeaker() {
    if (!speakerRecording.value || speakerIdx.value === '') {
      errors.show(new Error(t('Choose a recording and one of its speakers')));
      return;
    }
    const profile = await run('enroll_voice_speaker', {
      id: speakerRecording.value, idx: Number(speakerIdx.value), name: newName(), replace: false,
    });
    if (profile) reload();
  }

  async function recordSample() {
    recordButton.disabled = true;
    cancelButton.hidden = false;
    const timer = setInterval(showProgress, POLL_MS);
    try {
      const wav = await run('capture_voice_sample', { deviceId: micSelect.value, seconds: CAPTURE_SECONDS });
      if (wav === undefined) return;
      const profile = await run('enroll_voice_wav', {
        bytes: Array.from(new Uint8Array(wav)), name: newName(), replace: false,
      });
      if (profile) reload();
    } finally {
      clearInterval(timer);
      recordButton.disabled = false;
      cancelButton.hidden = true;
      progress.textContent = '';
    }
  }

  async function showProgress() {
    let status = null;
    try {
      status = await invoke('voice_capture_status');
    } catch {
      status = null;
    }
    progress.textContent = status
      ? t('{elapsed} of {total} s, speech {speech} s', {
        elapsed: (status.elapsed_ms / 1000).toFixed(1), total: CAPTURE_SECONDS,
        speech: (status.voiced_ms / 1000).toFixed(1),
      })
      : '';
  }

  async function cancelCapture() {
    await run('cancel_voice_capture');
  }

  // A voice renamed or merged elsewhere shows in the recordings' "speakers" events.
  listen('engine', (event) => {
    if (event && event.type === 'speakers') reload();
  });
  reload();
  // Voices, microphones and recordings come and go while the panel is away: showing it reads
  // them again.
  return { el: panel, reload, onShow: reload };
}
