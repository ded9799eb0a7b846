// The virtual microphone panel's words for a failed driver step and the routes it sends to be
// saved: an edit must not lose the sources and targets the panel cannot make itself.
import { test } from 'node:test';
import assert from 'node:assert/strict';

globalThis.window = globalThis;
const { driverFailure, routeToSave, newRouteId, newRouteName } =
  await import('../../ui/views/settings/microphone.js');

test('a failed Install or Remove in words', () => {
  const cases = [
    // The administrator prompt dismissed: said as a cancellation, for the step that was asked.
    [new Error('cancelled'), false, 'Cancelled at the administrator prompt: the driver was not installed.'],
    [new Error('cancelled'), true, 'Cancelled at the administrator prompt: the driver was not removed.'],
    // The script's own words pass through, a word inside them included.
    [new Error('audio-device: cannot create /x'), false, 'audio-device: cannot create /x'],
    [new Error('cancelled by policy'), true, 'cancelled by policy'],
    [new Error(''), false, 'The administrator step failed without saying why.'],
  ];
  for (const [error, removing, words] of cases) {
    assert.equal(driverFailure(error, removing), words, `${error.message} / ${removing}`);
  }
});

test('a route as it is saved keeps what the panel cannot make', () => {
  const route = {
    id: 'route-a', name: '  Calls  ', mute_sources: 1,
    sources: [{ kind: 'app', app_id: 'player', name: 'Player' },
      { kind: 'mic', device_uid: 'usb-1', name: 'USB mic' }],
    targets: [{ kind: 'app', app_id: 'room', name: 'Room', bundle_path: null },
      { kind: 'app', app_id: 'chat', name: 'Chat', bundle_path: '/usr/share/applications/chat.desktop' },
      { kind: 'web', origin: 'https://meet.example' }],
  };
  assert.deepEqual(routeToSave(route), {
    id: 'route-a', name: 'Calls', enabled: true, mute_sources: true,
    sources: route.sources,
    targets: [{ kind: 'app', app_id: 'room', name: 'Room' }, route.targets[1], route.targets[2]],
  });
  assert.equal(routeToSave({ ...route, enabled: false }).enabled, false);
  // Saving does not change the edited route.
  assert.equal(route.targets[0].bundle_path, null);
  assert.equal(route.name, '  Calls  ');
});

test('a new route has an id the settings take and a name no route has', () => {
  const routes = [];
  for (let i = 0; i < 8; i += 1) {
    const id = newRouteId(routes, () => 0.5);
    assert.match(id, /^[a-z0-9-]{1,32}$/);
    assert.ok(!routes.some((r) => r.id === id), id);
    routes.push({ id, name: newRouteName(routes) });
  }
  assert.deepEqual(routes.map((r) => r.name),
    ['Route 1', 'Route 2', 'Route 3', 'Route 4', 'Route 5', 'Route 6', 'Route 7', 'Route 8']);
  assert.equal(newRouteName([{ name: 'Route 2' }]), 'Route 3');
  assert.equal(newRouteName([{ name: 'Calls' }, { name: 'Route 3' }]), 'Route 4');
});
