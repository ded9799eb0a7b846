// The "AI assistants" panel: whether AI assistants may read recordings through Harkwell's MCP
// server, the context projects whose recordings they never see, and for each known assistant
// whether its configuration holds the server's entry, with Connect and Disconnect.
import { invoke } from '../../ipc.js';
import { h, fill, ErrorLine, attempt } from '../../dom.js';
import { t } from '../../i18n.js';

export function createAssistantsPanel() {
  const access = h('input', { type: 'checkbox', name: 'mcp-access' });
  const accessError = new ErrorLine();
  const projects = h('ul', { class: 'mcp-excluded' });
  const projectsError = new ErrorLine();
  const clients = h('ul', { class: 'mcp-clients' });
  const server = h('p', { class: 'sub' });
  const snippet = h('pre', { class: 'snippet' });
  const loadError = new ErrorLine();
  const rowErrors = new Map(); // client id -> ErrorLine, kept across renders
  let view = null; // the last record the core answered
  let known = []; // the context projects

  function rowError(id) {
    if (!rowErrors.has(id)) rowErrors.set(id, new ErrorLine());
    return rowErrors.get(id);
  }

  function excludedIds() {
    return Array.isArray(view?.excluded_project_ids) ? view.excluded_project_ids : [];
  }

  function renderProjects() {
    const excluded = excludedIds();
    // Ids of projects deleted since stay listed, so that they can be let through again.
    const names = new Map(known.map((p) => [p.id, p.name]));
    const ids = [...known.map((p) => p.id), ...excluded.filter((id) => !names.has(id))];
    fill(projects, ids.length === 0
      ? h('li', { class: 'empty' }, t('No context projects yet.'))
      : ids.map((id) => {
        const box = h('input', {
          type: 'checkbox', checked: excluded.includes(id), onchange: () => saveExcluded(id, box.checked),
        });
        return h('li', { 'data-project': id },
          h('label', { class: 'check' }, box, names.get(id) ?? t('A removed project ({id})', { id })));
      }));
  }

  function renderClient(client) {
    const error = rowError(client.id);
    const where = client.connected
      ? t('Entry written to {path}', { path: client.config_path })
      : t('Connect writes the entry to {path}', { path: client.config_path });
    return h('li', { 'data-client': client.id },
      h('div', { class: 'client-head' },
        h('span', { class: 'name' }, client.name),
        h('span', { class: client.connected ? 'badge ok' : 'badge' },
          client.connected ? t('Connected') : t('Not connected')),
        client.installed ? null : h('span', { class: 'sub' }, t('not found on this computer')),
        h('span', { class: 'spacer' }),
        client.connected
          ? h('button', { type: 'button', onclick: () => act('mcp_uninstall_client', client.id) },
            t('Disconnect'))
          : h('button', { type: 'button', class: 'primary',
            onclick: () => act('mcp_install_client', client.id) }, t('Connect'))),
      h('p', { class: 'sub path' }, where),
      error.el);
  }

  function show(next) {
    if (!next || typeof next !== 'object') return;
    view = next;
    access.checked = Boolean(view.enabled);
    renderProjects();
    fill(clients, (Array.isArray(view.clients) ? view.clients : []).map(renderClient));
    if (view.binary_exists) {
      server.className = 'sub';
      server.textContent = t('Server program: {path}', { path: view.binary_path });
    } else {
      server.className = 'error';
      server.textContent =
        t('The server program is missing ({path}): Connect needs it.', { path: view.binary_path });
    }
    snippet.textContent = view.config_snippet ?? '';
  }

  async function load() {
    const [record, list] = await Promise.all([
      attempt(loadError, () => invoke('mcp_settings')),
      invoke('context_projects').catch(() => []),
    ]);
    known = Array.isArray(list) ? list : [];
    show(record);
  }

  // What the user asked for ahead of the answers: a change made while an earlier one is being
  // saved builds on it. Saves go one after the other; once the last has answered, the panel
  // shows what is stored (after a refusal, what was stored before).
  let wanted = null;
  let pending = 0;
  let saves = Promise.resolve();

  function save(line, change) {
    const base = wanted ?? { enabled: Boolean(view?.enabled), excluded: excludedIds() };
    wanted = change(base);
    const args = { enabled: wanted.enabled, excludedProjectIds: wanted.excluded };
    pending += 1;
    saves = saves.then(async () => {
      const next = await attempt(line, () => invoke('save_mcp_settings', args));
      pending -= 1;
      if (next !== undefined) view = next;
      if (pending === 0) {
        wanted = null;
        show(view);
      }
    });
  }

  function saveExcluded(id, out) {
    save(projectsError, (base) => ({
      enabled: base.enabled,
      excluded: [...base.excluded.filter((x) => x !== id), ...(out ? [id] : [])],
    }));
  }

  access.addEventListener('change', () => {
    const enabled = access.checked;
    save(accessError, (base) => ({ enabled, excluded: base.excluded }));
  });

  async function act(command, clientId) {
    const next = await attempt(rowError(clientId), () => invoke(command, { clientId }));
    if (next !== undefined) show(next);
  }

  const el = h('section', { class: 'panel assistants-panel', 'aria-label': t('AI assistants') },
    h('h2', {}, t('AI assistants')),
    h('p', { class: 'sub' },
      t('AI assistants on this computer can search and read your recordings through Harkwell\'s '
      + 'MCP server. They start it themselves, from the entry written into their configuration.')),
    loadError.el,
    h('label', { class: 'check' }, access, t('Let AI assistants read recordings')),
    accessError.el,
    h('h3', {}, t('Context projects kept out')),
    h('p', { class: 'sub' }, t('Recordings that use a ticked project are left out of every answer.')),
    projects, projectsError.el,
    h('h3', {}, t('Assistants')),
    clients,
    server,
    h('details', {}, h('summary', {}, t('Add the entry by hand')), snippet));

  return { id: 'assistants', title: t('AI assistants'), el, onShow: load };
}
