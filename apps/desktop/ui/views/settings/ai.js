// The "Transcription and summaries" panel: who transcribes and who summarises (the Harkwell
// service or the user's own providers), the providers' fields and keys, a test of the summary
// provider as typed, and the service's models and where it is reached. Choosing the service says
// that it needs a sign-in and offers it.
import { invoke } from '../../ipc.js';
import { h, ErrorLine, attempt } from '../../dom.js';
import { field, text, keyInput, NoteLine } from './common.js';
import { account, followAccount, loadAccount, signedInEmail } from './account_state.js';

// What the service choice needs from the account, in words; `offer` when a sign-in can help.
export function serviceNeed(s) {
  if (!s.known) return { text: '', offer: false };
  if (!s.configuration?.enabled) {
    return {
      text: 'The Harkwell service needs a sign-in, which this build does not offer.', offer: false,
    };
  }
  if (s.error) {
    return {
      text: 'The Harkwell service needs a sign-in; the account service is unavailable right now.',
      offer: true,
    };
  }
  if (s.record) {
    const email = signedInEmail(s);
    return { text: email ? `Uses your account (${email}).` : 'Uses your account.', offer: false };
  }
  return { text: 'The Harkwell service needs a sign-in.', offer: true };
}

// What a passed provider test says.
function testAnswer(result) {
  const ms = Number(result?.latency_ms);
  return Number.isFinite(ms) ? `Answered in ${Math.round(ms)} ms` : 'Answered.';
}

// An empty key field keeps the stored key.
function typedKey(input) {
  return input.value.trim() === '' ? null : input.value;
}

// Where the Harkwell service is reached ("save_service_settings"): the hosted service or one the
// user runs, with an optional service token. It saves apart from the panel's other choices, so
// its refusal stands beside its own button.
function serviceConnection() {
  const error = new ErrorLine();
  const note = new NoteLine();
  const env = h('select', { name: 'service-env', 'aria-label': 'Harkwell service at' },
    h('option', { value: 'cloud' }, 'The hosted Harkwell service'),
    h('option', { value: 'local' }, 'A Harkwell service I run'));
  const localUrl = text('service-local-url', { placeholder: 'http://127.0.0.1:8000' });
  const token = keyInput({ name: 'service-token', placeholder: 'Service token' });
  const reached = h('p', { class: 'sub service-url' });
  const localField = field('Service address', localUrl);
  const removeToken = h('button', { type: 'button', onclick: () => save(''), hidden: true },
    'Remove saved token');
  let saving = false;

  function toggleLocal() {
    localField.hidden = env.value !== 'local';
  }
  env.addEventListener('change', toggleLocal);

  function show(view) {
    if (!view || typeof view !== 'object') return;
    env.value = view.env === 'local' ? 'local' : 'cloud';
    localUrl.value = view.local_url ?? '';
    token.value = '';
    // Without a token the hosted service takes the signed-in account's.
    token.placeholder = view.token_set ? 'Saved (type to replace)' : 'None saved';
    removeToken.hidden = !view.token_set;
    reached.textContent = view.service_url ? `Reached at ${view.service_url}` : '';
    toggleLocal();
  }

  // `tokenValue` undefined: the token as typed (blank keeps the saved one); '' removes it.
  async function save(tokenValue) {
    if (saving) return;
    saving = true;
    note.clear();
    try {
      const args = {
        env: env.value,
        // The hosted service needs no address: the stored one is kept for a later switch.
        localUrl: env.value === 'local' ? localUrl.value : '',
        token: tokenValue === undefined ? typedKey(token) : tokenValue,
      };
      const view = await attempt(error, () => invoke('save_service_settings', args));
      if (view === undefined) return;
      show(view);
      note.say(tokenValue === '' ? 'Token removed.' : 'Saved.');
    } finally {
      saving = false;
    }
  }

  const el = h('fieldset', { class: 'service-connection' },
    h('legend', {}, 'Service connection'),
    field('Harkwell service at', env), localField, field('Service token', token), reached,
    h('div', { class: 'actions' },
      h('button', { type: 'button', onclick: () => save() }, 'Save connection'), removeToken),
    error.el, note.el);
  return { el, show };
}

export function createAiPanel({ showPanel }) {
  const error = new ErrorLine();
  const note = new NoteLine();
  const serviceChoice = () => [h('option', { value: 'service' }, 'Harkwell service'),
    h('option', { value: 'custom' }, 'My own provider')];
  const mode = h('select', { 'aria-label': 'Transcription by' }, serviceChoice());
  const llmMode = h('select', { 'aria-label': 'Summaries by' }, serviceChoice());
  const asr = {
    provider: text('asr-provider'),
    protocol: h('select', {}, ['openai', 'moss', 'local'].map((p) => h('option', { value: p }, p))),
    base_url: text('asr-base-url'),
    model: text('asr-model'),
    language: text('asr-language'),
    api_key: keyInput(),
  };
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
  const connection = serviceConnection();

  // The summary provider's test: one short request with the fields as typed, nothing saved.
  const testError = new ErrorLine();
  const testNote = new NoteLine();
  const testButton = h('button', { type: 'button', onclick: () => testProvider() }, 'Test');
  async function testProvider() {
    if (testButton.disabled) return;
    testNote.clear();
    testButton.disabled = true;
    testButton.setAttribute('aria-busy', 'true');
    testButton.textContent = 'Testing…';
    try {
      const result = await attempt(testError, () => invoke('test_llm_settings', {
        llm: {
          provider: llm.provider.value, base_url: llm.base_url.value, model: llm.model.value,
          api_key: typedKey(llm.api_key),
        },
      }));
      if (result !== undefined) testNote.say(testAnswer(result));
    } finally {
      testButton.disabled = false;
      testButton.removeAttribute('aria-busy');
      testButton.textContent = 'Test';
    }
  }
  llmCustom.append(h('div', { class: 'actions provider-test' }, testButton), testError.el,
    testNote.el);

  // One line under each choice of the service: what it needs from the account.
  function needLine() {
    const words = h('span', {});
    const offer = h('button', { type: 'button', class: 'link', onclick: () => showPanel('account') },
      'Sign in…');
    const el = h('p', { class: 'sub service-need', hidden: true }, words, ' ', offer);
    return { el, words, offer };
  }
  const asrNeed = needLine();
  const llmNeed = needLine();

  function showNeeds() {
    const need = serviceNeed(account());
    for (const [select, line] of [[mode, asrNeed], [llmMode, llmNeed]]) {
      line.el.hidden = select.value !== 'service' || need.text === '';
      line.words.textContent = need.text;
      line.offer.hidden = !need.offer;
    }
  }
  followAccount(showNeeds);

  function toggleCustom() {
    asrCustom.hidden = mode.value !== 'custom';
    llmCustom.hidden = llmMode.value !== 'custom';
    serviceModels.hidden = mode.value !== 'service' && llmMode.value !== 'service';
    connection.el.hidden = serviceModels.hidden;
    showNeeds();
  }
  toggleCustom();
  mode.addEventListener('change', toggleCustom);
  llmMode.addEventListener('change', toggleCustom);

  function show(view) {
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
    connection.show(view);
    toggleCustom();
  }

  async function load() {
    show(await attempt(error, () => invoke('ai_settings')));
  }

  async function save() {
    note.clear();
    const key = typedKey;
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
    const view = await attempt(error, () => invoke('save_ai_settings', { settings }));
    if (view === undefined) return;
    show(view);
    note.say('Saved.');
  }

  const el = h('section', { class: 'panel', 'aria-label': 'Transcription and summaries' },
    h('h2', {}, 'Transcription and summaries'),
    h('form', { onsubmit: (e) => { e.preventDefault(); save(); } },
      field('Transcription by', mode), asrNeed.el, asrCustom,
      field('Summaries by', llmMode), llmNeed.el, llmCustom, serviceModels,
      h('div', { class: 'actions' }, h('button', { type: 'submit', class: 'primary' }, 'Save'))),
    error.el, note.el, connection.el);

  return {
    id: 'ai', title: 'Transcription and summaries', el,
    reload: load,
    onShow: () => Promise.all([load(), loadAccount(false)]),
  };
}
