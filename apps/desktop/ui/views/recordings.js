// The Recordings view: every recording, filtered by name, and one opened with its transcript
// (searchable), insights with their evidence to play, report and speakers, to rename or delete,
// listen to, summarize, copy and export.
import { invoke } from '../ipc.js';
import {
  h, fill, ErrorLine, attempt, recordingName, clock, when, confirmButton, statusLabel,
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

export function createRecordingsView(root) {
  let rows = [];
  let opened = null; // {row, transcript, insights, speakers, labels}
  let marks = [];
  let current = -1;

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
  fill(panels.get('speakers'), panelErrors.get('speakers').el, speakersBox);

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
        opened.row = row;
        renderHeader();
        actions.reset(row);
        // A recording's last "speakers" event comes before it stops: the panel's live renames
        // give way to naming only once the list shows it stopped.
        if (opened.speakers && isLive(row.status) !== wasLive) applySpeakers(opened.speakers);
      }
    }
  }

  function renderList() {
    const q = search.value.trim().toLocaleLowerCase();
    const shown = q ? rows.filter((r) => recordingName(r).toLocaleLowerCase().includes(q)) : rows;
    fill(list, shown.length === 0
      ? h('li', { class: 'empty' }, rows.length === 0 ? 'No recordings yet.' : 'No recording matches.')
      : shown.map((row) => h('li', { class: opened && opened.row.id === row.id ? 'selected' : '' },
        h('button', { class: 'link', onclick: () => open(row) },
          h('span', { class: 'name' }, recordingName(row)),
          h('span', { class: 'sub' },
            `${when(row.started_at)} · ${clock(row.audio_ms)} · ${statusLabel(row.status)}`)))));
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
    mountRecordingContext(detail, row);
    await Promise.all([loadTranscript(), loadInsights(), loadReport(), loadSpeakers()]);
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
      if (!row || row.status !== event.status) reloadListSoon();
      if (isReportFailure(event) && opened && opened.row.id === event.session_id) loadReport();
      return;
    }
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
