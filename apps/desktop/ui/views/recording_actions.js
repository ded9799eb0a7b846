// What can be done with one opened recording beyond reading it: listen to it (or to what a paused
// recording holds so far), ask what was missed, make its transcript or summary, copy, and export
// through the save dialogs. Every written path comes from a dialog the user answered; the page
// only proposes a name.
import { invoke } from '../ipc.js';
import { h, fill, ErrorLine, attempt, recordingName, clock } from '../dom.js';
import { AudioPlayer } from './audio_player.js';

const DOCUMENT_FORMATS = [['md', 'Markdown'], ['srt', 'SubRip subtitles'], ['vtt', 'WebVTT subtitles'],
  ['json', 'JSON']];
const TEXT_FORMATS = [['txt', 'Text'], ['md', 'Markdown'], ['docx', 'Word'], ['pdf', 'PDF']];

function select(label, options) {
  return h('select', { 'aria-label': label },
    options.map(([value, text]) => h('option', { value }, text)));
}

// `current()` answers the opened recording's row (or null); `onReport()` reloads the report.
export function createRecordingActions({ current, onReport }) {
  const error = new ErrorLine();
  const note = h('p', { class: 'note', role: 'status' });
  const player = new AudioPlayer();

  const documentFormat = select('Export format', DOCUMENT_FORMATS);
  const textPart = select('Text to export', [['transcript', 'Transcript'], ['summary', 'AI summary']]);
  const textFormat = select('Text format', TEXT_FORMATS);
  const fromInput = h('input', { type: 'number', min: '0', step: '1', value: '0', 'aria-label': 'Selection start (seconds)' });
  const toInput = h('input', { type: 'number', min: '0', step: '1', value: '30', 'aria-label': 'Selection end (seconds)' });
  const minutesInput = h('input', { type: 'number', step: '1', value: '5', 'aria-label': 'Minutes missed' });
  const missedBox = h('div', { class: 'missed' });
  const pausedButton = h('button', { type: 'button', onclick: () => reviewPaused(), hidden: true },
    'Review paused audio');

  const el = h('div', { class: 'recording-actions' },
    h('div', { class: 'actions' },
      h('button', { type: 'button', onclick: () => playRecording() }, 'Play recording'),
      pausedButton,
      h('button', { type: 'button', onclick: () => generateTranscript() }, 'Generate transcript'),
      h('button', { type: 'button', onclick: () => generateSummary() }, 'Generate summary'),
      h('button', { type: 'button', onclick: () => copy('transcript') }, 'Copy transcript'),
      h('button', { type: 'button', onclick: () => copy('summary') }, 'Copy summary')),
    h('div', { class: 'actions' },
      documentFormat,
      h('button', { type: 'button', onclick: () => exportDocument() }, 'Export'),
      h('button', { type: 'button', onclick: () => exportAudio() }, 'Export audio'),
      textPart, textFormat,
      h('button', { type: 'button', onclick: () => exportText() }, 'Export text')),
    h('div', { class: 'actions' },
      fromInput, toInput,
      h('button', { type: 'button', onclick: () => exportSelection() }, 'Export selection'),
      minutesInput,
      h('button', { type: 'button', onclick: () => askMissed() }, 'What did I miss?')),
    error.el, note, player.label, player.el, missedBox);

  // Runs `fn` for the opened recording; its answer is dropped when another one was opened since.
  async function run(fn) {
    const row = current();
    if (!row) return undefined;
    note.textContent = '';
    const answer = await attempt(error, () => fn(row));
    return current() === row ? answer : undefined;
  }

  function saved(path) {
    note.textContent = path === null ? 'Export cancelled.' : `Saved to ${path}`;
  }

  async function playRecording() {
    const bytes = await run((row) => invoke('load_recording_audio', { id: row.id }));
    if (bytes !== undefined) player.play(bytes, 'Recording');
  }

  async function reviewPaused() {
    const bytes = await run((row) => invoke('load_paused_audio', { id: row.id }));
    if (bytes !== undefined) player.play(bytes, 'Paused recording so far');
  }

  async function playEvidence(eventId, startMs) {
    const bytes = await run((row) => invoke('load_evidence_audio', { id: row.id, eventId }));
    if (bytes !== undefined) player.play(bytes, `Evidence at ${clock(startMs)}`);
  }

  async function generateTranscript() {
    const answer = await run((row) => invoke('generate_recording_transcript', { id: row.id }));
    if (answer) note.textContent = `Queued ${answer.queued} part${answer.queued === 1 ? '' : 's'} for transcription.`;
  }

  async function generateSummary() {
    const done = await run((row) => {
      note.textContent = 'Writing the summary…';
      return invoke('generate_recording_summary', { id: row.id }).then(() => true)
        .finally(() => { note.textContent = ''; });
    });
    if (done) {
      note.textContent = 'Summary written.';
      onReport();
    }
  }

  async function copy(part) {
    const done = await run((row) => invoke('copy_recording_text', { id: row.id, part }).then(() => true));
    if (done) note.textContent = part === 'summary' ? 'Summary copied.' : 'Transcript copied.';
  }

  async function exportDocument() {
    const path = await run((row) => invoke('export', { id: row.id, format: documentFormat.value }));
    if (path !== undefined) saved(path);
  }

  async function exportAudio() {
    const path = await run((row) => invoke('export_audio', { id: row.id }));
    if (path !== undefined) saved(path);
  }

  async function exportSelection() {
    const startMs = Math.round(Number(fromInput.value) * 1000);
    const endMs = Math.round(Number(toInput.value) * 1000);
    const path = await run((row) => invoke('export_recording_selection', { id: row.id, startMs, endMs }));
    if (path !== undefined) saved(path);
  }

  async function exportText() {
    const part = textPart.value;
    const path = await run((row) => invoke('export_recording_text', {
      id: row.id, part, format: textFormat.value,
      name: `${recordingName(row)} - ${part === 'summary' ? 'AI Summary' : 'Transcript'}`,
    }));
    if (path !== undefined) saved(path);
  }

  async function askMissed() {
    const minutes = Math.trunc(Number(minutesInput.value) || 0);
    const missed = await run((row) => invoke('missed', { id: row.id, minutes }));
    if (!missed) return;
    const points = Array.isArray(missed.points) ? missed.points : [];
    fill(missedBox,
      h('h3', {}, `The last ${missed.minutes} minutes (${clock(missed.from_ms)}–${clock(missed.to_ms)})`),
      points.length === 0 ? h('p', { class: 'empty' }, 'Nothing to catch up on.')
        : h('ul', { class: 'missed-points' }, points.map((p) => h('li', {}, p.text ?? ''))));
  }

  // Adds a play button for each piece of evidence to the insights as rendered, in their order.
  function addEvidence(list, insights) {
    const items = list.querySelectorAll('li.insight');
    insights.forEach((insight, i) => {
      const item = items[i];
      if (!item || !Array.isArray(insight.evidence)) return;
      for (const e of insight.evidence) {
        if (!e || typeof e.event_id !== 'string') continue;
        item.appendChild(h('button', {
          type: 'button', class: 'link play-evidence', 'data-event': e.event_id,
          title: 'Play this moment', onclick: () => playEvidence(e.event_id, e.start_ms),
        }, `▶ ${clock(e.start_ms)}`));
      }
    });
  }

  // A new recording was opened (or the opened one changed its status).
  function reset(row) {
    pausedButton.hidden = !row || row.status !== 'paused';
  }

  function clearAll(row) {
    error.clear();
    note.textContent = '';
    fill(missedBox);
    player.clear();
    reset(row);
  }

  return { el, addEvidence, reset, clearAll, player };
}
