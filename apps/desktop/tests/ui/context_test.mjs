// The edit the recording's context editor sends: a changed project must not carry the old
// phase's documents (they are not available in the rebuilt phase), a running recording never
// names a start, and instructions are sent only when they changed.
import { test } from 'node:test';
import assert from 'node:assert/strict';

globalThis.window = globalThis;
const { recordingEdit, withInstructions, asksReload } = await import('../../ui/views/context.js');

const phase = {
  start_ms: 4000, revision: 3, project_id: 'p1',
  overrides: { instructions: 'Short.', glossary: ['Q3'] },
};
const unchanged = { projectId: 'p1', useLatest: false, instructions: 'Short.', chosen: ['d2', 'd1'], sources: [] };

test('the edit for each choice', () => {
  const cases = [
    ['same project, finished', unchanged, false,
      { expected_revision: 3, start_ms: 4000, project_id: 'p1', document_ids: ['d2', 'd1'] }],
    ['same project, live', unchanged, true,
      { expected_revision: 3, project_id: 'p1', document_ids: ['d2', 'd1'] }],
    ['another project brings its own documents', { ...unchanged, projectId: 'p2' }, false,
      { expected_revision: 3, start_ms: 4000, project_id: 'p2' }],
    ['no project', { ...unchanged, projectId: null }, true,
      { expected_revision: 3, project_id: null }],
    ['the project as it is now', { ...unchanged, useLatest: true }, false,
      { expected_revision: 3, start_ms: 4000, project_id: 'p1', use_latest: true }],
    ['new instructions keep the other overrides', { ...unchanged, instructions: 'Long.', sources: ['/a.md'] }, true,
      { expected_revision: 3, project_id: 'p1', document_ids: ['d2', 'd1'], sources: ['/a.md'],
        overrides: { instructions: 'Long.', glossary: ['Q3'] } }],
    ['blank instructions drop the override', { ...unchanged, instructions: '  ' }, true,
      { expected_revision: 3, project_id: 'p1', document_ids: ['d2', 'd1'], overrides: { glossary: ['Q3'] } }],
  ];
  for (const [name, choice, live, want] of cases) assert.deepEqual(recordingEdit(phase, choice, live), want, name);
  // A phase without a project (its key absent) keeps having none.
  assert.deepEqual(recordingEdit({ start_ms: 0, revision: 1, overrides: {} },
    { ...unchanged, projectId: null, instructions: '', chosen: [] }, true),
  { expected_revision: 1, project_id: null, document_ids: [] });
});

test('only a stale answer asks for a reload', () => {
  assert.equal(asksReload(new Error('Recording context changed. Reload and try again.')), true);
  assert.equal(asksReload(new Error('Context project changed. Reload and try again.')), true);
  assert.equal(asksReload(new Error('Context period no longer exists')), false);
  assert.deepEqual(withInstructions(undefined, 'x'), { instructions: 'x' });
});
