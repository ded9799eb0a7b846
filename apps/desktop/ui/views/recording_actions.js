// What can be done with one opened recording beyond reading it: listen to it (or to what a paused
// recording holds so far, or from one of its markers), ask what was missed, make its transcript or
// summary, transcribe what failed again (or all of it anew), copy, and export through the save
// dialogs. Every written path comes from a dialog the user answered; the page only proposes a name.
// The latest failure of its transcription or of the model is said in words, with the Settings
// panel that mends it, until a later success.
import { invoke } from '../ipc.js';
import {
  h, fill, ErrorLine, attempt, recordingName, clock, confirmButton, errorText,
} from '../dom.js';
import { AudioPlayer } from './audio_player.js';
import { isLive } from './speakers.js';
import { t } from '../i18n.js';
import { goTo } from '../navigation.js';
import { failureWords } from '../failure_words.js';

const documentFormats = () => [['md', 'Markdown'], ['srt', t('SubRip subtitles')],
  ['vtt', t('WebVTT subtitles')], ['json', 'JSON']];
const textFormats = () => [['txt', t('Text')], ['md', 'Markdown'], ['docx', 'Word'], ['pdf', 'PDF']];

// Statuses of a recording that runs, beside the live ones.
const NOT_YET_ENDED = new Set(['starting', 'waiting', 'stopping']);


// What the recording's row says of its transcription ("asr" of the list), in words; '' when
// nothing failed.
export function transcriptionTrouble(asr) {
  if (!asr || asr.state !== 'degraded') return '';
  const failed = Number(asr.failed_chunks) || 0;
  const lost = Number(asr.unavailable_chunks) || 0;
  const time = clock(asr.failed_ms);
  const text = failed === 1 ? t('1 part of this recording ({time}) could not be transcribed.', { time })
    : t('{count} parts of this recording ({time}) could not be transcribed.', { count: failed, time });
  if (lost <= 0) return text;
  const kept = lost === 1 ? t('The audio of 1 part was not kept, so it cannot be retried.')
    : t('The audio of {count} parts was not kept, so they cannot be retried.', { count: lost });
  return t('{failed} {lost}', { failed: text, lost: kept });
}

// The reason a status note gives for a failed transcription, or null for other notes.
export function transcriptionFailure(detail) {
  const prefix = 'asr_unavailable: ';
  if (typeof detail !== 'string' || !detail.startsWith(prefix)) return null;
  // The service's message may end where its body was empty ("HTTP 503: ").
  return detail.slice(prefix.length).replace(/[\s:]+$/u, '').trim()
    || t('the transcription service did not answer');
}

// The reason a status note gives for a failed model round, or null for other notes.
export function modelFailure(detail) {
  const prefix = 'model_error: ';
  if (typeof detail !== 'string' || !detail.startsWith(prefix)) return null;
  return detail.slice(prefix.length).trim() || t('the model did not answer');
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

  const documentFormat = select(t('Export format'), documentFormats());
  const textPart = select(t('Text to export'),
    [['transcript', t('Transcript')], ['summary', t('AI summary')]]);
  const textFormat = select(t('Text format'), textFormats());
  const fromInput = h('input', { type: 'number', min: '0', step: '1', value: '0', 'aria-label': t('Selection start (seconds)') });
  const toInput = h('input', { type: 'number', min: '0', step: '1', value: '30', 'aria-label': t('Selection end (seconds)') });
  const minutesInput = h('input', { type: 'number', step: '1', value: '5', 'aria-label': t('Minutes missed') });
  const missedBox = h('div', { class: 'missed' });
  const pausedButton = h('button', { type: 'button', onclick: () => reviewPaused(), hidden: true },
    t('Review paused audio'));

  // Transcribing again: the failed parts (Retry), or the whole recording anew once it has ended.
  // A run is followed through the recording's status notes until it recovers or fails.
  const asrTrouble = h('p', { class: 'warning', role: 'status', hidden: true });
  const asrProgress = h('p', { class: 'note', role: 'status' });
  const asrError = new ErrorLine();
  const retryButton = h('button', { type: 'button', onclick: () => retry() }, t('Retry'));
  const againButton = confirmButton(t('Transcribe again'), t('Replace the transcript?'),
    () => transcribeAgain(), { type: 'button' });
  const asrBox = h('div', { class: 'transcription-repair', hidden: true },
    asrTrouble, h('div', { class: 'actions' }, retryButton, againButton), asrProgress, asrError.el);
  let working = null; // {id, answer} of the run followed now
  const lastFailure = new Map(); // recording id -> the last reason its transcription failed

  // The latest failure of a recording's transcription or model, in words, with the way to mend it.
  const failureText = h('span', {});
  const failureButton = h('button', { type: 'button', class: 'link' }, t('Open Settings'));
  const failureBox = h('p', { class: 'warning recording-failure', role: 'status', hidden: true },
    failureText, ' ', failureButton);
  let failurePanel = '';
  failureButton.addEventListener('click', () => goTo('settings', failurePanel));
  // recording id -> {part: 'asr' | 'model', kind, message}: only the latest of the two is kept,
  // and a success of the part that failed takes it away.
  const latestFailure = new Map();

  const el = h('div', { class: 'recording-actions' },
    h('div', { class: 'actions' },
      h('button', { type: 'button', onclick: () => playRecording() }, t('Play recording')),
      pausedButton,
      h('button', { type: 'button', onclick: () => generateTranscript() }, t('Generate transcript')),
      h('button', { type: 'button', onclick: () => generateSummary() }, t('Generate summary')),
      h('button', { type: 'button', onclick: () => copy('transcript') }, t('Copy transcript')),
      h('button', { type: 'button', onclick: () => copy('summary') }, t('Copy summary'))),
    h('div', { class: 'actions' },
      documentFormat,
      h('button', { type: 'button', onclick: () => exportDocument() }, t('Export')),
      h('button', { type: 'button', onclick: () => exportAudio() }, t('Export audio')),
      textPart, textFormat,
      h('button', { type: 'button', onclick: () => exportText() }, t('Export text'))),
    h('div', { class: 'actions' },
      h('label', { class: 'number-field' }, h('span', {}, t('From (s)')), fromInput),
      h('label', { class: 'number-field' }, h('span', {}, t('To (s)')), toInput),
      h('button', { type: 'button', onclick: () => exportSelection() }, t('Export selection')),
      h('label', { class: 'number-field' }, h('span', {}, t('Last (min)')), minutesInput),
      h('button', { type: 'button', onclick: () => askMissed() }, t('What did I miss?'))),
    error.el, note, failureBox, asrBox, player.label, player.el, missedBox);

  // Runs `fn` for the opened recording; its answer is dropped when another one was opened since.
  async function run(fn) {
    const row = current();
    if (!row) return undefined;
    note.textContent = '';
    const answer = await attempt(error, () => fn(row));
    return current() === row ? answer : undefined;
  }

  function saved(path) {
    note.textContent = path === null ? t('Export cancelled.') : t('Saved to {path}', { path });
  }

  async function playRecording() {
    const bytes = await run((row) => invoke('load_recording_audio', { id: row.id }));
    if (bytes !== undefined) player.play(bytes, t('Recording'), `recording:${current().id}`);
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
    if (bytes !== undefined) player.play(bytes, t('Paused recording so far'));
  }

  async function playEvidence(eventId, startMs) {
    const bytes = await run((row) => invoke('load_evidence_audio', { id: row.id, eventId }));
    if (bytes !== undefined) player.play(bytes, t('Evidence at {time}', { time: clock(startMs) }));
  }

  async function generateTranscript() {
    const answer = await run((row) => invoke('generate_recording_transcript', { id: row.id }));
    if (!answer) return;
    note.textContent = answer.queued === 1 ? t('Queued 1 part for transcription.')
      : t('Queued {count} parts for transcription.', { count: answer.queued });
  }

  async function generateSummary() {
    const done = await run((row) => {
      note.textContent = t('Writing the summary…');
      return invoke('generate_recording_summary', { id: row.id }).then(() => true, (e) => {
        noteFailure(row.id, 'model', null, errorText(e));
        throw e;
      }).finally(() => { note.textContent = ''; });
    });
    if (done) {
      note.textContent = t('Summary written.');
      clearFailure(current()?.id, 'model');
      onReport();
    }
  }

  async function copy(part) {
    const done = await run((row) => invoke('copy_recording_text', { id: row.id, part }).then(() => true));
    if (done) note.textContent = part === 'summary' ? t('Summary copied.') : t('Transcript copied.');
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
      name: part === 'summary' ? t('{name} - AI Summary', { name: recordingName(row) })
        : t('{name} - Transcript', { name: recordingName(row) }),
    }));
    if (path !== undefined) saved(path);
  }

  async function askMissed() {
    const minutes = Math.trunc(Number(minutesInput.value) || 0);
    const missed = await run((row) => invoke('missed', { id: row.id, minutes }));
    if (!missed) return;
    const points = Array.isArray(missed.points) ? missed.points : [];
    fill(missedBox,
      h('h3', {}, t('The last {minutes} minutes ({from}–{to})',
        { minutes: missed.minutes, from: clock(missed.from_ms), to: clock(missed.to_ms) })),
      points.length === 0 ? h('p', { class: 'empty' }, t('Nothing to catch up on.'))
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
          title: t('Play this moment'), onclick: () => playEvidence(e.event_id, e.start_ms),
        }, `▶ ${clock(e.start_ms)}`));
      }
    });
  }

  // ---- transcribing again ----

  async function retry() {
    const run = await followRun((row) => invoke('retry_asr', { id: row.id }));
    if (run) progress(run, Number(run.answer.queued) || 0, t('Nothing is waiting to be transcribed.'),
      (n) => (n === 1 ? t('Transcribing 1 part again…') : t('Transcribing {count} parts again…', { count: n })));
  }

  async function transcribeAgain() {
    const run = await followRun((row) => invoke('transcribe_with_asr', { id: row.id }));
    if (run) progress(run, Number(run.answer) || 0, t('No speech was found to transcribe.'),
      (n) => (n === 1 ? t('Transcribing 1 part…') : t('Transcribing {count} parts…', { count: n })));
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
    asrProgress.textContent = t('Starting…');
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

  // ---- the latest failure in words ----

  // `kind` is the engine's name for the failure when its note gave one.
  function noteFailure(id, part, kind, message) {
    latestFailure.set(id, { part, kind, message });
    showFailure(current());
  }

  function clearFailure(id, part) {
    if (latestFailure.get(id)?.part === part) latestFailure.delete(id);
    showFailure(current());
  }

  function showFailure(row) {
    const failure = row ? latestFailure.get(row.id) : undefined;
    const words = failure
      ? failureWords(failure.kind && failure.kind !== 'other' ? failure.kind : failure.message)
      : null;
    // A transcription failure the page cannot explain is said by the failed-parts warning.
    if (!words || (failure.part === 'asr' && words.kind === 'other')) {
      failureBox.hidden = true;
      failureText.textContent = '';
      return;
    }
    const said = { problem: words.text, action: words.action };
    failureText.textContent = failure.part === 'asr'
      ? t('Transcription failed: {problem} {action}', said)
      : t('Summaries failed: {problem} {action}', said);
    failurePanel = words.panel;
    failureButton.hidden = words.panel === '';
    failureBox.hidden = false;
  }

  // A status note of the opened recording: a failed part or model round, a recovery, a reset
  // transcript.
  function onStatus(event) {
    const failure = transcriptionFailure(event.detail);
    if (failure !== null) lastFailure.set(event.session_id, failure);
    if (failure !== null) noteFailure(event.session_id, 'asr', event.failure ?? null, failure);
    else if (event.detail === 'asr_recovered') clearFailure(event.session_id, 'asr');
    const model = modelFailure(event.detail);
    if (model !== null) noteFailure(event.session_id, 'model', event.failure ?? null, model);
    else if (event.detail === 'model_ok') clearFailure(event.session_id, 'model');
    const row = current();
    if (!row || row.id !== event.session_id) return;
    if (event.detail === 'asr_recovered') {
      lastFailure.delete(row.id);
      if (working && working.id === row.id) {
        working = null;
        asrError.clear();
        asrProgress.textContent = t('Transcription finished.');
      }
    } else if (failure !== null && working && working.id === row.id) {
      working = null;
      asrProgress.textContent = '';
      asrError.show(new Error(t('Transcription failed: {reason}', { reason: failure })));
    }
    showTranscription(row);
  }

  function showTranscription(row) {
    const trouble = row ? transcriptionTrouble(row.asr) : '';
    const live = !row || isLive(row.status) || NOT_YET_ENDED.has(row.status);
    const reason = row ? lastFailure.get(row.id) : null;
    // The reason is said once: by the failed run beside the buttons, else here.
    asrTrouble.textContent = trouble && reason && asrError.el.hidden
      ? t('{trouble} Last error: {reason}', { trouble, reason }) : trouble;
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
    showFailure(row);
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
