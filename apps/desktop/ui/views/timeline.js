// What the views show of one recording's text: its transcript as revisions arrive, its insights
// by key, its speakers' labels, and their rendering.
import { h, fill, clock } from '../dom.js';
import { t } from '../i18n.js';

// The current transcript: a newer revision replaces the one it supersedes, also when the two
// arrive out of order (a command's answer racing the engine's events).
export class TranscriptModel {
  constructor() {
    this.byId = new Map();
    this.superseded = new Set();
    this.preview = null;
  }
  load(events) {
    this.byId.clear();
    this.superseded.clear();
    this.preview = null;
    for (const e of Array.isArray(events) ? events : []) this.apply(e);
  }
  apply(event) {
    if (!event || typeof event.id !== 'string') return;
    if (this.superseded.has(event.id)) return;
    if (event.supersedes) {
      this.superseded.add(event.supersedes);
      this.byId.delete(event.supersedes);
    }
    this.byId.set(event.id, event);
    if (this.preview && event.end_ms >= this.preview.end_ms) this.preview = null;
  }
  setPreview(preview) {
    this.preview = preview && preview.text ? preview : null;
  }
  events() {
    return [...this.byId.values()].sort(
      (a, b) => a.start_ms - b.start_ms || a.revision - b.revision);
  }
}

// The newest revision of every insight; retracted ones are not shown.
export class InsightModel {
  constructor() {
    this.byKey = new Map();
  }
  load(insights) {
    this.byKey.clear();
    for (const i of Array.isArray(insights) ? insights : []) this.apply(i);
  }
  apply(insight) {
    if (!insight || typeof insight.key !== 'string') return;
    const known = this.byKey.get(insight.key);
    if (known && known.revision > insight.revision) return;
    this.byKey.set(insight.key, insight);
  }
  insights() {
    return [...this.byKey.values()].filter((i) => i.state !== 'retracted');
  }
}

// Speaker index -> label, from a speaker list.
export function speakerLabels(speakers) {
  const labels = new Map();
  for (const s of Array.isArray(speakers) ? speakers : []) {
    if (s && typeof s.name === 'string' && s.name.trim()) labels.set(s.idx, s.name);
  }
  return labels;
}

function speakerLabel(labels, idx) {
  if (idx === undefined || idx === null) return null;
  return labels.get(idx) ?? t('Speaker {n}', { n: idx });
}

export function renderTranscript(container, model, labels = new Map()) {
  const rows = model.events().map((e) =>
    h('div', { class: 'segment', 'data-id': e.id },
      h('span', { class: 'time' }, clock(e.start_ms)),
      e.speaker !== undefined ? h('span', { class: 'speaker' }, speakerLabel(labels, e.speaker)) : null,
      h('span', { class: 'text' }, e.text ?? '')));
  if (model.preview) {
    rows.push(h('div', { class: 'segment preview' },
      h('span', { class: 'time' }, clock(model.preview.start_ms)),
      h('span', { class: 'text' }, model.preview.text)));
  }
  if (rows.length === 0) rows.push(h('p', { class: 'empty' }, t('No transcript yet.')));
  fill(container, rows);
}

// Read when asked, so that they are in the language in force.
function kindLabels() {
  return {
    key_point: t('Key point'), claim: t('Claim'), number: t('Number'), decision: t('Decision'),
    question: t('Question'), action: t('Action'), quote: t('Quote'), topic: t('Topic'),
    alert: t('Alert'),
  };
}

export function renderInsights(container, model) {
  const kinds = kindLabels();
  const items = model.insights().map((i) =>
    h('li', { class: `insight kind-${String(i.kind).replace(/[^a-z_]/g, '')} state-${String(i.state).replace(/[^a-z_]/g, '')}` },
      h('span', { class: 'kind' },
        Object.prototype.hasOwnProperty.call(kinds, i.kind) ? kinds[i.kind] : String(i.kind ?? '')),
      h('span', { class: 'text' }, i.text ?? ''),
      Array.isArray(i.evidence) && i.evidence.length > 0
        ? h('span', { class: 'evidence' }, i.evidence.map((e) => clock(e.start_ms)).join(', '))
        : null));
  fill(container, items.length > 0 ? h('ul', { class: 'insights' }, items)
    : h('p', { class: 'empty' }, t('No insights yet.')));
}

// Marks every case-insensitive occurrence of `query` in the transcript's text spans; answers the
// marks in document order.
export function highlight(container, query) {
  const marks = [];
  const pattern = query ? new RegExp(query.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'), 'giu') : null;
  for (const span of container.querySelectorAll('.segment .text')) {
    const text = span.textContent;
    if (!pattern) {
      span.textContent = text;
      continue;
    }
    const parts = [];
    let last = 0;
    for (const m of text.matchAll(pattern)) {
      if (m[0].length === 0) continue;
      if (m.index > last) parts.push(text.slice(last, m.index));
      const mark = h('mark', {}, m[0]);
      marks.push(mark);
      parts.push(mark);
      last = m.index + m[0].length;
    }
    if (last < text.length) parts.push(text.slice(last));
    fill(span, parts);
  }
  return marks;
}
