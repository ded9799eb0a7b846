// Where the Transcription and summaries panel shows a refused save: beside the provider the core
// names, asking for the key when a moved address would leave it behind.
import { test } from 'node:test';
import assert from 'node:assert/strict';

globalThis.window = globalThis;
const { refusalPlace } = await import('../../ui/views/settings/ai.js');

test('a refusal goes to the provider it names', () => {
  const cases = [
    ["The transcription provider's address must be a full http:// or https:// address, like "
      + 'https://api.example.com/v1', 'asr', false],
    ["The summary provider's address must use https:// to send a key", 'llm', false],
    ["Enter the summary provider's address and model", 'llm', false],
    ["The transcription provider's saved API key belongs to its former address: type the key for "
      + 'the new address, or save without a key', 'asr', true],
    ["The summary provider's saved API key belongs to its former address: type the key for the "
      + 'new address, or save without a key', 'llm', true],
    ['Local ASR requires a loopback HTTP address', null, false],
    ['Unknown service choice', null, false],
  ];
  for (const [message, section, asksForKey] of cases) {
    assert.deepEqual(refusalPlace(message), { section, asksForKey }, message);
  }
});
