// What the Recordings view says of a recording's transcription from its row and its status notes,
// before any button is offered.
import { test } from 'node:test';
import assert from 'node:assert/strict';

// The transport the module imports installs its entry point on `window` when it loads.
globalThis.window = globalThis;
const { transcriptionTrouble, transcriptionFailure } = await import('../../ui/views/recording_actions.js');

test('the failed parts of a row are counted in words', () => {
  const degraded = (failed, ms, lost = 0) =>
    ({ state: 'degraded', failed_chunks: failed, failed_ms: ms, unavailable_chunks: lost });
  const cases = [
    { asr: undefined, text: '' },
    { asr: { state: 'ok', failed_chunks: 0, failed_ms: 0, unavailable_chunks: 0 }, text: '' },
    { asr: degraded(1, 3000), text: '1 part of this recording (0:03) could not be transcribed.' },
    { asr: degraded(3, 65000), text: '3 parts of this recording (1:05) could not be transcribed.' },
    { asr: degraded(2, 4000, 1),
      text: '2 parts of this recording (0:04) could not be transcribed. The audio of 1 part was not kept, so it cannot be retried.' },
    { asr: degraded(2, 4000, 2),
      text: '2 parts of this recording (0:04) could not be transcribed. The audio of 2 parts was not kept, so they cannot be retried.' },
  ];
  for (const c of cases) assert.equal(transcriptionTrouble(c.asr), c.text, JSON.stringify(c.asr));
});

test('only a failure note gives a reason, in the service\'s words', () => {
  const cases = [
    ['asr_unavailable: ASR upstream HTTP 503: ', 'ASR upstream HTTP 503'],
    ['asr_unavailable: timed out after 30 s', 'timed out after 30 s'],
    ['asr_unavailable: ', 'the transcription service did not answer'],
    ['asr_recovered', null],
    ['transcript_reset', null],
    [null, null],
    [undefined, null],
  ];
  for (const [detail, reason] of cases) assert.equal(transcriptionFailure(detail), reason, String(detail));
});

test('the reason of a failed model round is read from its note', async () => {
  const { modelFailure } = await import('../../ui/views/recording_actions.js');
  const cases = [
    ['model_error: openai HTTP 401 Unauthorized: bad key', 'openai HTTP 401 Unauthorized: bad key'],
    ['model_error:  ', 'the model did not answer'],
    ['model_ok', null],
    ['asr_unavailable: x', null],
    [undefined, null],
  ];
  for (const [detail, reason] of cases) assert.equal(modelFailure(detail), reason, String(detail));
});
