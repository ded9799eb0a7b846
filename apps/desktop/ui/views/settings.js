// The Settings view: who transcribes and summarises, the local transcription model, the
// interface language, and the browser extensions that may record tabs.
import { invoke } from '../ipc.js';
import { h, fill, ErrorLine, attempt } from '../dom.js';
import { createVoiceModelSection } from './voice_model.js';

export const LANGUAGES = [
  ['en', 'English'], ['es', 'Spanish'], ['de', 'German'], ['fr', 'French'], ['ja', 'Japanese'],
  ['ru', 'Russian'], ['zh', 'Chinese'], ['pt', 'Portuguese'],
];

const LOCAL_STATES = {
  disabled: 'Not in use', downloading: 'Downloading', loading: 'Loading', ready: 'Ready',
  failed: 'Failed',
};

// The language last chosen here; the core offers no command that reads it back.
const LANG_KEY = 'harkwell.output_lang';

// The extension ids typed in the field: separated by commas, semicolons, blanks or lines.
export function extensionIdsIn(typed) {
  return String(typed ?? '').split(/[\s,;]+/).filter((id) => id !== '');
}

// What the browsers' host registration came to, in words; `problem` when tabs cannot work.
export function hostLine(host) {
  const reason = host?.reason || 'no reason given';
  switch (host?.state) {
    case 'registered': {
      const n = Number(host.manifests) || 0;
      if (n === 0) {
        return {
          text: 'Browser host registered, but no supported browser is installed '
            + '(0 manifests written)',
          problem: true,
        };
      }
      return {
        text: `Browser host registered: ${n} manifest${n === 1 ? '' : 's'} written`, problem: false,
      };
    }
    case 'failed':
      return { text: `Browser host could not be registered: ${reason}`, problem: true };
    default:
      return { text: `Browser host not installed: ${reason}`, problem: true };
  }
}

function field(label, input) {
  return h('label', { class: 'field' }, h('span', {}, label), input);
}

function text(name) {
  return h('input', { type: 'text', name, autocomplete: 'off', spellcheck: 'false' });
}

function keyInput() {
  return h('input', { type: 'password', autocomplete: 'off', placeholder: 'API key' });
}

function megabytes(bytes) {
  return `${Math.round((Number(bytes) || 0) / 1e6)} MB`;
}

export function createSettingsView(root) {
  // ---- AI providers ----
  const aiError = new ErrorLine();
  const aiNote = h('p', { class: 'note', hidden: true });
  const mode = h('select', {}, h('option', { value: 'service' }, 'Harkwell service'),
    h('option', { value: 'custom' }, 'My own provider'));
  const asr = {
    provider: text('asr-provider'),
    protocol: h('select', {}, ['openai', 'moss', 'local'].map((p) => h('option', { value: p }, p))),
    base_url: text('asr-base-url'),
    model: text('asr-model'),
    language: text('asr-language'),
    api_key: keyInput(),
  };
  const llmMode = h('select', {}, h('option', { value: 'service' }, 'Harkwell service'),
    h('option', { value: 'custom' }, 'My own provider'));
  const llm = {
    provider: text('llm-provider'),
    base_url: text('llm-base-url'),
    model: text('llm-model'),
    api_key: keyInput(),
  };
  const liveModel = text('live-model');
  const reportModel = text('report-model');
  const asrCustom = h('fieldset', {},
    h('legend', {}, 'Transcription provider'),
    field('Provider', asr.provider), field('Protocol', asr.protocol), field('Address', asr.base_url),
    field('Model', asr.model), field('Language', asr.language), field('API key', asr.api_key));
  const llmCustom = h('fieldset', {},
    h('legend', {}, 'Summary provider'),
    field('Provider', llm.provider), field('Address', llm.base_url), field('Model', llm.model),
    field('API key', llm.api_key));
  const serviceModels = h('fieldset', {},
    h('legend', {}, 'Service models'),
    field('Live summaries', liveModel), field('Reports', reportModel));

  function toggleCustom() {
    asrCustom.hidden = mode.value !== 'custom';
    llmCustom.hidden = llmMode.value !== 'custom';
    serviceModels.hidden = mode.value !== 'service' && llmMode.value !== 'service';
  }
  toggleCustom();
  mode.addEventListener('change', toggleCustom);
  llmMode.addEventListener('change', toggleCustom);

  function showAi(view) {
    if (!view || typeof view !== 'object') return;
    mode.value = view.mode === 'custom' ? 'custom' : 'service';
    llmMode.value = view.llm_mode === 'custom' ? 'custom' : 'service';
    for (const key of ['provider', 'protocol', 'base_url', 'model', 'language']) {
      asr[key].value = view.asr?.[key] ?? '';
    }
    for (const key of ['provider', 'base_url', 'model']) llm[key].value = view.llm?.[key] ?? '';
    asr.api_key.value = '';
    llm.api_key.value = '';
    asr.api_key.placeholder = view.asr?.key_set ? 'Saved (type to replace)' : 'API key';
    llm.api_key.placeholder = view.llm?.key_set ? 'Saved (type to replace)' : 'API key';
    liveModel.value = view.live_model ?? '';
    reportModel.value = view.report_model ?? '';
    toggleCustom();
  }

  async function loadAi() {
    showAi(await attempt(aiError, () => invoke('ai_settings')));
  }

  async function saveAi() {
    aiNote.hidden = true;
    // An empty key field keeps the stored key.
    const key = (input) => (input.value.trim() === '' ? null : input.value);
    const settings = {
      mode: mode.value,
      llm_mode: llmMode.value,
      asr: {
        provider: asr.provider.value, protocol: asr.protocol.value, base_url: asr.base_url.value,
        model: asr.model.value, language: asr.language.value, api_key: key(asr.api_key),
      },
      llm: {
        provider: llm.provider.value, base_url: llm.base_url.value, model: llm.model.value,
        api_key: key(llm.api_key),
      },
      live_model: liveModel.value,
      report_model: reportModel.value,
    };
    const view = await attempt(aiError, () => invoke('save_ai_settings', { settings }));
    if (view === undefined) return;
    showAi(view);
    aiNote.textContent = 'Saved.';
    aiNote.hidden = false;
  }

  // ---- local model ----
  const localError = new ErrorLine();
  const online = h('input', { type: 'checkbox' });
  const enabled = h('input', { type: 'checkbox' });
  const model = h('select', {});
  const localState = h('p', { class: 'sub' });
  const progress = h('progress', { max: 1, value: 0, hidden: true });
  const retryButton = h('button', { type: 'button', hidden: true, onclick: () => applyLocal(true) },
    'Try again');
  let pollTimer = null;

  function showLocal(status) {
    if (!status || typeof status !== 'object') return;
    online.checked = Boolean(status.online);
    enabled.checked = Boolean(status.enabled);
    const models = Array.isArray(status.models) ? status.models : [];
    fill(model, models.map((m) => h('option', { value: m.id },
      `${m.label ?? m.id} (${megabytes(m.bytes)}${m.cached ? ', downloaded' : ''})`)));
    model.value = status.model;
    const parts = [LOCAL_STATES[status.state] ?? String(status.state ?? '')];
    if (status.active_model) parts.push(`in use: ${status.active_model}`);
    if (status.fallback_reason) parts.push(`standing in for the service (${status.fallback_reason})`);
    if (status.error) parts.push(status.error);
    localState.textContent = parts.join(' · ');
    const busy = status.state === 'downloading' || status.state === 'loading';
    progress.hidden = !(status.state === 'downloading' && status.total > 0);
    if (!progress.hidden) progress.value = Math.min(1, status.received / status.total);
    retryButton.hidden = status.state !== 'failed';
    // The core sends no event for the model's preparation: look again while it runs.
    clearTimeout(pollTimer);
    pollTimer = busy && !root.hidden ? setTimeout(loadLocal, 1500) : null;
  }

  async function loadLocal() {
    showLocal(await attempt(localError, () => invoke('local_asr_status')));
  }

  async function applyLocal(retry) {
    showLocal(await attempt(localError, () => invoke('set_local_asr', {
      online: online.checked, enabled: enabled.checked, model: model.value, retry,
    })));
  }

  // ---- language ----
  const langError = new ErrorLine();
  const lang = h('select', {},
    h('option', { value: '', disabled: true }, 'Choose…'),
    LANGUAGES.map(([code, name]) => h('option', { value: code }, name)));
  try {
    lang.value = localStorage.getItem(LANG_KEY) ?? '';
  } catch {
    lang.value = '';
  }
  lang.addEventListener('change', async () => {
    const chosen = lang.value;
    const ok = await attempt(langError, () => invoke('set_output_lang', { lang: chosen }).then(() => true));
    if (!ok) return;
    try {
      localStorage.setItem(LANG_KEY, chosen);
    } catch {
      // Remembering the choice is a convenience only.
    }
  });

  // ---- browser tabs ----
  const browserError = new ErrorLine();
  const idsError = new ErrorLine();
  const browserNote = h('p', { class: 'note', hidden: true });
  const hostState = h('p', { class: 'sub', role: 'status' });
  const builtin = h('p', { class: 'sub' });
  const ids = h('input', {
    type: 'text', name: 'extension-ids', autocomplete: 'off', spellcheck: 'false',
    'aria-label': 'Extension ids', placeholder: '32-letter ids, separated by commas',
  });
  idsError.el.id = 'extension-ids-error';
  ids.setAttribute('aria-describedby', idsError.el.id);

  function showBrowser(view) {
    if (!view || typeof view !== 'object') return;
    const line = hostLine(view.host);
    hostState.textContent = line.text;
    hostState.className = line.problem ? 'error' : 'sub';
    builtin.textContent = view.builtinId
      ? `Always allowed: Harkwell's own extension (${view.builtinId})` : '';
    ids.value = (Array.isArray(view.extensionIds) ? view.extensionIds : []).join(', ');
  }

  async function loadBrowser() {
    showBrowser(await attempt(browserError, () => invoke('browser_settings')));
  }

  async function saveBrowser() {
    browserNote.hidden = true;
    ids.removeAttribute('aria-invalid');
    const extensionIds = extensionIdsIn(ids.value);
    const view = await attempt(idsError, () => invoke('save_browser_settings', { extensionIds }));
    if (view === undefined) {
      ids.setAttribute('aria-invalid', 'true');
      return;
    }
    showBrowser(view);
    browserNote.textContent = 'Saved.';
    browserNote.hidden = false;
  }

  fill(root, h('div', { class: 'settings' },
    h('section', { class: 'panel' },
      h('h2', {}, 'Transcription and summaries'),
      h('form', { onsubmit: (e) => { e.preventDefault(); saveAi(); } },
        field('Transcription by', mode), asrCustom,
        field('Summaries by', llmMode), llmCustom, serviceModels,
        h('div', { class: 'actions' }, h('button', { type: 'submit', class: 'primary' }, 'Save'))),
      aiError.el, aiNote),
    h('section', { class: 'panel' },
      h('h2', {}, 'Local transcription model'),
      h('label', { class: 'check' }, online, 'Use the online transcription service'),
      h('label', { class: 'check' }, enabled, 'Use the local model when the service is unavailable'),
      field('Model', model),
      localState, progress,
      h('div', { class: 'actions' },
        h('button', { type: 'button', class: 'primary', onclick: () => applyLocal(false) }, 'Apply'),
        retryButton),
      localError.el),
    h('section', { class: 'panel' },
      h('h2', {}, 'Language'),
      field('Interface and summary language', lang),
      langError.el),
    h('section', { class: 'panel', 'aria-label': 'Browser tabs' },
      h('h2', {}, 'Browser tabs'),
      hostState, builtin, browserError.el,
      h('form', { onsubmit: (e) => { e.preventDefault(); saveBrowser(); } },
        field('Other extensions allowed to record tabs', ids), idsError.el,
        h('div', { class: 'actions' }, h('button', { type: 'submit', class: 'primary' }, 'Save'))),
      browserNote),
    createVoiceModelSection()));

  async function reload() {
    await Promise.all([loadAi(), loadLocal(), loadBrowser()]);
  }

  return { reload, onShow: loadLocal };
}
