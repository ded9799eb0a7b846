// The page's transport: how a command's answer or refusal reaches the caller, and how the core's
// batches reach listeners and channels.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';

// The module installs its entry point on `window` when it loads.
globalThis.window = globalThis;
const reported = [];
globalThis.reportError = (e) => reported.push(e);
const { invoke, listen, channel, IpcError } = await import('../../ui/ipc.js');

let requests = [];
let answer = () => new Response('null');
globalThis.fetch = async (url, init) => {
  requests.push({ url, init });
  return answer();
};

beforeEach(() => {
  requests = [];
  reported.length = 0;
});

const deliver = (items) => window.__harkwellDeliver(JSON.stringify(items));

test('a command is one POST of its arguments as JSON', async () => {
  answer = () => new Response('{"id":"s1"}', { headers: { 'Content-Type': 'application/json' } });
  assert.deepEqual(await invoke('rename_session', { id: 's1', name: 'Weekly' }), { id: 's1' });
  await invoke('status');
  assert.equal(requests.length, 2);
  assert.equal(requests[0].url, 'ipc://localhost/rename_session');
  assert.equal(requests[0].init.method, 'POST');
  assert.equal(requests[0].init.headers['Content-Type'], 'application/json');
  assert.deepEqual(JSON.parse(requests[0].init.body), { id: 's1', name: 'Weekly' });
  assert.deepEqual(JSON.parse(requests[1].init.body), {});
});

test('answers: JSON values, null and binary bytes', async () => {
  const cases = [
    [() => new Response('null', { headers: { 'Content-Type': 'application/json' } }), null],
    [() => new Response('[1,"two",{"three":3}]'), [1, 'two', { three: 3 }]],
    [() => new Response('"marker-1"'), 'marker-1'],
    [() => new Response('false'), false],
  ];
  for (const [make, expected] of cases) {
    answer = make;
    assert.deepEqual(await invoke('x'), expected);
  }
  const png = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0, 255]);
  answer = () => new Response(png, { headers: { 'Content-Type': 'application/octet-stream' } });
  const bytes = await invoke('app_icon', { bundlePath: '/usr/share/applications/a.desktop' });
  assert.ok(bytes instanceof ArrayBuffer);
  assert.deepEqual([...new Uint8Array(bytes)], [...png]);
});

test('refusals and transport failures', async () => {
  answer = () => new Response('"Command recording_markers not found"', { status: 400 });
  await assert.rejects(invoke('recording_markers', { id: 'a' }), (e) => {
    assert.ok(e instanceof IpcError);
    assert.equal(e.message, 'Command recording_markers not found');
    assert.equal(e.code, null);
    return true;
  });

  answer = () => new Response('{"code":"invalid_code","requestId":"req-7"}', { status: 400 });
  await assert.rejects(invoke('account_verify_code', { email: 'a@b.c', code: '1' }), (e) => {
    assert.ok(e instanceof IpcError);
    assert.equal(e.message, 'invalid_code');
    assert.equal(e.code, 'invalid_code');
    assert.equal(e.requestId, 'req-7');
    return true;
  });

  answer = () => new Response('boom', { status: 500, statusText: 'Internal Server Error' });
  await assert.rejects(invoke('status'), (e) => {
    assert.ok(!(e instanceof IpcError));
    assert.equal(e.message, 'Internal Server Error');
    return true;
  });

  answer = () => { throw new TypeError('Load failed'); };
  await assert.rejects(invoke('status'), (e) => {
    assert.ok(!(e instanceof IpcError));
    assert.match(e.message, /Load failed/);
    return true;
  });

  // A recording's audio is sent while it is read: it may break off after its first bytes.
  answer = () => new Response(new ReadableStream({
    start(controller) {
      controller.enqueue(new Uint8Array([0x52, 0x49, 0x46, 0x46]));
      controller.error(new TypeError('Load failed'));
    },
  }), { headers: { 'Content-Type': 'application/octet-stream' } });
  await assert.rejects(invoke('load_recording_audio', { id: 'a' }), (e) => {
    assert.ok(!(e instanceof IpcError));
    assert.equal(e.message, 'The answer to load_recording_audio broke off: Load failed');
    return true;
  });
});

test('a batch reaches listeners in order, past a failing listener', () => {
  const seen = [];
  const offA = listen('engine', (p) => seen.push(['a', p.type]));
  const offBad = listen('engine', () => { throw new Error('listener fault'); });
  const offB = listen('engine', (p) => seen.push(['b', p.type]));
  const offLag = listen('engine_lagged', (n) => seen.push(['lagged', n]));
  deliver([
    { event: 'engine', payload: { type: 'status', session_id: 's' } },
    { event: 'engine_lagged', payload: 12 },
    { event: 'app-update', payload: { phase: 'idle' } },
    { event: 'engine', payload: { type: 'level', session_id: 's' } },
  ]);
  assert.deepEqual(seen, [['a', 'status'], ['b', 'status'], ['lagged', 12], ['a', 'level'], ['b', 'level']]);
  assert.equal(reported.length, 2);
  assert.equal(reported[0].message, 'listener fault');

  offA();
  offBad();
  seen.length = 0;
  deliver([{ event: 'engine', payload: { type: 'gap' } }]);
  assert.deepEqual(seen, [['b', 'gap']]);
  offB();
  offLag();
});

test('a listener may unsubscribe itself while its event is delivered', () => {
  const seen = [];
  const off = listen('engine', (p) => { seen.push(p); off(); });
  const offOther = listen('engine', (p) => seen.push(-p));
  deliver([{ event: 'engine', payload: 1 }, { event: 'engine', payload: 2 }]);
  assert.deepEqual(seen, [1, -1, -2]);
  offOther();
});

test('channels: sent as their number, fed their own messages until closed', async () => {
  const a = [];
  const b = [];
  const chA = channel((m) => a.push(m));
  const chB = channel((m) => b.push(m));
  assert.equal(typeof chA.id, 'number');
  assert.notEqual(chA.id, chB.id);
  answer = () => new Response('"voice-1"');
  await invoke('start_realtime', { primary: 'p', secondary: 's', channel: chA });
  assert.deepEqual(JSON.parse(requests[0].init.body), { primary: 'p', secondary: 's', channel: chA.id });

  deliver([
    { channel: chA.id, payload: { type: 'connected' } },
    { channel: chB.id, payload: { type: 'text', delta: 'hi' } },
    { channel: chA.id, payload: { type: 'done' } },
  ]);
  assert.deepEqual(a, [{ type: 'connected' }, { type: 'done' }]);
  assert.deepEqual(b, [{ type: 'text', delta: 'hi' }]);

  chA.close();
  deliver([{ channel: chA.id, payload: { type: 'closed', reason: 'x' } }]);
  assert.equal(a.length, 2);
  chB.close();
});
