// What the Record view and the status line say of the providers: the core's failure notes
// turned into a card's words, what a provider needs before it can work, and the status line's
// words for a provider that cannot work or has just failed.
import { test } from 'node:test';
import assert from 'node:assert/strict';

globalThis.window = globalThis;
const { failureNote, failureLine, detailText } = await import('../../ui/views/record.js');
const { providerNeed } = await import('../../ui/providers.js');
const { transcriptionText, summaryText } = await import('../../ui/status.js');

test('the core\'s notes of failed and working requests', () => {
  assert.deepEqual(failureNote('asr_unavailable: peer HTTP 401 Unauthorized', 'refused_key'),
    { area: 'asr', failed: true, kind: 'refused_key', message: 'peer HTTP 401 Unauthorized' });
  assert.deepEqual(failureNote('model_error: the model did not answer within 30 s'),
    { area: 'model', failed: true, kind: null, message: 'the model did not answer within 30 s' });
  for (const [detail, area] of [['asr_ok', 'asr'], ['asr_recovered', 'asr'], ['model_ok', 'model']]) {
    assert.deepEqual(failureNote(detail), { area, failed: false }, detail);
  }
  for (const other of [null, undefined, '', 'renamed', 'report_error: x', 'no_tab_audio']) {
    assert.equal(failureNote(other), null, String(other));
  }
  // A failure note is the card's failure line, never a status detail beside the status.
  assert.equal(detailText('reconnecting', 'asr_unavailable: peer timed out'), '');
  assert.equal(detailText('reconnecting', 'source_lost'), 'source_lost');
});

test('a card\'s words for each kind of failure, with the panel that mends it', () => {
  const cases = [
    // [core kind, message, words expected, panel]
    ['refused_key', 'peer HTTP 401', /refused the API key/, 'ai'],
    ['no_key', 'no API key for ASR provider x', /No API key/, 'ai'],
    ['address_refused', 'x address must use https:// to send a key', /https:\/\//, 'ai'],
    ['timed_out', 'peer timed out', /did not answer in time/, 'ai'],
    ['unreachable', 'peer refused the connection', /could not be reached/, 'ai'],
    ['sign_in', 'Sign in to use Harkwell cloud transcription', /sign/i, 'account'],
    ['no_provider', 'No local transcription model is ready', /provider|model/i, 'ai'],
    // No kind from the core: the message decides, and an unknown one is shown as it is.
    [null, 'ASR HTTP 403 Forbidden', /refused the API key/, 'ai'],
    ['other', 'invalid transcription answer: at 3', /invalid transcription answer: at 3/, ''],
  ];
  for (const [kind, message, words, panel] of cases) {
    const line = failureLine({ area: 'asr', failed: true, kind, message });
    assert.match(line.text, /^Transcription failed\. /, message);
    assert.match(line.text, words, message);
    assert.equal(line.panel, panel, message);
  }
  assert.match(failureLine({ area: 'model', failed: true, kind: 'timed_out', message: '' }).text,
    /^The live summary failed\. /);
});

test('what a provider needs before it can work', () => {
  const cases = [
    // [side, mode, provider part, signed in, env, local model, usable, panel]
    ['asr', 'service', {}, false, 'cloud', false, false, 'account'],
    ['asr', 'service', {}, true, 'cloud', false, true, ''],
    ['asr', 'service', {}, false, 'local', false, true, ''],
    ['asr', 'service', {}, false, 'unset', false, false, 'ai'],
    ['asr', 'custom', { protocol: 'openai', key_set: false }, false, 'cloud', false, false, 'ai'],
    ['asr', 'custom', { protocol: 'openai', key_set: true }, false, 'cloud', false, true, ''],
    // A server of the user's own on this machine takes no key.
    ['asr', 'custom', { protocol: 'local', key_set: false }, false, 'cloud', false, true, ''],
    ['asr', 'service', {}, false, 'cloud', true, true, ''],
    ['llm', 'custom', { key_set: false }, true, 'cloud', false, false, 'ai'],
    ['llm', 'service', {}, false, 'cloud', false, false, 'account'],
  ];
  for (const [side, mode, part, signedIn, env, localModel, usable, panel] of cases) {
    const need = providerNeed(side, mode, part, signedIn, env, localModel);
    const what = JSON.stringify([side, mode, part, signedIn, env, localModel]);
    assert.equal(need.usable, usable, what);
    assert.equal(need.panel, panel, what);
    assert.equal(Boolean(need.text), !usable, what);
  }
});

test('the status line never calls a failing or unusable provider ready', () => {
  const ok = { usable: true };
  const no = { usable: false };
  const base = { asr_ready: true, asr: 'peer', llm_ready: true };
  assert.equal(transcriptionText(base, ok), 'Transcription: peer');
  assert.equal(transcriptionText({ ...base, asr_last_request_failed: true }, ok),
    'Transcription: peer (last request failed)');
  assert.equal(transcriptionText(base, no), 'Transcription: not usable yet');
  assert.equal(transcriptionText({ ...base, asr_ready: false }, ok), 'Transcription: not configured');
  assert.equal(summaryText(base, ok), 'Summaries: ready');
  assert.equal(summaryText({ ...base, llm_last_request_failed: true }, ok),
    'Summaries: failing (last request failed)');
  assert.equal(summaryText(base, no), 'Summaries: not usable yet');
});
