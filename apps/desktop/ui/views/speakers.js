// The speakers panel's editing: naming a speaker (while the recording runs, renaming its voice)
// and handing a stretch of the recording, chosen in the transcript or typed, to a voice. Every
// edit answers the recording's speaker list, shown at once; the engine's "speakers" events keep
// it current afterwards. A recording without speakers says why when no speaker model can tell
// voices apart, and leads to where one is fetched.
import { invoke } from '../ipc.js';
import { h, ErrorLine, attempt } from '../dom.js';
import { t } from '../i18n.js';
import { NAME_LIMIT } from '../name_limit.js';
import { goTo } from '../navigation.js';

const LIVE = new Set(['capturing', 'paused', 'reconnecting']);

// Whether a recording in this status takes live renames.
export function isLive(status) {
  return LIVE.has(status);
}

// The stretch [start_ms, end_ms) that the transcript events with these ids span, or null.
export function stretchOf(ids, events) {
  let start = null;
  let end = null;
  for (const e of Array.isArray(events) ? events : []) {
    if (!ids.has(e.id)) continue;
    if (start === null || e.start_ms < start) start = e.start_ms;
    if (end === null || e.end_ms > end) end = e.end_ms;
  }
  return start === null || end === null || end <= start ? null : { start_ms: start, end_ms: end };
}

// The voices a stretch can go to: those of the recording's speakers, once each, by name.
export function voiceChoices(speakers) {
  const seen = new Map();
  for (const s of Array.isArray(speakers) ? speakers : []) {
    if (typeof s.profile_id === 'string' && typeof s.name === 'string' && !seen.has(s.profile_id)) {
      seen.set(s.profile_id, s.name);
    }
  }
  return [...seen].map(([id, name]) => ({ id, name })).sort((a, b) => a.name.localeCompare(b.name));
}

// The ids of the transcript segments the page's selection touches inside `container`.
function selectedIds(container) {
  const ids = new Set();
  const selection = typeof window !== 'undefined' ? window.getSelection?.() : null;
  if (!selection || selection.rangeCount === 0 || selection.isCollapsed) return ids;
  const range = selection.getRangeAt(0);
  for (const el of container.querySelectorAll('.segment[data-id]')) {
    if (range.intersectsNode(el)) ids.add(el.getAttribute('data-id'));
  }
  return ids;
}

// Names being typed, by recording and speaker: a running recording's "speakers" events rebuild
// the panel every few seconds, and a half-typed name (and its focus) must survive that.
const drafts = new Map();
let focused = null;

// The editor below the speaker table. `row` is the open recording, `speakers` its list,
// `transcript` () => {container, events} of the shown transcript, `apply(list)` shows an answer.
export function speakerEditor(row, speakers, transcript, apply) {
  const error = new ErrorLine();
  const live = isLive(row.status);

  async function run(command, args) {
    const list = await attempt(error, () => invoke(command, { id: row.id, ...args }));
    if (Array.isArray(list)) apply(list);
  }

  const names = (Array.isArray(speakers) ? speakers : []).map((s) => {
    const key = `${row.id}:${s.idx}`;
    const input = h('input', {
      type: 'text', value: drafts.get(key) ?? s.name ?? '', maxlength: NAME_LIMIT, placeholder: t('Name'),
      'aria-label': t('Name of speaker {number}', { number: Number(s.idx) + 1 }),
      oninput: () => drafts.set(key, input.value),
      onfocus: () => { focused = key; },
      onblur: () => { if (focused === key && input.isConnected) focused = null; },
    });
    if (focused === key) setTimeout(() => { if (input.isConnected) input.focus(); }, 0);
    return h('form', {
      class: 'speaker-name', 'data-idx': s.idx,
      onsubmit: (e) => {
        e.preventDefault();
        const name = input.value;
        drafts.delete(key);
        if (live) run('edit_live_speaker', { idx: s.idx, name });
        else run('name_speaker', name.trim() === '' ? { idx: s.idx } : { idx: s.idx, name });
      },
    }, input, h('button', { type: 'submit' }, live ? t('Rename now') : t('Save name')),
    live || !s.profile_id ? null :
      h('button', { type: 'button', onclick: () => run('name_speaker', { idx: s.idx }) }, t('No voice')));
  });

  const from = h('input', { type: 'number', min: 0, step: 0.1, 'aria-label': t('From (seconds)'), placeholder: t('From s') });
  const to = h('input', { type: 'number', min: 0, step: 0.1, 'aria-label': t('To (seconds)'), placeholder: t('To s') });
  const voice = h('select', { 'aria-label': t('Voice') },
    h('option', { value: '' }, t('No voice')),
    voiceChoices(speakers).map((v) => h('option', { value: v.id }, v.name)));
  const useSelection = h('button', {
    type: 'button',
    onclick: () => {
      const shown = transcript();
      const stretch = stretchOf(selectedIds(shown.container), shown.events);
      if (!stretch) {
        error.show(new Error(t('Select part of the transcript first')));
        return;
      }
      error.clear();
      from.value = String(stretch.start_ms / 1000);
      to.value = String(stretch.end_ms / 1000);
    },
  }, t('Use transcript selection'));
  const assign = h('form', {
    class: 'speaker-override',
    onsubmit: (e) => {
      e.preventDefault();
      const args = {
        startMs: Math.round(Number(from.value) * 1000),
        endMs: Math.round(Number(to.value) * 1000),
      };
      if (voice.value !== '') args.voiceId = voice.value;
      run('set_speaker_override', args);
    },
  }, useSelection,
  h('label', { class: 'number-field' }, h('span', {}, t('From (s)')), from),
  h('label', { class: 'number-field' }, h('span', {}, t('To (s)')), to),
  voice, h('button', { type: 'submit' }, t('Assign')));

  return h('div', { class: 'speaker-editor' }, error.el, names,
    h('p', { class: 'sub' }, t('Assign a stretch of the recording to a voice:')), assign);
}

// What a recording without speakers says, from the speaker model's status
// ("voice_model_status"): {text, action, panel} where `action` names the button that leads to
// `panel` of Settings ('' for none). A ready model (or one not known) leaves "No speakers yet.".
export function speakerModelNeed(status) {
  const state = status && typeof status === 'object' ? status.state : null;
  const reason = typeof status?.error === 'string' ? status.error.trim() : '';
  switch (state) {
    case 'failed':
      return {
        text: reason
          ? t('Speakers are not told apart: the speaker model could not be prepared ({reason}).',
            { reason })
          : t('Speakers are not told apart: the speaker model could not be prepared.'),
        action: t('Get the speaker model in Settings'), panel: 'speaker-model',
      };
    case 'missing':
      return {
        text: t('Speakers are not told apart: no speaker model is prepared yet.'),
        action: t('Get the speaker model in Settings'), panel: 'speaker-model',
      };
    case 'off':
      return {
        text: t('Speakers are not told apart: voiceprints are switched off.'),
        action: t('Switch voiceprints on in Settings'), panel: 'recording',
      };
    case 'downloading':
    case 'loading':
      return {
        text: t('The speaker model is being prepared; speakers are told apart once it is ready.'),
        action: '', panel: '',
      };
    default:
      return { text: t('No speakers yet.'), action: '', panel: '' };
  }
}

// While the speaker model is fetched or loaded, the line reads its state again this often.
const PREPARING_POLL_MS = 1000;

// The Speakers tab's line for a recording without speakers: "No speakers yet." at once, then why
// and the way to a speaker model once the model's status is read (again while it is prepared,
// until the line leaves the page).
export function noSpeakersNote() {
  const words = h('p', { class: 'empty' }, t('No speakers yet.'));
  const go = h('button', { type: 'button', hidden: true });
  const el = h('div', { class: 'no-speakers' }, words, h('div', { class: 'actions' }, go));
  let panel = '';
  go.addEventListener('click', () => goTo('settings', panel));
  let reads = 0;
  const read = () => invoke('voice_model_status').then((status) => {
    reads += 1;
    const need = speakerModelNeed(status);
    words.textContent = need.text;
    panel = need.panel;
    go.textContent = need.action;
    go.hidden = need.action === '';
    el.classList.toggle('warning', need.panel !== '');
    const preparing = status?.state === 'downloading' || status?.state === 'loading';
    // The first read may come before the line is put on the page.
    if (preparing && (el.isConnected || reads === 1)) setTimeout(read, PREPARING_POLL_MS);
  }, (e) => {
    words.textContent = t('No speakers yet. The speaker model’s state could not be read: {reason}',
      { reason: e?.message ?? String(e) });
  });
  read();
  return el;
}
