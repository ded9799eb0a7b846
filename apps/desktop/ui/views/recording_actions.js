// What can be done with one opened recording beyond reading it: listen to it (or to what a paused
// recording holds so far, or from one of its markers), ask what was missed, make its transcript or
// summary, transcribe what failed again (or all of it anew), copy, and export through the save
// dialogs. Every written path comes from a dialog the user answered; the page only proposes a name.
import { invoke } from '../ipc.js';
import { h, fill, ErrorLine, attempt, recordingName, clock, confirmButton } from '../dom.js';
import { AudioPlayer } from './audio_player.js';
import { isLive } from './speakers.js';

const DOCUMENT_FORMATS = [['md', 'Markdown'], ['srt', 'SubRip subtitles'], ['vtt', 'WebVTT subtitles'],
  ['json', 'JSON']];
const TEXT_FORMATS = [['txt', 'Text'], ['md', 'Markdown'], ['docx', 'Word'], ['pdf', 'PDF']];

// Statuses of a recording that runs, beside the live ones.
const NOT_YET_ENDED = new Set(['starting', 'waiting', 'stopping']);

function parts(n) {
  return n === 1 ? '1 part' : `${n} parts`;
}

// What the recording's row says of its transcription ("asr" of the list), in words; '' when
// nothing failed.
export function transcriptionTrouble(asr) {
  if (!asr || asr.state !== 'degraded') return '';
  const failed = Number(asr.failed_chunks) || 0;
  const lost = Number(asr.unavailable_chunks) || 0;
  let text = `${parts(failed)} of this recording (${clock(asr.failed_ms)}) could not be transcribed.`;
  if (lost > 0) text += ` The audio of ${parts(lost)} was not kept, so ${lost === 1 ? 'it' : 'they'} cannot be retried.`;
  return text;
}

// The reason a status note gives for a failed transcription, or null for other notes.
export function transcriptionFailure(detail) {
  const prefix = 'asr_unavailable: ';
  if (typeof detail !== 'string' || !detail.startsWith(prefix)) return null;
  // The service's message may end where its body was empty ("HTTP 503: ").
  return detail.slice(prefix.length).replace(/[\s:]+$/u, '').trim()
    || 'the transcription service did not answer';
}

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

  // Transcribing again: the failed parts (Retry), or the whole recording anew once it has ended.
  // A run is followed through the recording's status notes until it recovers or fails.
  const asrTrouble = h('p', { class: 'warning', role: 'status', hidden: true });
  const asrProgress = h('p', { class: 'note', role: 'status' });
  const asrError = new ErrorLine();
  const retryButton = h('button', { type: 'button', onclick: () => retry() }, 'Retry');
  const againButton = confirmButton('Transcribe again', 'Replace the transcript?',
    () => transcribeAgain(), { type: 'button' });
  const asrBox = h('div', { class: 'transcription-repair', hidden: true },
    asrTrouble, h('div', { class: 'actions' }, retryButton, againButton), asrProgress, asrError.el);
  let working = null; // {id, answer} of the run followed now
  const lastFailure = new Map(); // recording id -> the last reason its transcription failed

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
    error.el, note, asrBox, player.label, player.el, missedBox);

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
    if (bytes !== undefined) player.play(bytes, 'Recording', `recording:${current().id}`);
    return bytes !== undefined;
  }

  // Plays the recording from `ms` on: the shown recording is moved there, else it is loaded first.
  async function playAt(ms) {
    const row = current();
    if (!row) return;
    if (player.source !== `recording:${row.id}` && !await playRecording()) return;
    player.seek(ms);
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

  // ---- transcribing again ----

  async function retry() {
    const run = await followRun((row) => invoke('retry_asr', { id: row.id }));
    if (run) progress(run, Number(run.answer.queued) || 0, 'Nothing is waiting to be transcribed.',
      (n) => `Transcribing ${parts(n)} again…`);
  }

  async function transcribeAgain() {
    const run = await followRun((row) => invoke('transcribe_with_asr', { id: row.id }));
    if (run) progress(run, Number(run.answer) || 0, 'No speech was found to transcribe.',
      (n) => `Transcribing ${parts(n)}…`);
  }

  // Shows what a started run queued, unless its end was already announced (the engine's note can
  // arrive before the command's answer).
  function progress(run, queued, none, some) {
    if (working !== run) return;
    if (queued === 0) {
      working = null;
      asrProgress.textContent = none;
    } else {
      asrProgress.textContent = some(queued);
    }
  }

  // Starts a run for the opened recording: the run with its answer, or undefined when it was
  // refused (the refusal shown beside the buttons) or another recording was opened meanwhile.
  async function followRun(fn) {
    const row = current();
    if (!row) return undefined;
    const run = { id: row.id, answer: undefined };
    working = run;
    asrProgress.textContent = 'Starting…';
    retryButton.disabled = true;
    const answer = await attempt(asrError, () => fn(row));
    retryButton.disabled = false;
    if (current() !== row) return undefined;
    if (answer === undefined) {
      if (working === run) working = null;
      asrProgress.textContent = '';
      return undefined;
    }
    run.answer = answer;
    return run;
  }

  // A status note of the opened recording: a failed part, a recovery, a reset transcript.
  function onStatus(event) {
    const failure = transcriptionFailure(event.detail);
    if (failure !== null) lastFailure.set(event.session_id, failure);
    const row = current();
    if (!row || row.id !== event.session_id) return;
    if (event.detail === 'asr_recovered') {
      lastFailure.delete(row.id);
      if (working && working.id === row.id) {
        working = null;
        asrError.clear();
        asrProgress.textContent = 'Transcription finished.';
      }
    } else if (failure !== null && working && working.id === row.id) {
      working = null;
      asrProgress.textContent = '';
      asrError.show(new Error(`Transcription failed: ${failure}`));
    }
    showTranscription(row);
  }

  function showTranscription(row) {
    const trouble = row ? transcriptionTrouble(row.asr) : '';
    const live = !row || isLive(row.status) || NOT_YET_ENDED.has(row.status);
    const reason = row ? lastFailure.get(row.id) : null;
    // The reason is said once: by the failed run beside the buttons, else here.
    asrTrouble.textContent = trouble && reason && asrError.el.hidden ? `${trouble} Last error: ${reason}`
      : trouble;
    asrTrouble.hidden = trouble === '';
    retryButton.hidden = trouble === '';
    // A running recording is transcribed as it goes; anew only once it has ended.
    againButton.hidden = live;
    asrBox.hidden = retryButton.hidden && againButton.hidden;
  }

  // A new recording was opened (or the opened one changed its status).
  function reset(row) {
    pausedButton.hidden = !row || row.status !== 'paused';
    showTranscription(row);
  }

  function clearAll(row) {
    error.clear();
    note.textContent = '';
    fill(missedBox);
    player.clear();
    working = null;
    asrProgress.textContent = '';
    asrError.clear();
    reset(row);
  }

  return { el, addEvidence, reset, clearAll, onStatus, playAt, player };
}
