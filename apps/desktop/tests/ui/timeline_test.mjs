// A recording's text as the views hold it while the command's answer and the engine's events
// race each other.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { TranscriptModel, InsightModel, speakerLabels } from '../../ui/views/timeline.js';

const seg = (id, start, text, extra = {}) =>
  ({ id, session_id: 's', start_ms: start, end_ms: start + 1000, revision: 1, state: 'final', supersedes: null, text, ...extra });

test('transcript revisions replace what they supersede, in either order', () => {
  const cases = [
    { name: 'correction after load', load: [seg('a', 0, 'one'), seg('b', 1000, 'two')],
      events: [seg('b2', 1000, 'TWO', { revision: 2, supersedes: 'b' })], texts: ['one', 'TWO'] },
    { name: 'stale revision after its correction', load: [seg('b2', 1000, 'TWO', { revision: 2, supersedes: 'b' })],
      events: [seg('b', 1000, 'two')], texts: ['TWO'] },
    { name: 'events sorted by start', load: [],
      events: [seg('c', 3000, 'three'), seg('a', 0, 'one'), seg('b', 1000, 'two')], texts: ['one', 'two', 'three'] },
    { name: 'the same event twice', load: [seg('a', 0, 'one')], events: [seg('a', 0, 'one')], texts: ['one'] },
    { name: 'answer that is not a list', load: null, events: [seg('a', 0, 'one')], texts: ['one'] },
  ];
  for (const c of cases) {
    const model = new TranscriptModel();
    model.load(c.load);
    for (const e of c.events) model.apply(e);
    assert.deepEqual(model.events().map((e) => e.text), c.texts, c.name);
  }
});

test('a preview lasts until a final segment reaches its end', () => {
  const model = new TranscriptModel();
  model.setPreview({ start_ms: 2000, end_ms: 3500, text: 'and then' });
  model.apply(seg('a', 1000, 'before'));
  assert.equal(model.preview?.text, 'and then');
  model.apply(seg('b', 2500, 'and then we left'));
  assert.equal(model.preview, null);
});

test('insights keep their newest revision and hide retracted ones', () => {
  const ins = (key, revision, state, text) => ({ id: `${key}${revision}`, key, revision, state, text, kind: 'key_point', evidence: [] });
  const model = new InsightModel();
  model.load([ins('k1', 2, 'confirmed', 'new'), ins('k2', 1, 'tentative', 'maybe')]);
  model.apply(ins('k1', 1, 'tentative', 'old'));
  model.apply(ins('k2', 2, 'retracted', 'maybe'));
  model.apply(ins('k3', 1, 'tentative', 'third'));
  assert.deepEqual(model.insights().map((i) => i.text), ['new', 'third']);
});

test('speaker labels only for named speakers', () => {
  const labels = speakerLabels([{ idx: 0, name: 'Ana' }, { idx: 1, name: null }, { idx: 2, name: '  ' }]);
  assert.deepEqual([...labels], [[0, 'Ana']]);
  assert.equal(speakerLabels(null).size, 0);
});
