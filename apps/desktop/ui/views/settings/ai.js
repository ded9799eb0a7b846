// The "Transcription and summaries" panel: who transcribes and who summarises (the Harkwell
// service or the user's own providers), the providers' fields and keys, a test of the summary
// provider as typed, and the service's models and where it is reached. Choosing the service says
// that it needs a sign-in and offers it. A refused provider field is said beside that field; a
// new address that would leave the saved key behind asks for the key first.
import { invoke } from '../../ipc.js';
import { h, ErrorLine, attempt, errorText } from '../../dom.js';
import { t } from '../../i18n.js';
import { field, text, keyInput, NoteLine } from './common.js';
import { account, followAccount, loadAccount, signedInEmail } from './account_state.js';

// What the service choice needs from the account, in words; `offer` when a sign-in can help.
export function serviceNeed(s) {
  if (!s.known) return { text: '', offer: false };
  if (!s.configuration?.enabled) {
    return {
      text: t('The Harkwell service needs a sign-in, which this build does not offer.'),
      offer: false,
    };
  }
  if (s.error) {
    return {
      text: t('The Harkwell service needs a sign-in; the account service is unavailable right now.'),
      offer: true,
    };
  }
  if (s.record) {
    const email = signedInEmail(s);
    return { text: email ? t('Uses your account ({email}).', { email }) : t('Uses your account.'),
      offer: false };
  }
  return { text: t('The Harkwell service needs a sign-in.'), offer: true };
}

// What a passed provider test says.
function testAnswer(result) {
  const ms = Number(result?.latency_ms);
  return Number.isFinite(ms) ? t('Answered in {ms} ms', { ms: Math.round(ms) }) : t('Answered.');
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
  const env = h('select', { name: 'service-env', 'aria-label': t('Harkwell service at') },
    h('option', { value: 'cloud' }, t('The hosted Harkwell service')),
    h('option', { value: 'local' }, t('A Harkwell service I run')));
  const localUrl = text('service-local-url', { placeholder: 'http://127.0.0.1:8000' });
  const token = keyInput({ name: 'service-token', placeholder: t('Service token') });
  const reached = h('p', { class: 'sub service-url' });
  const localField = field(t('Service address'), localUrl);
  const removeToken = h('button', { type: 'button', onclick: () => save(''), hidden: true },
    t('Remove saved token'));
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
    token.placeholder = view.token_set ? t('Saved (type to replace)') : t('None saved');
    removeToken.hidden = !view.token_set;
    reached.textContent = view.service_url ? t('Reached at {url}', { url: view.service_url }) : '';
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
      note.say(tokenValue === '' ? t('Token removed.') : t('Saved.'));
    } finally {
      saving = false;
    }
  }

  const el = h('fieldset', { class: 'service-connection' },
    h('legend', {}, t('Service connection')),
    field(t('Harkwell service at'), env), localField, field(t('Service token'), token), reached,
    h('div', { class: 'actions' },
      h('button', { type: 'button', onclick: () => save() }, t('Save connection')), removeToken),
    error.el, note.el);
  return { el, show };
}

// Where a refusal of "save_ai_settings" belongs: the core opens a provider's messages with that
// provider's name ("The transcription provider's address must …"), and asks for the key of a
// moved address with "… or save without a key".
export function refusalPlace(message) {
  const text = String(message ?? '');
  const section = text.includes('transcription provider') ? 'asr'
    : text.includes('summary provider') ? 'llm' : null;
  return { section, asksForKey: section !== null && text.includes('save without a key') };
}

// The parts of one provider's fieldset that answer a refused save: a line under its address and,
// when the new address would leave the saved key behind, the question under its key field.
function providerRefusal(keyInputEl, saveWithout) {
  const address = new ErrorLine();
  const askWords = h('span', {});
  const without = h('button', { type: 'button', onclick: () => saveWithout() },
    t('Save without the key'));
  const ask = h('div', { class: 'key-ask warning', role: 'alert', hidden: true },
    askWords, ' ', without);
  return {
    address, ask,
    clear() {
      address.clear();
      askWords.textContent = '';
      ask.hidden = true;
    },
    show(message, asksForKey) {
      if (!asksForKey) {
        address.show(new Error(message));
        return;
      }
      askWords.textContent = message;
      ask.hidden = false;
      // The saved key stays with the former address; the field now wants the new one's.
      keyInputEl.placeholder = t('Key for the new address');
      keyInputEl.focus();
    },
  };
}

export function createAiPanel({ showPanel }) {
  const error = new ErrorLine();
  const note = new NoteLine();
  const serviceChoice = () => [h('option', { value: 'service' }, t('Harkwell service')),
    h('option', { value: 'custom' }, t('My own provider'))];
  const mode = h('select', { 'aria-label': t('Transcription by') }, serviceChoice());
  const llmMode = h('select', { 'aria-label': t('Summaries by') }, serviceChoice());
  const asr = {
    provider: text('asr-provider'),
    protocol: h('select', {}, ['openai', 'moss', 'local'].map((p) => h('option', { value: p }, p))),
    base_url: text('asr-base-url', { placeholder: 'https://api.example.com/v1' }),
    model: text('asr-model'),
    language: text('asr-language'),
    api_key: keyInput({ name: 'asr-api-key', placeholder: t('API key') }),
  };
  const llm = {
    provider: text('llm-provider'),
    base_url: text('llm-base-url', { placeholder: 'https://api.example.com/v1' }),
    model: text('llm-model'),
    api_key: keyInput({ name: 'llm-api-key', placeholder: t('API key') }),
  };
  const liveModel = text('live-model');
  const reportModel = text('report-model');
  // The providers whose saved key the user agreed to leave behind, until a save goes through or
  // the address is typed again; both may be asked in turn before one save passes.
  const leaveKey = { asr: false, llm: false };
  const leaveBehind = (section) => {
    leaveKey[section] = true;
    save();
  };
  const asrRefusal = providerRefusal(asr.api_key, () => leaveBehind('asr'));
  const llmRefusal = providerRefusal(llm.api_key, () => leaveBehind('llm'));
  const refusals = { asr: asrRefusal, llm: llmRefusal };
  asr.base_url.addEventListener('input', () => { leaveKey.asr = false; });
  llm.base_url.addEventListener('input', () => { leaveKey.llm = false; });
  const asrCustom = h('fieldset', { 'data-provider': 'asr' },
    h('legend', {}, t('Transcription provider')),
    field(t('Provider'), asr.provider), field(t('Protocol'), asr.protocol),
    field(t('Address'), asr.base_url), asrRefusal.address.el,
    field(t('Model'), asr.model), field(t('Language'), asr.language),
    field(t('API key'), asr.api_key), asrRefusal.ask);
  const llmCustom = h('fieldset', { 'data-provider': 'llm' },
    h('legend', {}, t('Summary provider')),
    field(t('Provider'), llm.provider), field(t('Address'), llm.base_url), llmRefusal.address.el,
    field(t('Model'), llm.model), field(t('API key'), llm.api_key), llmRefusal.ask);
  const serviceModels = h('fieldset', {},
    h('legend', {}, t('Service models')),
    field(t('Live summaries'), liveModel), field(t('Reports'), reportModel));
  const connection = serviceConnection();

  // The summary provider's test: one short request with the fields as typed, nothing saved.
  const testError = new ErrorLine();
  const testNote = new NoteLine();
  const testButton = h('button', { type: 'button', onclick: () => testProvider() }, t('Test'));
  async function testProvider() {
    if (testButton.disabled) return;
    testNote.clear();
    testButton.disabled = true;
    testButton.setAttribute('aria-busy', 'true');
    testButton.textContent = t('Testing…');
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
      testButton.textContent = t('Test');
    }
  }
  llmCustom.append(h('div', { class: 'actions provider-test' }, testButton), testError.el,
    testNote.el);

  // One line under each choice of the service: what it needs from the account.
  function needLine() {
    const words = h('span', {});
    const offer = h('button', { type: 'button', class: 'link', onclick: () => showPanel('account') },
      t('Sign in…'));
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
    asr.api_key.placeholder = view.asr?.key_set ? t('Saved (type to replace)') : t('API key');
    llm.api_key.placeholder = view.llm?.key_set ? t('Saved (type to replace)') : t('API key');
    liveModel.value = view.live_model ?? '';
    reportModel.value = view.report_model ?? '';
    connection.show(view);
    // The fields now hold what is stored: no refusal or question is left about them.
    asrRefusal.clear();
    llmRefusal.clear();
    leaveKey.asr = false;
    leaveKey.llm = false;
    toggleCustom();
  }

  async function load() {
    show(await attempt(error, () => invoke('ai_settings')));
  }

  async function save() {
    const without = { ...leaveKey };
    note.clear();
    error.clear();
    asrRefusal.clear();
    llmRefusal.clear();
    const key = typedKey;
    const settings = {
      mode: mode.value,
      llm_mode: llmMode.value,
      asr: {
        provider: asr.provider.value, protocol: asr.protocol.value, base_url: asr.base_url.value,
        model: asr.model.value, language: asr.language.value, api_key: key(asr.api_key),
        without_key: Boolean(without.asr),
      },
      llm: {
        provider: llm.provider.value, base_url: llm.base_url.value, model: llm.model.value,
        api_key: key(llm.api_key), without_key: Boolean(without.llm),
      },
      live_model: liveModel.value,
      report_model: reportModel.value,
    };
    let view;
    try {
      view = await invoke('save_ai_settings', { settings });
    } catch (e) {
      const message = errorText(e);
      const place = refusalPlace(message);
      if (place.section) refusals[place.section].show(message, place.asksForKey);
      else error.show(e);
      return;
    }
    show(view);
    note.say(without.asr || without.llm ? t('Saved without the key.') : t('Saved.'));
  }

  const el = h('section', { class: 'panel', 'aria-label': t('Transcription and summaries') },
    h('h2', {}, t('Transcription and summaries')),
    h('form', { onsubmit: (e) => { e.preventDefault(); save(); } },
      field(t('Transcription by'), mode), asrNeed.el, asrCustom,
      field(t('Summaries by'), llmMode), llmNeed.el, llmCustom, serviceModels,
      h('div', { class: 'actions' }, h('button', { type: 'submit', class: 'primary' }, t('Save')))),
    error.el, note.el, connection.el);

  return {
    id: 'ai', title: t('Transcription and summaries'), el,
    reload: load,
    onShow: () => Promise.all([load(), loadAccount(false)]),
  };
}
