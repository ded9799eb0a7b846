// The Recordings view: every recording, filtered by name, with a preview of its text, and one
// opened with its transcript (searchable), markers to play from, insights with their evidence to
// play, report and speakers, to rename or delete, listen to, summarize, transcribe again, copy and
// export.
import { invoke } from '../ipc.js';
import {
  h, fill, ErrorLine, attempt, recordingName, clock, when, confirmButton, statusLabel, errorText,
} from '../dom.js';
import { renderMarkdown } from '../markdown.js';
import {
  TranscriptModel, InsightModel, speakerLabels, renderTranscript, renderInsights, highlight,
} from './timeline.js';
import { createRecordingActions } from './recording_actions.js';
import { isLive, speakerEditor } from './speakers.js';
import { mountRecordingContext } from './context.js';
import { isReportFailure, reportFailureText, takeReportEvent } from '../report_failures.js';

const TABS = [['transcript', 'Transcript'], ['insights', 'Insights'], ['report', 'Report'],
  ['speakers', 'Speakers']];

// How many previews are read at a time: each is a quick read of the store on the UI thread, but a
// list of hundreds must not queue hundreds of them before the first click is answered.
const PREVIEW_READS = 4;

// The list's previews, read only for rows the user scrolls to and kept until the recording's text
// changes (or its row does: a running recording grows).
function createPreviews() {
  const known = new Map(); // id -> {key, text, cls} as read
  const reads = new Map(); // id -> {key, lines, stale} asked or under way
  const waiting = []; // reads not started yet, in the order their rows came into view
  let reading = 0;
  const observer = typeof IntersectionObserver === 'function'
    ? new IntersectionObserver((entries) => {
      for (const entry of entries) {
        if (!entry.isIntersecting) continue;
        observer.unobserve(entry.target);
        entry.target.__preview?.();
      }
    }, { rootMargin: '200px' })
    : null;

  const keyOf = (row) => `${row.status}:${row.audio_ms}`;

  function show(line, found) {
    line.className = `preview ${found.cls}`.trim();
    line.textContent = found.text;
    line.hidden = false;
  }

  async function read(id) {
    try {
      const p = await invoke('recording_preview', { id });
      const text = (p && (p.summary || p.transcript)) || '';
      return text ? { text, cls: p.summary ? 'summary' : '' } : { text: 'No transcript yet.', cls: 'empty' };
    } catch (e) {
      return { text: `No preview: ${errorText(e)}`, cls: 'error' };
    }
  }

  function pump() {
    while (reading < PREVIEW_READS && waiting.length > 0) {
      const id = waiting.shift();
      const asked = reads.get(id);
      if (!asked || asked.started) continue;
      asked.started = true;
      reading += 1;
      read(id).then((found) => {
        if (reads.get(id) === asked) reads.delete(id);
        // Text that changed while it was read is shown, not kept.
        if (!asked.stale) known.set(id, { key: asked.key, ...found });
        for (const line of asked.lines) if (line.isConnected) show(line, found);
      }).finally(() => {
        reading -= 1;
        pump();
      });
    }
  }

  function ask(id, key, line) {
    const asked = reads.get(id);
    if (asked && asked.key === key && !asked.stale) {
      asked.lines.push(line);
      return;
    }
    reads.set(id, { key, lines: [line], stale: false });
    waiting.push(id);
    pump();
  }

  // Adds the preview line of `row` to its list item; it is read once the item comes into view.
  function attach(li, row) {
    const line = h('span', { class: 'preview', hidden: true });
    li.querySelector('button')?.append(line);
    const key = keyOf(row);
    const found = known.get(row.id);
    if (found && found.key === key) {
      show(line, found);
      return;
    }
    li.__preview = () => ask(row.id, key, line);
    if (observer) observer.observe(li);
    else li.__preview();
  }

  function forget(id) {
    known.delete(id);
    const asked = reads.get(id);
    if (asked) asked.stale = true;
  }

  // The list is drawn anew: the rows watched so far are gone.
  function detachAll() {
    observer?.disconnect();
  }

  return { attach, forget, detachAll };
}

export function createRecordingsView(root) {
  let rows = [];
  let opened = null; // {row, transcript, insights, speakers, labels}
  let marks = [];
  let current = -1;

  const previews = createPreviews();
  const search = h('input', { type: 'search', placeholder: 'Search by name', 'aria-label': 'Search recordings' });
  const listError = new ErrorLine();
  const list = h('ul', { class: 'recording-list' });

  const detailError = new ErrorLine();
  const title = h('h2', {}, '');
  const meta = h('p', { class: 'sub' });
  const nameInput = h('input', { type: 'text', placeholder: 'Name', 'aria-label': 'Recording name' });
  const tabButtons = new Map();
  const panels = new Map();
  const panelErrors = new Map();
  for (const [key, label] of TABS) {
    tabButtons.set(key, h('button', { class: 'tab', onclick: () => showTab(key) }, label));
    panels.set(key, h('div', { class: `tab-panel panel-${key}` }));
    panelErrors.set(key, new ErrorLine());
  }
  const findInput = h('input', { type: 'search', placeholder: 'Find in transcript', 'aria-label': 'Find in transcript' });
  const findCount = h('span', { class: 'sub' });
  const transcriptBox = h('div', { class: 'transcript' });
  const insightsBox = h('div', { class: 'insight-list' });
  const reportBox = h('div', { class: 'report' });
  const speakersBox = h('div', {});
  const voiceSamples = h('p', { class: 'sub voice-samples' });
  const markersError = new ErrorLine();
  const markersBox = h('div', { class: 'markers' });
  const actions = createRecordingActions({
    current: () => (opened ? opened.row : null),
    onReport: () => { if (opened) loadReport(); },
  });

  const detail = h('div', { class: 'detail', hidden: true },
    title, meta,
    h('form', { class: 'rename', onsubmit: (e) => { e.preventDefault(); rename(); } },
      nameInput, h('button', { type: 'submit' }, 'Rename'),
      confirmButton('Delete', 'Delete for good?', () => remove(), { type: 'button', class: 'danger' })),
    detailError.el,
    actions.el,
    h('section', { class: 'markers-section' }, h('h3', {}, 'Markers'), markersError.el, markersBox),
    h('div', { class: 'tabs' }, [...tabButtons.values()]),
    [...panels.values()]);
  const placeholder = h('p', { class: 'empty' }, 'Choose a recording.');

  fill(panels.get('transcript'), panelErrors.get('transcript').el,
    h('form', { class: 'find', onsubmit: (e) => { e.preventDefault(); step(1); } },
      findInput,
      h('button', { type: 'button', onclick: () => step(-1) }, 'Previous'),
      h('button', { type: 'submit' }, 'Next'),
      findCount),
    transcriptBox);
  fill(panels.get('insights'), panelErrors.get('insights').el, insightsBox);
  fill(panels.get('report'), panelErrors.get('report').el, reportBox);
  fill(panels.get('speakers'), panelErrors.get('speakers').el, voiceSamples, speakersBox);

  fill(root, h('div', { class: 'recordings-grid' },
    h('section', { class: 'panel list-panel' },
      h('div', { class: 'panel-head' },
        h('h2', {}, 'Recordings'),
        h('button', { onclick: () => loadList() }, 'Refresh')),
      search, listError.el, list),
    h('section', { class: 'panel detail-panel' }, placeholder, detail)));

  search.addEventListener('input', renderList);
  findInput.addEventListener('input', () => find(true));

  // ---- the list ----

  async function loadList() {
    const answer = await attempt(listError, () => invoke('list_sessions'));
    if (!Array.isArray(answer)) return;
    rows = answer;
    renderList();
    if (opened) {
      const row = rows.find((r) => r.id === opened.row.id);
      if (row) {
        const wasLive = isLive(opened.row.status);
        const statusChanged = opened.row.status !== row.status;
        opened.row = row;
        renderHeader();
        actions.reset(row);
        if (statusChanged) loadMarkers();
        // A recording's last "speakers" event comes before it stops: the panel's live renames
        // give way to naming only once the list shows it stopped.
        if (opened.speakers && isLive(row.status) !== wasLive) applySpeakers(opened.speakers);
      }
    }
  }

  function renderList() {
    const q = search.value.trim().toLocaleLowerCase();
    const shown = q ? rows.filter((r) => recordingName(r).toLocaleLowerCase().includes(q)) : rows;
    previews.detachAll();
    fill(list, shown.length === 0
      ? h('li', { class: 'empty' }, rows.length === 0 ? 'No recordings yet.' : 'No recording matches.')
      : shown.map((row) => {
        const li = h('li', { class: opened && opened.row.id === row.id ? 'selected' : '' },
          h('button', { class: 'link', onclick: () => open(row) },
            h('span', { class: 'name' }, recordingName(row)),
            h('span', { class: 'sub' },
              `${when(row.started_at)} · ${clock(row.audio_ms)} · ${statusLabel(row.status)}`)));
        previews.attach(li, row);
        return li;
      }));
  }

  // ---- one recording ----

  function renderHeader() {
    title.textContent = recordingName(opened.row);
    meta.textContent = `${when(opened.row.started_at)} · ${clock(opened.row.audio_ms)} · ${statusLabel(opened.row.status)}`;
  }

  function showTab(key) {
    for (const [k, button] of tabButtons) button.classList.toggle('active', k === key);
    for (const [k, panel] of panels) panel.hidden = k !== key;
  }

  async function open(row) {
    opened = {
      row, transcript: new TranscriptModel(), insights: new InsightModel(), speakers: [],
      labels: new Map(),
    };
    placeholder.hidden = true;
    detail.hidden = false;
    detailError.clear();
    nameInput.value = row.name ?? '';
    findInput.value = '';
    renderHeader();
    renderList();
    actions.clearAll(row);
    if (![...tabButtons.values()].some((b) => b.classList.contains('active'))) showTab('transcript');
    fill(transcriptBox);
    fill(insightsBox);
    fill(reportBox);
    fill(speakersBox);
    fill(markersBox);
    voiceSamples.textContent = '';
    mountRecordingContext(detail, row);
    await Promise.all([loadTranscript(), loadInsights(), loadReport(), loadSpeakers(),
      loadMarkers(), loadVoiceSamples()]);
  }

  // Each loader drops its answer when another recording was opened meanwhile.
  async function load(key, command, apply) {
    const target = opened;
    const answer = await attempt(panelErrors.get(key), () => invoke(command, { id: target.row.id }));
    if (answer !== undefined && opened === target) apply(answer);
  }

  function loadTranscript() {
    return load('transcript', 'transcript', (events) => {
      opened.transcript.load(events);
      renderText();
    });
  }

  function loadInsights() {
    return load('insights', 'insights', (insights) => {
      opened.insights.load(insights);
      showInsights();
    });
  }

  function loadReport() {
    return load('report', 'report', (report) => {
      if (!report || typeof report.body !== 'string' || report.body.trim() === '') {
        const failure = reportFailureText(opened.row.id);
        fill(reportBox, failure ? h('p', { class: 'warning', role: 'status' }, failure)
          : h('p', { class: 'empty' }, 'No report yet.'));
        return;
      }
      fill(reportBox,
        report.context_stale ? h('p', { class: 'note' }, 'The context changed after this report was written.') : null,
        h('div', { class: 'markdown' }, renderMarkdown(report.body)),
        h('p', { class: 'sub' }, [
          report.is_final ? 'Final report' : 'Draft report',
          report.model ? ` · ${report.model}` : '',
          report.created_at ? ` · ${when(report.created_at)}` : '',
        ].join('')));
    });
  }

  function showInsights() {
    renderInsights(insightsBox, opened.insights);
    actions.addEvidence(insightsBox, opened.insights.insights());
  }

  function loadSpeakers() {
    return load('speakers', 'session_speakers', (speakers) => {
      applySpeakers(speakers);
      renderText();
    });
  }

  // Whether voices keep samples that point into this recording's audio (they become files of
  // their own when it is deleted).
  async function loadVoiceSamples() {
    const target = opened;
    let text;
    try {
      const kept = await invoke('recording_has_voice_samples', { id: target.row.id });
      text = kept ? 'Voice samples from this recording are kept in Voices; deleting the recording keeps them.'
        : 'No voice samples were kept for this recording.';
    } catch (e) {
      text = `Could not tell whether voice samples were kept: ${errorText(e)}`;
    }
    if (opened === target) voiceSamples.textContent = text;
  }

  // ---- markers ----

  async function loadMarkers() {
    const target = opened;
    const markers = await attempt(markersError, () => invoke('recording_markers', { id: target.row.id }));
    if (!Array.isArray(markers) || opened !== target) return;
    fill(markersBox, markers.length === 0 ? h('p', { class: 'empty' }, 'No markers')
      : h('ul', { class: 'marker-list' }, markers.map((m, i) => h('li', {},
        h('button', {
          type: 'button', class: 'link play-marker', title: 'Play from here',
          onclick: () => actions.playAt(m.at_ms),
        }, h('span', { class: 'time' }, clock(m.at_ms)),
        h('span', { class: 'label' }, typeof m.label === 'string' && m.label.trim() ? m.label
          : `Marker ${i + 1}`))))));
  }

  function applySpeakers(speakers) {
    opened.speakers = Array.isArray(speakers) ? speakers : [];
    opened.labels = speakerLabels(opened.speakers);
    fill(speakersBox, opened.speakers.length === 0 ? h('p', { class: 'empty' }, 'No speakers yet.') :
      h('table', { class: 'speakers' },
        h('thead', {}, h('tr', {}, h('th', {}, 'Speaker'), h('th', {}, 'Speaking time'),
          h('th', {}, 'Segments'), h('th', {}, 'Suggested voice'))),
        h('tbody', {}, opened.speakers.map((s) => h('tr', {},
          h('td', {}, s.name ?? `Speaker ${s.idx}`),
          h('td', {}, clock(s.speech_ms)),
          h('td', {}, String(s.segments ?? 0)),
          h('td', {}, s.suggestion ? `${s.suggestion.name} (${Math.round((s.suggestion.score ?? 0) * 100)}%)` : ''))))));
    speakersBox.append(speakerEditor(opened.row, opened.speakers, () => ({ container: transcriptBox, events: opened.transcript.events() }), (list) => { applySpeakers(list); renderText(); }));
  }

  function renderText() {
    renderTranscript(transcriptBox, opened.transcript, opened.labels);
    find(false);
  }

  // ---- find ----

  function find(scroll) {
    marks = highlight(transcriptBox, findInput.value.trim());
    current = -1;
    findCount.textContent = findInput.value.trim() === '' ? '' :
      marks.length === 1 ? '1 match' : `${marks.length} matches`;
    if (scroll && marks.length > 0) step(1);
  }

  function step(direction) {
    if (marks.length === 0) return;
    marks[current]?.classList.remove('current');
    current = (current + direction + marks.length) % marks.length;
    marks[current].classList.add('current');
    marks[current].scrollIntoView({ block: 'center' });
    findCount.textContent = `${current + 1} of ${marks.length}`;
  }

  // ---- changes ----

  async function rename() {
    const target = opened;
    const ok = await attempt(detailError, () =>
      invoke('rename_session', { id: target.row.id, name: nameInput.value }).then(() => true));
    if (ok) await loadList();
  }

  async function remove() {
    const target = opened;
    const ok = await attempt(detailError, () =>
      invoke('delete_session', { id: target.row.id }).then(() => true));
    if (!ok || opened !== target) return;
    opened = null;
    detail.hidden = true;
    placeholder.hidden = false;
    await loadList();
  }

  // ---- engine events ----

  let reloadTimer = null;
  function reloadListSoon() {
    if (reloadTimer !== null) return;
    reloadTimer = setTimeout(() => {
      reloadTimer = null;
      loadList();
    }, 500);
  }

  function onEngine(event) {
    if (!event || typeof event.session_id !== 'string') return;
    takeReportEvent(event);
    if (event.type === 'status') {
      const row = rows.find((r) => r.id === event.session_id);
      const asrNote = typeof event.detail === 'string'
        && (event.detail.startsWith('asr_') || event.detail === 'transcript_reset');
      // A note on transcription changes the row's counts of failed parts, not its status.
      if (!row || row.status !== event.status || asrNote) reloadListSoon();
      if (asrNote) previews.forget(event.session_id);
      if (opened && opened.row.id === event.session_id) {
        if (isReportFailure(event)) loadReport();
        if (event.detail === 'transcript_reset') {
          opened.transcript.load([]);
          renderText();
        }
        actions.onStatus(event);
      }
      return;
    }
    if (event.type === 'report' || event.type === 'transcript') previews.forget(event.session_id);
    if (!opened || opened.row.id !== event.session_id) return;
    switch (event.type) {
      case 'transcript':
        opened.transcript.apply(event.event);
        renderText();
        break;
      case 'insight':
        opened.insights.apply(event.insight);
        showInsights();
        break;
      case 'speakers':
        applySpeakers(event.speakers);
        renderText();
        loadVoiceSamples();
        break;
      case 'report':
        loadReport();
        break;
      default:
        break;
    }
  }

  async function reload() {
    await loadList();
    if (opened) {
      const row = rows.find((r) => r.id === opened.row.id) ?? opened.row;
      await open(row);
    }
  }

  return { reload, onEngine };
}
