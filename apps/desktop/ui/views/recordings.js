// The Recordings view: every recording, filtered by name, with a preview of its text, and one
// opened with its transcript (searchable), markers to play from, insights with their evidence to
// play, report and speakers, to rename or delete, listen to, summarize, transcribe again, copy and
// export.
import { invoke } from '../ipc.js';
import {
  h, fill, ErrorLine, attempt, recordingName, clock, when, confirmButton, statusLabel, errorText,
} from '../dom.js';
import { renderMarkdown } from '../markdown.js';
import { t } from '../i18n.js';
import { nameField } from '../name_limit.js';
import {
  TranscriptModel, InsightModel, speakerLabels, renderTranscript, renderInsights, highlight,
} from './timeline.js';
import { createRecordingActions } from './recording_actions.js';
import { isLive, speakerEditor, noSpeakersNote } from './speakers.js';
import { mountRecordingContext } from './context.js';
import { isReportFailure, reportFailureText, takeReportEvent } from '../report_failures.js';

const TAB_KEYS = ['transcript', 'insights', 'report', 'speakers'];

function tabLabel(key) {
  switch (key) {
    case 'transcript': return t('Transcript');
    case 'insights': return t('Insights');
    case 'report': return t('Report');
    default: return t('Speakers');
  }
}

// A recording's start, length and status on one line.
function rowFacts(row) {
  return t('{started} · {length} · {status}',
    { started: when(row.started_at), length: clock(row.audio_ms), status: statusLabel(row.status) });
}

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
      return text ? { text, cls: p.summary ? 'summary' : '' } : { text: t('No transcript yet.'), cls: 'empty' };
    } catch (e) {
      return { text: t('No preview: {reason}', { reason: errorText(e) }), cls: 'error' };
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
  const search = h('input', { type: 'search', placeholder: t('Search by name'), 'aria-label': t('Search recordings') });
  const listError = new ErrorLine();
  const list = h('ul', { class: 'recording-list' });

  const detailError = new ErrorLine();
  const title = h('h2', {}, '');
  const meta = h('p', { class: 'sub' });
  const nameBox = nameField({ placeholder: t('Name'), 'aria-label': t('Recording name') });
  const nameInput = nameBox.input;
  const tabButtons = new Map();
  const panels = new Map();
  const panelErrors = new Map();
  for (const key of TAB_KEYS) {
    tabButtons.set(key, h('button', { class: 'tab', onclick: () => showTab(key) }, tabLabel(key)));
    panels.set(key, h('div', { class: `tab-panel panel-${key}` }));
    panelErrors.set(key, new ErrorLine());
  }
  const findInput = h('input', { type: 'search', placeholder: t('Find in transcript'), 'aria-label': t('Find in transcript') });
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
      nameInput, h('button', { type: 'submit' }, t('Rename')),
      confirmButton(t('Delete'), t('Delete for good?'), () => remove(), { type: 'button', class: 'danger' }),
      nameBox.note),
    detailError.el,
    actions.el,
    h('section', { class: 'markers-section' }, h('h3', {}, t('Markers')), markersError.el, markersBox),
    h('div', { class: 'tabs' }, [...tabButtons.values()]),
    [...panels.values()]);
  const placeholder = h('p', { class: 'empty' }, t('Choose a recording.'));

  fill(panels.get('transcript'), panelErrors.get('transcript').el,
    h('form', { class: 'find', onsubmit: (e) => { e.preventDefault(); step(1); } },
      findInput,
      h('button', { type: 'button', onclick: () => step(-1) }, t('Previous')),
      h('button', { type: 'submit' }, t('Next')),
      findCount),
    transcriptBox);
  fill(panels.get('insights'), panelErrors.get('insights').el, insightsBox);
  fill(panels.get('report'), panelErrors.get('report').el, reportBox);
  fill(panels.get('speakers'), panelErrors.get('speakers').el, voiceSamples, speakersBox);

  fill(root, h('div', { class: 'recordings-grid' },
    h('section', { class: 'panel list-panel' },
      h('div', { class: 'panel-head' },
        h('h2', {}, t('Recordings')),
        h('button', { onclick: () => loadList() }, t('Refresh'))),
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
      ? h('li', { class: 'empty' }, rows.length === 0 ? t('No recordings yet.') : t('No recording matches.'))
      : shown.map((row) => {
        // A long name takes two lines at most; the whole of it shows on hover.
        const name = recordingName(row);
        const li = h('li', { class: opened && opened.row.id === row.id ? 'selected' : '' },
          h('button', { class: 'link', onclick: () => open(row) },
            h('span', { class: 'name', title: name }, name),
            h('span', { class: 'sub' }, rowFacts(row))));
        previews.attach(li, row);
        return li;
      }));
  }

  // ---- one recording ----

  function renderHeader() {
    title.textContent = recordingName(opened.row);
    title.title = title.textContent;
    meta.textContent = rowFacts(opened.row);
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
    nameBox.sync();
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
          : h('p', { class: 'empty' }, t('No report yet.')));
        return;
      }
      fill(reportBox,
        report.context_stale ? h('p', { class: 'note' }, t('The context changed after this report was written.')) : null,
        h('div', { class: 'markdown' }, renderMarkdown(report.body)),
        h('p', { class: 'sub' }, [
          report.is_final ? t('Final report') : t('Draft report'),
          report.model || null,
          report.created_at ? when(report.created_at) : null,
        ].filter(Boolean).join(' · ')));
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
      text = kept ? t('Voice samples from this recording are kept in Voices; deleting the recording keeps them.')
        : t('No voice samples were kept for this recording.');
    } catch (e) {
      text = t('Could not tell whether voice samples were kept: {reason}', { reason: errorText(e) });
    }
    if (opened === target) voiceSamples.textContent = text;
  }

  // ---- markers ----

  async function loadMarkers() {
    const target = opened;
    const markers = await attempt(markersError, () => invoke('recording_markers', { id: target.row.id }));
    if (!Array.isArray(markers) || opened !== target) return;
    fill(markersBox, markers.length === 0 ? h('p', { class: 'empty' }, t('No markers'))
      : h('ul', { class: 'marker-list' }, markers.map((m, i) => h('li', {},
        h('button', {
          type: 'button', class: 'link play-marker', title: t('Play from here'),
          onclick: () => actions.playAt(m.at_ms),
        }, h('span', { class: 'time' }, clock(m.at_ms)),
        h('span', { class: 'label' }, typeof m.label === 'string' && m.label.trim() ? m.label
          : t('Marker {number}', { number: i + 1 })))))));
  }

  function applySpeakers(speakers) {
    opened.speakers = Array.isArray(speakers) ? speakers : [];
    opened.labels = speakerLabels(opened.speakers);
    fill(speakersBox, opened.speakers.length === 0 ? noSpeakersNote() :
      h('table', { class: 'speakers' },
        h('thead', {}, h('tr', {}, h('th', {}, t('Speaker')), h('th', {}, t('Speaking time')),
          h('th', {}, t('Segments')), h('th', {}, t('Suggested voice')))),
        h('tbody', {}, opened.speakers.map((s) => h('tr', {},
          h('td', {}, s.name ?? t('Speaker {idx}', { idx: s.idx })),
          h('td', {}, clock(s.speech_ms)),
          h('td', {}, String(s.segments ?? 0)),
          h('td', {}, s.suggestion ? t('{name} ({percent}%)',
            { name: s.suggestion.name, percent: Math.round((s.suggestion.score ?? 0) * 100) }) : ''))))));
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
      marks.length === 1 ? t('1 match') : t('{count} matches', { count: marks.length });
    if (scroll && marks.length > 0) step(1);
  }

  function step(direction) {
    if (marks.length === 0) return;
    marks[current]?.classList.remove('current');
    current = (current + direction + marks.length) % marks.length;
    marks[current].classList.add('current');
    marks[current].scrollIntoView({ block: 'center' });
    findCount.textContent = t('{current} of {total}', { current: current + 1, total: marks.length });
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
