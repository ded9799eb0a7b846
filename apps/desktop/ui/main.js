// The page's start: its fault reports, the language of its texts, navigation between the three
// views, the status line, and the UI events handed to whichever part needs them.
import { listen } from './ipc.js';
import { installPageErrors, sayPageProblem } from './page_errors.js';
import { t, translateMarked } from './i18n.js';
import { startInLanguage, reopenedForLanguage } from './page_language.js';
import { setNavigator } from './navigation.js';
import { viewShown } from './usage.js';

// First, so that a fault while the views build is reported too.
document.getElementById('status-line').before(installPageErrors());

try {
  // Before any view is built: every module reads its texts in the language in force.
  try {
    await startInLanguage();
  } catch (e) {
    sayPageProblem(t('The interface language could not be read, so the page is in English: {reason}',
      { reason: e && e.message ? e.message : String(e) }));
  }
  translateMarked(document);
  await build();
} finally {
  // Page tests wait for this before they drive the page.
  document.documentElement.dataset.ready = 'true';
}

async function build() {
  const [
    { createRecordView }, { createRecordingsView }, { createSettingsView }, { createAssistantPanel },
    { createStatusLine },
  ] = await Promise.all([
    import('./views/record.js'), import('./views/recordings.js'), import('./views/settings.js'),
    import('./views/assistant.js'), import('./status.js'),
  ]);
  const sections = {
    record: document.getElementById('view-record'),
    recordings: document.getElementById('view-recordings'),
    settings: document.getElementById('view-settings'),
  };
  const views = {
    record: createRecordView(sections.record),
    recordings: createRecordingsView(sections.recordings),
    settings: createSettingsView(sections.settings),
  };
  createAssistantPanel(sections.record);
  const status = createStatusLine(document.getElementById('status-line'));

  const navButtons = document.querySelectorAll('#nav button[data-view]');
  function show(name) {
    for (const [key, section] of Object.entries(sections)) section.hidden = key !== name;
    for (const button of navButtons) {
      const active = button.dataset.view === name;
      button.classList.toggle('active', active);
      if (active) button.setAttribute('aria-current', 'page');
      else button.removeAttribute('aria-current');
    }
    views[name].onShow?.();
    viewShown(name);
  }
  for (const button of navButtons) button.addEventListener('click', () => show(button.dataset.view));
  setNavigator((view, panel) => {
    // The panel first, so that showing the view loads only the panel asked for.
    if (panel) views[view].showPanel?.(panel);
    show(view);
  });

  listen('engine', (event) => {
    views.record.onEngine(event);
    views.recordings.onEngine(event);
    status.onEngine(event);
  });
  // Events were lost: what the page holds may be stale, so read everything again.
  listen('engine_lagged', () => {
    for (const view of Object.values(views)) view.reload();
    status.reload();
  });
  listen('app-update', (state) => status.onUpdate(state));
  listen('browser-sources', (tabs) => views.record.onBrowserSources(tabs));

  if (reopenedForLanguage()) {
    views.settings.showPanel('language');
    show('settings');
  } else {
    show('record');
  }
  for (const view of Object.values(views)) view.reload();
  status.reload();
}
