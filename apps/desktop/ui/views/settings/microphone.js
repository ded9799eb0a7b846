// The "Virtual microphone" panel: the Harkwell Mic driver with Install and Remove, and the routes
// that play chosen applications' sound into Harkwell Mic for the applications that listen to it.
// Route edits stay in the panel until Save; showing the panel again keeps an unsaved edit.
import { invoke } from '../../ipc.js';
import { h, fill, ErrorLine, attempt, errorText } from '../../dom.js';
import { NoteLine } from './common.js';
import { t } from '../../i18n.js';

// The words for a failed Install or Remove. The administrator prompt's refusal comes back as
// the bare word "cancelled"; a script that failed without a word on its error output, as "".
export function driverFailure(error, removing) {
  const message = typeof error?.message === 'string' ? error.message.trim() : errorText(error);
  if (message === 'cancelled') {
    return removing
      ? t('Cancelled at the administrator prompt: the driver was not removed.')
      : t('Cancelled at the administrator prompt: the driver was not installed.');
  }
  return message === '' ? t('The administrator step failed without saying why.') : message;
}

// A route id the settings accept (1 to 32 of a-z, 0-9 and "-") that no route in `routes` has.
export function newRouteId(routes, random = Math.random) {
  const taken = new Set(routes.map((r) => r.id));
  for (;;) {
    const id = `route-${Date.now().toString(36)}${Math.floor(random() * 1e6).toString(36)}`;
    if (!taken.has(id)) return id.slice(0, 32);
  }
}

// "Route N" with the smallest N that no route is named.
export function newRouteName(routes) {
  const names = new Set(routes.map((r) => r.name));
  let n = routes.length + 1;
  while (names.has(t('Route {n}', { n }))) n += 1;
  return t('Route {n}', { n });
}

// A route as bridge_save_routes takes it: the name trimmed, an app target's missing bundle path
// left out, every other source and target passed on as it came.
export function routeToSave(route) {
  const target = (t) => {
    if (t?.kind !== 'app' || (t.bundle_path !== null && t.bundle_path !== undefined)) return t;
    const { bundle_path: _unused, ...rest } = t;
    return rest;
  };
  return {
    id: route.id,
    name: String(route.name ?? '').trim(),
    enabled: route.enabled !== false,
    mute_sources: Boolean(route.mute_sources),
    sources: (route.sources ?? []).slice(),
    targets: (route.targets ?? []).map(target),
  };
}

function copyRoutes(routes) {
  return (Array.isArray(routes) ? routes : []).map((r) => JSON.parse(JSON.stringify(r)));
}

function driverPart(onChanged) {
  const status = h('p', { 'data-driver': 'status' });
  const bundle = h('p', { class: 'sub', 'data-driver': 'bundle' });
  const problem = h('p', { class: 'error', 'data-driver': 'problem', hidden: true });
  const install = h('button', { type: 'button', class: 'primary', name: 'driver-install',
    onclick: () => run('install') }, t('Install'));
  const remove = h('button', { type: 'button', name: 'driver-remove', onclick: () => run('remove') },
    t('Remove'));
  const progressText = h('span', {});
  const progress = h('div', { class: 'waiting', role: 'status', 'data-driver': 'progress', hidden: true },
    progressText, h('progress', {}));
  const error = new ErrorLine();
  const note = new NoteLine();
  let running = false;

  function show(view) {
    const driver = view?.status?.driver ?? {};
    const installed = Boolean(driver.installed);
    const version = typeof driver.version === 'string' ? driver.version : null;
    const bundled = typeof view?.driver_bundled === 'string' ? view.driver_bundled : null;
    if (installed) {
      status.textContent = version
        ? t('Harkwell Mic is installed (driver {version}).', { version })
        : t('Harkwell Mic is installed.');
    } else if (version) {
      status.textContent = t('Harkwell Mic is not working: driver {version} is installed, but the '
        + 'sound server does not have its devices. Install loads them again.', { version });
    } else {
      status.textContent = t('Harkwell Mic is not installed.');
    }
    status.className = installed ? 'note' : 'sub';
    if (!bundled) {
      bundle.textContent = t('This build carries no Harkwell Mic driver, so it cannot install one.');
    } else if (version && version !== bundled) {
      bundle.textContent = t('This build carries driver {bundled}: Install replaces {version}.',
        { bundled, version });
    } else {
      bundle.textContent = t('This build carries driver {bundled}.', { bundled });
    }
    if (driver.error) {
      problem.textContent = String(driver.error);
      problem.hidden = false;
    } else {
      problem.textContent = '';
      problem.hidden = true;
    }
    install.textContent = installed ? t('Reinstall') : t('Install');
    // Remove also takes away an installed bundle whose devices are gone.
    remove.hidden = !installed && !version;
  }

  async function run(action) {
    if (running) return;
    const removing = action === 'remove';
    running = true;
    install.disabled = true;
    remove.disabled = true;
    note.clear();
    error.clear();
    progressText.textContent = removing
      ? t('Removing Harkwell Mic. This takes a few seconds.')
      : t('Installing Harkwell Mic. This takes a few seconds.');
    progress.hidden = false;
    let answer;
    try {
      answer = await (removing ? invoke('bridge_uninstall_driver') : invoke('bridge_install_driver'));
    } catch (e) {
      error.show(new Error(driverFailure(e, removing)));
    }
    if (answer && typeof answer === 'object') {
      const installed = Boolean(answer.installed);
      if (removing && installed) {
        error.show(new Error(t('The driver was removed, but the sound server still has Harkwell '
          + 'Mic after 15 seconds. Restart the sound server to let it go.')));
      } else if (!removing && !installed) {
        error.show(new Error(t('The driver was installed, but Harkwell Mic did not appear within '
          + '15 seconds. Restart the sound server, then open this panel again.')));
      } else {
        note.say(removing ? t('Harkwell Mic was removed.') : t('Harkwell Mic was installed.'));
      }
    }
    await onChanged();
    progress.hidden = true;
    progressText.textContent = '';
    install.disabled = false;
    remove.disabled = false;
    running = false;
  }

  const el = h('div', { class: 'part', 'data-part': 'driver' },
    h('h3', {}, t('Driver')),
    h('p', { class: 'sub' },
      t('Harkwell Mic is a microphone that other applications can choose. Installing it asks for '
      + 'the administrator password.')),
    status, bundle, problem,
    h('div', { class: 'actions' }, install, remove),
    progress, error.el, note.el);
  return { el, show };
}

function routesPart() {
  const list = h('div', { class: 'bridge-routes' });
  const addRoute = h('button', { type: 'button', name: 'route-add', onclick: () => add() },
    t('Add route'));
  const limit = h('span', { class: 'sub' });
  const save = h('button', { type: 'button', class: 'primary', name: 'routes-save',
    onclick: () => saveRoutes() }, t('Save routes'));
  const unsaved = h('p', { class: 'sub', 'data-routes': 'unsaved', hidden: true },
    t('Unsaved changes: Save routes keeps them.'));
  const error = new ErrorLine();
  const note = new NoteLine();
  const rowErrors = new Map(); // route id -> ErrorLine, kept across renders
  let routes = [];
  let max = 8;
  let dirty = false;

  function rowError(id) {
    if (!rowErrors.has(id)) rowErrors.set(id, new ErrorLine());
    return rowErrors.get(id);
  }

  function changed() {
    dirty = true;
    unsaved.hidden = false;
    note.clear();
    render();
  }

  function appItem(route, entry, list, index) {
    const removeButton = h('button', { type: 'button', class: 'danger', onclick: () => {
      list.splice(index, 1);
      changed();
    } }, t('Remove'));
    let label;
    let detail = null;
    let open = null;
    if (entry?.kind === 'app') {
      label = entry.name || entry.app_id;
      detail = entry.app_id;
      open = h('button', { type: 'button', onclick: () => openApp(route, entry) }, t('Open'));
    } else if (entry?.kind === 'mic') {
      label = t('Microphone: {name}', { name: entry.name || entry.device_uid });
    } else if (entry?.kind === 'web') {
      label = t('Web page: {origin}', { origin: entry.origin });
    } else {
      label = t('Unknown entry');
    }
    return h('li', { 'data-app': entry?.app_id ?? null },
      h('span', { class: 'name' }, label),
      detail && detail !== label ? h('span', { class: 'sub' }, detail) : null,
      h('span', { class: 'spacer' }),
      open, removeButton);
  }

  function appList(route, entries, empty, what) {
    return h('ul', { class: 'bridge-apps', 'data-list': what },
      entries.length === 0
        ? h('li', { class: 'empty' }, empty)
        : entries.map((entry, i) => appItem(route, entry, entries, i)));
  }

  function renderRoute(route, index) {
    route.sources ??= [];
    route.targets ??= [];
    const name = h('input', { type: 'text', name: 'route-name', value: route.name ?? '',
      autocomplete: 'off', spellcheck: 'false', 'aria-label': t('Name of route {n}', { n: index + 1 }),
      oninput: () => {
        route.name = name.value;
        dirty = true;
        unsaved.hidden = false;
        note.clear();
      } });
    const enabled = h('input', { type: 'checkbox', name: 'route-enabled',
      checked: route.enabled !== false,
      onchange: () => { route.enabled = enabled.checked; changed(); } });
    const mute = h('input', { type: 'checkbox', name: 'route-mute', checked: Boolean(route.mute_sources),
      onchange: () => { route.mute_sources = mute.checked; changed(); } });
    return h('fieldset', { class: 'bridge-route', 'data-route': route.id },
      h('div', { class: 'client-head' },
        name,
        h('label', { class: 'check' }, enabled, t('On')),
        h('span', { class: 'spacer' }),
        h('button', { type: 'button', class: 'danger', name: 'route-remove', onclick: () => {
          routes.splice(index, 1);
          rowErrors.delete(route.id);
          changed();
        } }, t('Remove route'))),
      h('p', { class: 'sub' }, t('Sound from')),
      appList(route, route.sources, t('No application yet: Add application chooses one.'), 'sources'),
      h('div', { class: 'actions' }, h('button', { type: 'button', name: 'source-add',
        onclick: () => pick(route, 'sources') }, t('Add application'))),
      h('p', { class: 'sub' }, t('Heard through Harkwell Mic by')),
      appList(route, route.targets, t('No listening application yet.'), 'targets'),
      h('div', { class: 'actions' }, h('button', { type: 'button', name: 'target-add',
        onclick: () => pick(route, 'targets') }, t('Add application'))),
      h('label', { class: 'check' }, mute, t('Silence these applications on the speakers while routed')),
      rowError(route.id).el);
  }

  function render() {
    fill(list, routes.length === 0
      ? h('p', { class: 'empty' }, t('No routes yet.'))
      : routes.map(renderRoute));
    addRoute.disabled = routes.length >= max;
    limit.textContent = routes.length >= max ? t('At most {max} routes.', { max }) : '';
  }

  function show(view, { keepEdits = false } = {}) {
    if (!view || typeof view !== 'object') return;
    max = Number(view.max_routes) || 8;
    if (keepEdits && dirty) {
      render();
      return;
    }
    routes = copyRoutes(view.routes);
    dirty = false;
    unsaved.hidden = true;
    render();
  }

  function add() {
    if (routes.length >= max) return;
    routes.push({ id: newRouteId(routes), name: newRouteName(routes), enabled: true,
      mute_sources: false, sources: [], targets: [] });
    changed();
  }

  async function pick(route, where) {
    const line = rowError(route.id);
    const chosen = await attempt(line, () => invoke('bridge_pick_app', {}));
    if (!chosen || typeof chosen !== 'object') return; // cancelled, or refused and said
    const entries = route[where];
    if (entries.some((e) => e?.kind === 'app' && e.app_id === chosen.app_id)) {
      line.show(new Error(t('{app} is already in this list.', { app: chosen.name || chosen.app_id })));
      return;
    }
    const entry = where === 'sources'
      ? { kind: 'app', app_id: chosen.app_id, name: chosen.name }
      : { kind: 'app', app_id: chosen.app_id, name: chosen.name, bundle_path: chosen.bundle_path };
    entries.push(entry);
    changed();
  }

  async function openApp(route, entry) {
    const args = { appId: entry.app_id };
    if (typeof entry.bundle_path === 'string' && entry.bundle_path !== '') {
      args.bundlePath = entry.bundle_path;
    }
    await attempt(rowError(route.id), () => invoke('bridge_open_app', args));
  }

  async function saveRoutes() {
    note.clear();
    save.disabled = true;
    const answer = await attempt(error, () => invoke('bridge_save_routes',
      { routes: routes.map(routeToSave) }));
    save.disabled = false;
    if (answer === undefined) return;
    for (const line of rowErrors.values()) line.clear();
    show(answer);
    note.say(t('Saved.'));
  }

  const el = h('div', { class: 'part', 'data-part': 'routes' },
    h('h3', {}, t('Routes')),
    h('p', { class: 'sub' },
      t('A route plays the sound of the applications it takes from into Harkwell Mic, for the '
      + 'applications that listen to Harkwell Mic. The first switched-on route with listening '
      + 'applications is the one Harkwell Mic carries.')),
    list,
    h('div', { class: 'actions' }, addRoute, limit, h('span', { class: 'spacer' }), save),
    unsaved, error.el, note.el);
  return { el, show };
}

export function createMicrophonePanel() {
  const loadError = new ErrorLine();
  const routes = routesPart();
  let driver = null;

  async function load() {
    const view = await attempt(loadError, () => invoke('bridge_state'));
    if (view === undefined) return;
    driver.show(view);
    routes.show(view, { keepEdits: true });
  }
  driver = driverPart(load);

  const el = h('section', { class: 'panel', 'aria-label': t('Virtual microphone') },
    h('h2', {}, t('Virtual microphone')),
    loadError.el, driver.el, routes.el);
  return { id: 'virtual-mic', title: t('Virtual microphone'), el, onShow: load };
}
