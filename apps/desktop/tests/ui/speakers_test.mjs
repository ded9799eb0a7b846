// What the speakers panel works out before it asks the core: the stretch a transcript selection
// spans, the voices offered, and which recordings take live renames.
import { test } from 'node:test';
import assert from 'node:assert/strict';

// The transport the module imports installs its entry point on `window` when it loads.
globalThis.window = globalThis;
const { stretchOf, voiceChoices, isLive } = await import('../../ui/views/speakers.js');

test('a selection spans the earliest start to the latest end of its segments', () => {
  const events = [
    { id: 'a', start_ms: 0, end_ms: 1500 },
    { id: 'b', start_ms: 5000, end_ms: 8000 },
    { id: 'c', start_ms: 2000, end_ms: 4000 },
  ];
  assert.deepEqual(stretchOf(new Set(['b', 'c']), events), { start_ms: 2000, end_ms: 8000 });
  assert.deepEqual(stretchOf(new Set(['a']), events), { start_ms: 0, end_ms: 1500 });
  assert.equal(stretchOf(new Set(), events), null);
  assert.equal(stretchOf(new Set(['gone']), events), null);
  assert.equal(stretchOf(new Set(['z']), [{ id: 'z', start_ms: 10, end_ms: 10 }]), null);
  assert.equal(stretchOf(new Set(['a']), null), null);
});

test('voices offered are the named ones of the recording, once each, by name', () => {
  const speakers = [
    { idx: 0, name: 'bob', profile_id: 'p2' },
    { idx: 1, name: null, profile_id: null },
    { idx: 2, name: 'Alice', profile_id: 'p1' },
    { idx: 3, name: 'Alice', profile_id: 'p1' },
    { idx: 4, name: null, profile_id: 'unnamed' },
  ];
  assert.deepEqual(voiceChoices(speakers), [{ id: 'p1', name: 'Alice' }, { id: 'p2', name: 'bob' }]);
  assert.deepEqual(voiceChoices(undefined), []);
});

test('only running recordings take live renames', () => {
  for (const s of ['capturing', 'paused', 'reconnecting']) assert.equal(isLive(s), true, s);
  for (const s of ['stopped', 'failed', 'cancelled', undefined]) assert.equal(isLive(s), false, String(s));
});

test('a recording without speakers says why no speaker model tells voices apart', async () => {
  const { speakerModelNeed } = await import('../../ui/views/speakers.js');
  const cases = [
    [{ state: 'failed', error: 'voice model download' }, 'speaker-model',
      'Speakers are not told apart: the speaker model could not be prepared (voice model download).'],
    [{ state: 'failed' }, 'speaker-model',
      'Speakers are not told apart: the speaker model could not be prepared.'],
    [{ state: 'missing' }, 'speaker-model',
      'Speakers are not told apart: no speaker model is prepared yet.'],
    [{ state: 'off' }, 'recording', 'Speakers are not told apart: voiceprints are switched off.'],
    [{ state: 'downloading' }, '',
      'The speaker model is being prepared; speakers are told apart once it is ready.'],
    [{ state: 'ready' }, '', 'No speakers yet.'],
    [null, '', 'No speakers yet.'],
  ];
  for (const [status, panel, text] of cases) {
    const need = speakerModelNeed(status);
    assert.equal(need.text, text, JSON.stringify(status));
    assert.equal(need.panel, panel, JSON.stringify(status));
    // A panel to go to comes with the words of its button, and only then.
    assert.equal(need.action !== '', panel !== '', JSON.stringify(status));
  }
});
