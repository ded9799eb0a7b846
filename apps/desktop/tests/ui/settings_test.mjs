// The browser-tab settings' words and parsing: ids as typed in the field, and the host's state.
import { test } from 'node:test';
import assert from 'node:assert/strict';

globalThis.window = globalThis;
const { extensionIdsIn, hostLine } = await import('../../ui/views/settings.js');

const A = 'mimjdigbllfaoopbnkkmkicllcnpfkhp';
const B = 'abcdefghijklmnopabcdefghijklmnop';

test('the ids typed in the field', () => {
  const cases = [
    ['', []],
    ['   ', []],
    [A, [A]],
    [`${A}, ${B}`, [A, B]],
    [` ${A}\n${B} ;`, [A, B]],
    [`${A},,${B}`, [A, B]],
    // Whatever else is typed goes to the core as it is, which refuses it with its own words.
    ['xyz', ['xyz']],
  ];
  for (const [typed, want] of cases) assert.deepEqual(extensionIdsIn(typed), want, JSON.stringify(typed));
  assert.deepEqual(extensionIdsIn(undefined), []);
});

test('the host state in words', () => {
  const cases = [
    [{ state: 'registered', manifests: 1, reason: null }, 'Browser host registered: 1 manifest written', false],
    [{ state: 'registered', manifests: 3, reason: null }, 'Browser host registered: 3 manifests written', false],
    [{ state: 'registered', manifests: 0, reason: null },
      'Browser host registered, but no supported browser is installed (0 manifests written)', true],
    [{ state: 'not_installed', manifests: 0, reason: 'harkwell-host is missing from /opt/h' },
      'Browser host not installed: harkwell-host is missing from /opt/h', true],
    [{ state: 'failed', manifests: 0, reason: 'could not create /x: Not a directory' },
      'Browser host could not be registered: could not create /x: Not a directory', true],
    [{ state: 'not_installed', manifests: 0, reason: null }, 'Browser host not installed: no reason given', true],
    [undefined, 'Browser host not installed: no reason given', true],
  ];
  for (const [host, text, problem] of cases) assert.deepEqual(hostLine(host), { text, problem }, JSON.stringify(host));
});
