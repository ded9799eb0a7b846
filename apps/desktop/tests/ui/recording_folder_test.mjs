// The recording folder's words: free space as a user reads it, and the line under the folder for
// each state the core answers.
import { test } from 'node:test';
import assert from 'node:assert/strict';

globalThis.window = globalThis;
const { bytesText, folderLine, RESERVE_BYTES } = await import('../../ui/views/settings/recording_folder.js');

test('free space in units a user reads', () => {
  const cases = [
    [0, '0 MB'],
    [499_999, '0 MB'],
    [850_400_000, '850 MB'],
    // Rounded into the next unit, never "1000 MB" or "1000.0 GB".
    [999_400_000, '999 MB'],
    [999_600_000, '1.0 GB'],
    [12_345_678_901, '12.3 GB'],
    [999_949_999_999, '999.9 GB'],
    [999_950_000_000, '1.0 TB'],
    [1_234_567_890_123, '1.2 TB'],
    [4_200_000_000_000_000, '4200.0 TB'],
    [-5, '0 MB'],
    ['nonsense', '0 MB'],
  ];
  for (const [bytes, words] of cases) assert.equal(bytesText(bytes), words, String(bytes));
});

test('the line under the folder', () => {
  const cases = [
    [{ folder: '/a', is_default: true, available: true, free_bytes: 12_345_678_901 },
      'The default folder, 12.3 GB free.', false],
    [{ folder: '/b', is_default: false, available: true, free_bytes: 2_000_000_000_000 },
      'A folder you chose, 2.0 TB free.', false],
    // Just at the reserve a recording starts; one byte below it does not.
    [{ folder: '/b', is_default: false, available: true, free_bytes: RESERVE_BYTES },
      'A folder you chose, 268 MB free.', false],
    [{ folder: '/b', is_default: false, available: true, free_bytes: RESERVE_BYTES - 1 },
      'A folder you chose, 268 MB free: too little to start a recording. Make room on its disk or '
      + 'choose another folder.', true],
    [{ folder: '/a', is_default: true, available: true, free_bytes: null },
      'The default folder. Its free space is unknown.', false],
    [{ folder: '/gone', is_default: false, available: false, free_bytes: null },
      'A folder you chose. It cannot be found: recordings cannot start until it is back '
      + '(a disk plugged in again) or another folder is chosen.', true],
  ];
  for (const [state, text, problem] of cases) {
    assert.deepEqual(folderLine(state), { text, problem }, JSON.stringify(state));
  }
  assert.deepEqual(folderLine(null), { text: '', problem: false });
});
