// The core's failure messages sorted into the kinds a user can act on, each with its Settings
// panel; a message of no known kind keeps its own words.
import { test } from 'node:test';
import assert from 'node:assert/strict';

const { failureKind, failureWords } = await import('../../ui/failure_words.js');

test('the core\'s messages are sorted into their kinds', () => {
  const cases = [
    ['no API key for ASR provider acme (set ACME_KEY or api_key)', 'no_key'],
    ['no model provider with an API key (llm.use = openai)', 'no_key'],
    ['ASR HTTP 401 Unauthorized: bad key', 'refused_key'],
    ['openai HTTP 403 Forbidden: ', 'refused_key'],
    ['acme address must use https:// to send a key', 'address_refused'],
    ['POST http://127.0.0.1:9/v1/chat/completions: timed out (Operation timed out after 2000 ms)',
      'timed_out'],
    ['Connection timed out after 20s', 'timed_out'],
    // A connection that never stood is unreachable, whatever curl's own words say.
    ['POST https://x.example/v1: could not connect (Connection timed out after 10001 milliseconds)',
      'unreachable'],
    ['POST http://127.0.0.1:9/v1: could not connect (Connection refused)', 'unreachable'],
    ['ASR HTTP 500 Internal Server Error: boom', 'other'],
    ['', 'other'],
  ];
  for (const [message, kind] of cases) {
    assert.equal(failureKind(message), kind, message);
    assert.equal(failureKind(new Error(message)), kind, message);
  }
});

test('each kind has words, what to do and the panel that mends it', () => {
  for (const kind of ['no_key', 'refused_key', 'address_refused', 'timed_out', 'unreachable']) {
    const words = failureWords(kind);
    assert.equal(words.kind, kind);
    assert.equal(words.panel, 'ai');
    assert.ok(words.text.length > 0 && words.action.length > 0, kind);
  }
  const other = failureWords(new Error('ASR HTTP 500 Internal Server Error: boom'));
  assert.deepEqual([other.kind, other.panel, other.text],
    ['other', '', 'ASR HTTP 500 Internal Server Error: boom']);
});
