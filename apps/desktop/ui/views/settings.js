// The Settings view: an index of panels beside the one panel shown. A panel reads its state each
// time it is shown and saves through its own command; a refusal stands beside the control that
// caused it. The panels live in views/settings/.
import { h } from '../dom.js';
import { t } from '../i18n.js';
import { createAiPanel } from './settings/ai.js';
import { createLocalModelPanel } from './settings/local_model.js';
import { createLanguagePanel } from './settings/language.js';
import { createRecordingPanel } from './settings/recording.js';
import { createMicrophonePanel } from './settings/microphone.js';
import { createAccountPanel } from './settings/account.js';
import { createVoiceAssistantPanel } from './settings/voice_assistant.js';
import { createAssistantsPanel } from './settings/assistants.js';
import { createBrowserPanel } from './settings/browser.js';
import { createDiagnosticsPanel } from './settings/diagnostics.js';
import { createVoiceModelSection } from './voice_model.js';
import { createVoicesPanel } from './voices.js';
import { createContextProjectsPanel } from './context.js';

export { LANGUAGES } from './settings/language.js';
export { extensionIdsIn, hostLine } from './settings/browser.js';

// A panel that another module appends to a parent given to it; it loads itself when made, and
// again when shown if it says how (the context projects keep an edit in progress instead).
function mounted(id, title, create) {
  const el = h('div', { class: 'mounted' });
  const made = create(el);
  return { id, title, el, onShow: made.onShow };
}

export function createSettingsView(root) {
  let current = null;
  const panels = [
    createAiPanel({ showPanel: (id) => show(id) }),
    createLocalModelPanel({ isShown: () => !root.hidden && current === 'local-model' }),
    createLanguagePanel(),
    createRecordingPanel(),
    createMicrophonePanel(),
    createAccountPanel(),
    createVoiceAssistantPanel(),
    { id: 'speaker-model', title: t('Speaker model'), ...createVoiceModelSection() },
    mounted('voices', t('Voices'), createVoicesPanel),
    mounted('context-projects', t('Context projects'), createContextProjectsPanel),
    createAssistantsPanel(),
    createBrowserPanel(),
    createDiagnosticsPanel(),
  ];

  const tabs = new Map();
  const boxes = new Map();
  const busy = new Map(); // panel id -> loads running
  for (const panel of panels) {
    const box = h('div', {
      class: 'settings-panel', role: 'tabpanel', id: `settings-${panel.id}`,
      'data-panel': panel.id, 'aria-label': panel.title, hidden: true,
    }, panel.el);
    const tab = h('button', {
      type: 'button', role: 'tab', 'data-panel': panel.id, 'aria-controls': box.id,
      'aria-selected': 'false', onclick: () => show(panel.id),
    }, panel.title);
    tabs.set(panel.id, tab);
    boxes.set(panel.id, box);
  }

  // Runs the panel's load; while any runs the panel says it is busy, which the page's tests wait
  // out as a reader waits for the panel to fill.
  async function load(panel) {
    if (!panel.onShow) return;
    const box = boxes.get(panel.id);
    busy.set(panel.id, (busy.get(panel.id) ?? 0) + 1);
    box.setAttribute('aria-busy', 'true');
    try {
      await panel.onShow();
    } finally {
      const left = busy.get(panel.id) - 1;
      busy.set(panel.id, left);
      if (left === 0) box.removeAttribute('aria-busy');
    }
  }

  function show(id) {
    const panel = panels.find((p) => p.id === id) ?? panels[0];
    current = panel.id;
    for (const [key, box] of boxes) box.hidden = key !== current;
    for (const [key, tab] of tabs) {
      tab.setAttribute('aria-selected', String(key === current));
      tab.classList.toggle('active', key === current);
    }
    if (!root.hidden) load(panel);
  }

  root.replaceChildren(h('div', { class: 'settings' },
    h('div', { class: 'settings-index', role: 'tablist', 'aria-orientation': 'vertical',
      'aria-label': t('Settings panels') }, [...tabs.values()]),
    h('div', { class: 'settings-panels' }, [...boxes.values()])));
  show(panels[0].id);

  async function reload() {
    await Promise.all(panels.filter((p) => p.reload).map((p) => p.reload()));
  }

  // Shown again: the panel in view reads its state anew.
  function onShow() {
    load(panels.find((p) => p.id === current));
  }

  return { reload, onShow, showPanel: show };
}
