// The page's own faults as they are sent to the core: what their detail says, and that a fault
// repeated, a flood of faults or a failing transport never turns into a flood of reports.
import { test } from 'node:test';
import assert from 'node:assert/strict';

globalThis.window = globalThis;
const { faultMessage, faultDetail, faultReporter, isFault, kFaultReportLimit } =
  await import('../../ui/page_errors.js');

test('a fault in words', () => {
  const typeError = new TypeError('x is undefined');
  const cases = [
    [typeError, 'TypeError: x is undefined'],
    [new Error(''), 'Error: '],
    [{ name: 'IpcError', message: 'Recording not found' }, 'IpcError: Recording not found'],
    [{ message: 42 }, 'Error: 42'],
    ['plain words', 'plain words'],
    [undefined, 'undefined'],
    [null, 'null'],
    [{ code: 7 }, '{"code":7}'],
  ];
  for (const [value, want] of cases) assert.equal(faultMessage(value), want, String(want));
  const cyclic = {};
  cyclic.self = cyclic;
  assert.equal(faultMessage(cyclic), '[object Object]');
});

test('the detail names where it was thrown, with the first lines of its stack, bounded', () => {
  const error = new Error('boom');
  error.stack = ['Error: boom', ...Array.from({ length: 20 }, (_, i) => `  at f${i} (harkwell://app/a.js:${i}:1)`)].join('\n');
  const detail = faultDetail(error, { filename: 'harkwell://app/a.js', lineno: 3, colno: 9 });
  const lines = detail.split('\n');
  assert.equal(lines[0], 'Error: boom at harkwell://app/a.js:3:9');
  assert.equal(lines[1], 'Error: boom');
  assert.equal(lines.at(-1), '  at f4 (harkwell://app/a.js:4:1)');
  assert.equal(lines.length, 7);
  // WebKit's frames without name or place are left out.
  const webkit = new Error('late');
  webkit.stack = '@\nIpcError@harkwell://app/ipc.js:8:10\n@\n\ninvoke@harkwell://app/ipc.js:49:53\n@';
  assert.equal(faultDetail(webkit),
    'Error: late\nIpcError@harkwell://app/ipc.js:8:10\ninvoke@harkwell://app/ipc.js:49:53');
  const bare = new Error('bare');
  bare.stack = '@\n@';
  assert.equal(faultDetail(bare), 'Error: bare');
  // A string thrown has no stack and no place; a huge message is cut.
  assert.equal(faultDetail('just words'), 'just words');
  assert.equal(faultDetail('y'.repeat(5000)).length, 1000);
});

test('each fault is sent once, and only the first of a flood', async () => {
  const sent = [];
  const report = faultReporter((kind, detail) => { sent.push([kind, detail]); });
  for (let i = 0; i < 50; ++i) report('exception', 'Error: same');
  assert.deepEqual(sent, [['exception', 'Error: same']]);
  // The same words as a rejection are another fault.
  assert.equal(report('rejection', 'Error: same'), true);
  assert.equal(report('rejection', 'Error: same'), false);
  for (let i = 0; i < 100; ++i) report('exception', `Error: number ${i}`);
  assert.equal(sent.length, kFaultReportLimit);
  assert.equal(report('exception', 'Error: yet another'), false);
});

test('a transport that fails or throws is no fault of its own', async () => {
  let calls = 0;
  const rejecting = faultReporter(() => { calls += 1; return Promise.reject(new Error('down')); });
  const throwing = faultReporter(() => { calls += 1; throw new Error('down'); });
  const unhandled = [];
  const onUnhandled = (reason) => unhandled.push(reason);
  process.on('unhandledRejection', onUnhandled);
  try {
    assert.equal(rejecting('exception', 'a'), true);
    assert.equal(throwing('exception', 'a'), true);
    await new Promise((resolve) => setImmediate(resolve));
  } finally {
    process.off('unhandledRejection', onUnhandled);
  }
  assert.equal(calls, 2);
  assert.deepEqual(unhandled, []);
});

test('benign notes of the web engine are no faults', () => {
  assert.equal(isFault('ResizeObserver loop completed with undelivered notifications.'), false);
  assert.equal(isFault('Error: ResizeObserver loop'), true);
  assert.equal(isFault('TypeError: x is undefined'), true);
});
