// The "Recording" panel: where recordings are kept (recording_folder.js), when a recording stops
// by itself, what its live summary asks for, and whether speakers are told apart by their voices.
// Each part saves on its own, so that a refusal stands under the part that caused it and leaves
// the others as they are.
import { invoke } from '../../ipc.js';
import { h, ErrorLine, attempt } from '../../dom.js';
import { field, NoteLine } from './common.js';
import { t } from '../../i18n.js';
import { statusLine } from '../voice_model.js';
import { recordingFolderPart } from './recording_folder.js';

// The non-empty lines of a text box, without the spaces around them.
export function linesOf(value) {
  return String(value ?? '').split('\n').map((l) => l.trim()).filter((l) => l !== '');
}

// A focus point as one line: "description: keyword, keyword". The description ends at the first
// colon; a point without keywords is its description alone.
export function focusLine(point) {
  const keywords = Array.isArray(point?.keywords) ? point.keywords : [];
  const description = String(point?.description ?? '');
  return keywords.length ? `${description}: ${keywords.join(', ')}` : description;
}

export function focusOf(line) {
  const colon = line.indexOf(':');
  if (colon < 0) return { description: line.trim(), keywords: [] };
  return {
    description: line.slice(0, colon).trim(),
    keywords: line.slice(colon + 1).split(',').map((k) => k.trim()).filter((k) => k !== ''),
  };
}

// The minutes typed into `input` as a whole number, or null when it holds none.
function minutesIn(input) {
  const typed = input.value.trim();
  return /^\d+$/.test(typed) ? Number(typed) : null;
}

function minutesInput(name, label) {
  return h('input', { type: 'number', name, min: '0', step: '1', inputmode: 'numeric', 'aria-label': label });
}

function autoStopPart() {
  const silence = minutesInput('silence-minutes', t('Stop after this many minutes of silence'));
  const max = minutesInput('max-minutes', t('Stop after this many minutes in all'));
  const error = new ErrorLine();
  const note = new NoteLine();

  function show(view) {
    if (!view || typeof view !== 'object') return;
    silence.value = String(view.silence_minutes ?? '');
    max.value = String(view.max_minutes ?? '');
  }

  async function load() {
    note.clear();
    show(await attempt(error, () => invoke('auto_stop_settings')));
  }

  async function save() {
    note.clear();
    const silenceMinutes = minutesIn(silence);
    const maxMinutes = minutesIn(max);
    if (silenceMinutes === null || maxMinutes === null) {
      error.show(new Error(t('Type a whole number of minutes (0 for no limit).')));
      return;
    }
    const view = await attempt(error, () => invoke('save_auto_stop', { silenceMinutes, maxMinutes }));
    if (view === undefined) return;
    show(view);
    note.say(t('Saved. Recordings started from now on use these limits.'));
  }

  // Interactive validation stays off: a value the settings refuse is sent, and the refusal said.
  const el = h('div', { class: 'part', 'data-part': 'auto-stop' },
    h('h3', {}, t('Automatic stop')),
    h('p', { class: 'sub' },
      t('A recording stops by itself after a stretch of silence or once it has run this long. '
      + '0 turns a limit off; each is at most 1440 minutes (one day).')),
    h('form', { novalidate: true, onsubmit: (e) => { e.preventDefault(); save(); } },
      field(t('After silence (minutes)'), silence),
      field(t('Longest recording (minutes)'), max),
      h('div', { class: 'actions' }, h('button', { type: 'submit', class: 'primary' }, t('Save')))),
    error.el, note.el);
  return { el, load };
}

function liveSummaryPart() {
  const box = (name, label, rows, placeholder) => h('textarea', {
    name, rows: String(rows), 'aria-label': label, placeholder, spellcheck: 'false',
  });
  const sections = box('summary-headings', t('Summary headings, one per line'), 3,
    t('Decisions\nNext steps'));
  const instructions = box('summary-instructions', t('Instructions for the summary'), 4,
    t('What the summary should pay attention to'));
  const glossary = box('summary-glossary', t('Glossary, one term per line'), 3,
    t('Names and words the transcript often gets wrong'));
  const focus = box('summary-focus', t('Focus points, one per line'), 3,
    t('Pricing: price, discount, budget'));
  const error = new ErrorLine();
  const note = new NoteLine();

  function show(profile) {
    if (!profile || typeof profile !== 'object') return;
    sections.value = (profile.sections ?? []).join('\n');
    instructions.value = profile.instructions ?? '';
    glossary.value = (profile.glossary ?? []).join('\n');
    focus.value = (profile.focus ?? []).map(focusLine).join('\n');
  }

  async function load() {
    note.clear();
    show(await attempt(error, () => invoke('live_summary_settings')));
  }

  async function save() {
    note.clear();
    const profile = {
      sections: linesOf(sections.value),
      instructions: instructions.value.trim(),
      glossary: linesOf(glossary.value),
      focus: linesOf(focus.value).map(focusOf),
    };
    const saved = await attempt(error, () => invoke('save_live_summary_settings', { profile }));
    if (saved === undefined) return;
    show(saved);
    note.say(t('Saved. Recordings started from now on summarise this way.'));
  }

  const el = h('div', { class: 'part', 'data-part': 'live-summary' },
    h('h3', {}, t('Live summary')),
    h('p', { class: 'sub' },
      t('How the summary written while a recording runs is laid out. Up to 10 headings and 60 '
      + 'glossary terms of at most 80 characters each, instructions of at most 2000 characters, '
      + 'and up to 12 focus points, each written as what it is about, a colon, then up to 10 '
      + 'keywords separated by commas.')),
    h('form', { onsubmit: (e) => { e.preventDefault(); save(); } },
      field(t('Headings (one per line)'), sections),
      field(t('Instructions'), instructions),
      field(t('Glossary (one term per line)'), glossary),
      field(t('Focus points (one per line)'), focus),
      h('div', { class: 'actions' }, h('button', { type: 'submit', class: 'primary' }, t('Save')))),
    error.el, note.el);
  return { el, load };
}

function voiceprintsPart() {
  const enabled = h('input', { type: 'checkbox', name: 'voiceprints' });
  const enabledError = new ErrorLine();
  const status = h('p', { class: 'sub', 'data-voiceprints': 'status' });
  const autoCreate = h('input', { type: 'checkbox', name: 'voiceprints-auto-create' });
  const afterOnly = h('input', { type: 'checkbox', name: 'voiceprints-after-only' });
  const optionsError = new ErrorLine();
  let options = null;

  function showStatus(next) {
    if (!next || typeof next !== 'object') return;
    enabled.checked = next.state !== 'off';
    status.textContent = statusLine(next);
  }

  function showOptions(next) {
    if (!next || typeof next !== 'object') return;
    options = next;
    autoCreate.checked = Boolean(options.auto_create);
    afterOnly.checked = Boolean(options.after_only);
  }

  async function load() {
    const [model, opts] = await Promise.all([
      attempt(enabledError, () => invoke('voice_model_status')),
      attempt(optionsError, () => invoke('voiceprint_options')),
    ]);
    showStatus(model);
    showOptions(opts);
  }

  enabled.addEventListener('change', async () => {
    const wanted = enabled.checked;
    const next = await attempt(enabledError, () => invoke('set_voiceprints', { enabled: wanted }));
    // Refused: the switch shows what is stored.
    if (next === undefined) enabled.checked = !wanted;
    else showStatus(next);
  });

  // Saves run one after another; only the last one's answer is shown, so that boxes ticked in a
  // quick row do not flicker back while the earlier saves answer.
  let queue = Promise.resolve();
  let queued = 0;
  function saveOption(args) {
    queued += 1;
    queue = queue.then(async () => {
      const next = await attempt(optionsError, () => invoke('set_voiceprint_options', args));
      if (next !== undefined) options = next;
      queued -= 1;
      if (queued === 0 || next === undefined) showOptions(options);
    });
  }
  autoCreate.addEventListener('change', () => saveOption({ autoCreate: autoCreate.checked }));
  afterOnly.addEventListener('change', () => saveOption({ afterOnly: afterOnly.checked }));

  const el = h('div', { class: 'part', 'data-part': 'voiceprints' },
    h('h3', {}, t('Speakers')),
    h('label', { class: 'check' }, enabled, t('Tell speakers apart by their voices')),
    enabledError.el,
    status,
    h('label', { class: 'check' }, autoCreate,
      t('Remember new voices by themselves (speakers with at least a few turns of speech)')),
    h('label', { class: 'check' }, afterOnly,
      t('Name speakers only once a recording has finished, not while it runs')),
    optionsError.el);
  return { el, load };
}

export function createRecordingPanel() {
  const parts = [recordingFolderPart(), autoStopPart(), liveSummaryPart(), voiceprintsPart()];
  const el = h('section', { class: 'panel', 'aria-label': t('Recording') },
    h('h2', {}, t('Recording')), parts.map((p) => p.el));
  return {
    id: 'recording', title: t('Recording'), el,
    onShow: () => Promise.all(parts.map((p) => p.load())),
  };
}
