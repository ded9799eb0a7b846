// The voice library: the enrolled voices with play, rename, merge and delete, and enrolment from
// an audio file, from a sample recorded here, or from a speaker of a recording. A recorded sample
// is polled for its progress five times a second and can be cancelled.
import { invoke, listen } from '../ipc.js';
import { h, fill, ErrorLine, confirmButton } from '../dom.js';

const CAPTURE_SECONDS = 5;
const POLL_MS = 200;

export function createVoicesPanel(parent) {
  const errors = new ErrorLine();
  const list = h('ul', { class: 'voices' });
  const nameInput = h('input', { type: 'text', placeholder: 'Name of a new voice', maxlength: '80' });
  const micSelect = h('select', { 'aria-label': 'Microphone' });
  const progress = h('span', { class: 'capture-progress' });
  const cancelButton = h('button', { hidden: true, onclick: () => cancelCapture() }, 'Cancel');
  const recordButton = h('button', { onclick: () => recordSample() }, 'Record a sample');
  const speakerId = h('input', { type: 'text', placeholder: 'Recording id' });
  const speakerIdx = h('input', { type: 'number', min: '0', value: '0', 'aria-label': 'Speaker' });
  let voices = [];
  let player = null;

  const panel = h('section', { class: 'voices-panel' },
    h('h2', {}, 'Voices'),
    errors.el,
    list,
    h('div', { class: 'enrol' },
      nameInput,
      h('button', { onclick: () => enrolFile() }, 'Enrol from file…'),
      micSelect, recordButton, cancelButton, progress,
      speakerId, speakerIdx,
      h('button', { onclick: () => enrolSpeaker() }, 'Enrol speaker')));
  parent.appendChild(panel);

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
    }
  }

  function row(voice) {
    const name = h('input', { type: 'text', value: voice.name, maxlength: '80', 'aria-label': 'Voice name' });
    const into = h('select', { 'aria-label': 'Merge into' },
      h('option', { value: '' }, 'Merge into…'),
      voices.filter((v) => v.id !== voice.id).map((v) => h('option', { value: v.id }, v.name)));
    return h('li', { 'data-id': voice.id },
      name,
      h('span', { class: 'counts' }, `${voice.samples} samples · ${voice.recordings} recordings`),
      h('button', { onclick: () => play(voice.id) }, 'Play'),
      h('button', {
        onclick: async () => {
          if (await run('rename_voice', { id: voice.id, name: name.value }) !== undefined) reload();
        },
      }, 'Rename'),
      into,
      h('button', {
        onclick: async () => {
          if (into.value === '') return;
          if (await run('merge_voices', { keep: into.value, absorbed: voice.id }) !== undefined) reload();
        },
      }, 'Merge'),
      confirmButton('Delete', 'Delete?', async () => {
        if (await run('delete_voice', { id: voice.id }) !== undefined) reload();
      }));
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
    const profile = await run('enroll_voice_speaker', {
      id: speakerId.value.trim(), idx: Number(speakerIdx.value), name: newName(), replace: false,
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
      ? `${(status.elapsed_ms / 1000).toFixed(1)} of ${CAPTURE_SECONDS} s, speech ${(status.voiced_ms / 1000).toFixed(1)} s`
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
  return { el: panel, reload };
}
