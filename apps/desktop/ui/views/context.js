// Context: the projects (named sets of reference documents and prompt changes that steer
// summaries) with their editor and the provider that summarises their documents, and the context
// editor of an opened recording. Both are edited against the revision last read; an answer that
// asks to reload reloads what is shown, and the engine's "context" events keep an opened
// recording's editor current.
import { invoke, listen } from '../ipc.js';
import { h, fill, ErrorLine, attempt, confirmButton, clock, errorText } from '../dom.js';
import { isLive } from './speakers.js';
import { goTo } from '../navigation.js';
import { t } from '../i18n.js';

// Whether a refusal means the thing changed since it was read.
export function asksReload(error) {
  return errorText(error).endsWith('Reload and try again.');
}

// An override's instructions as the textarea shows them.
function instructionsOf(override) {
  return override && typeof override.instructions === 'string' ? override.instructions : '';
}

// The override saved for `typed` instructions over `override`: its other fields are kept, and
// blank instructions leave the base's in force.
export function withInstructions(override, typed) {
  const next = { ...(override && typeof override === 'object' ? override : {}) };
  if (typed.trim() === '') delete next.instructions;
  else next.instructions = typed;
  return next;
}

// The "edit" argument of "set_recording_context" for `phase` and what the editor holds:
// `projectId` (null for none), `useLatest`, `instructions`, `chosen` (document ids, in the
// phase's order), `sources` (paths to add). The documents are only named while the phase keeps
// its project: a new or refreshed project brings its own. A running recording edits its last
// phase, so the start is only named for a finished one.
export function recordingEdit(phase, choice, live) {
  const edit = { expected_revision: phase.revision };
  if (!live) edit.start_ms = phase.start_ms;
  edit.project_id = choice.projectId ?? null;
  const keeps = (phase.project_id ?? null) === edit.project_id && !choice.useLatest;
  if (choice.useLatest) edit.use_latest = true;
  if (choice.instructions !== instructionsOf(phase.overrides)) {
    edit.overrides = withInstructions(phase.overrides, choice.instructions);
  }
  if (keeps) edit.document_ids = [...choice.chosen];
  if (choice.sources.length > 0) edit.sources = [...choice.sources];
  return edit;
}

// A list of paths with a button to drop each, and buttons that add more through the dialog.
function sourcePicker(error) {
  let paths = [];
  const list = h('ul', { class: 'context-sources' });
  function render() {
    fill(list, paths.map((p) => h('li', {}, h('span', { class: 'path' }, p),
      h('button', { type: 'button', onclick: () => { paths = paths.filter((x) => x !== p); render(); } }, t('Remove')))));
  }
  async function add(folder) {
    const chosen = await attempt(error, () => invoke('choose_context_sources', { folder }));
    if (!Array.isArray(chosen)) return;
    for (const p of chosen) if (!paths.includes(p)) paths.push(p);
    render();
  }
  const el = h('div', { class: 'context-source-picker' }, list,
    h('button', { type: 'button', 'data-add': 'files', onclick: () => add(false) }, t('Add files…')),
    h('button', { type: 'button', 'data-add': 'folder', onclick: () => add(true) }, t('Add folder…')));
  return {
    el,
    get: () => [...paths],
    set: (list) => { paths = Array.isArray(list) ? [...list] : []; render(); },
  };
}

// One document with its state and a preview shown below it on demand.
function documentItem(doc, preview, control = null) {
  const text = h('pre', { class: 'context-preview', hidden: true });
  const state = doc.hash ? '' : ` · ${doc.error ?? doc.status ?? t('unavailable')}`;
  return h('li', { 'data-document': doc.id },
    control,
    h('span', { class: 'name', title: doc.path }, doc.name),
    h('span', { class: 'sub' }, state),
    h('button', {
      type: 'button',
      onclick: async () => {
        const answer = await preview(doc);
        if (typeof answer !== 'string') return;
        text.textContent = answer;
        text.hidden = false;
      },
    }, t('Preview')),
    text);
}

// ---- projects ----

// Who summarises context documents, in words: "context_summary_provider" names the Harkwell
// service as "Harkwell", else the chosen provider's id.
export function summaryProviderText(provider) {
  const name = typeof provider === 'string' ? provider.trim() : '';
  if (name === 'Harkwell') return t('Context documents are summarised by the Harkwell service.');
  if (name === '') {
    return t('Context documents are summarised by your own provider, which is not chosen yet.');
  }
  return t('Context documents are summarised by your provider “{name}”.', { name });
}

export function createContextProjectsPanel(parent) {
  const error = new ErrorLine();
  const list = h('ul', { class: 'context-projects' });
  const editError = new ErrorLine();
  const name = h('input', { type: 'text', maxlength: '120', placeholder: t('Project name'), 'aria-label': t('Project name') });
  const instructions = h('textarea', { rows: '3', placeholder: t('Instructions for its summaries'), 'aria-label': t('Instructions') });
  const sources = sourcePicker(editError);
  const documents = h('ul', { class: 'context-documents' });
  const heading = h('h3', {}, t('New project'));
  let projects = [];
  let editing = null; // the stored project being edited, or null for a new one

  const editor = h('form', {
    class: 'context-project-editor',
    onsubmit: (e) => { e.preventDefault(); save(); },
  }, heading, editError.el, name, instructions, sources.el, documents,
  h('div', { class: 'actions' },
    h('button', { type: 'submit', class: 'primary' }, t('Save project')),
    h('button', { type: 'button', onclick: () => edit(null) }, t('New project'))));

  const providerError = new ErrorLine();
  const provider = h('span', {});
  const providerLine = h('p', { class: 'sub context-provider', hidden: true }, provider, ' ',
    h('button', { type: 'button', class: 'link', onclick: () => goTo('settings', 'ai') }, t('Change…')));

  const panel = h('section', { class: 'panel context-panel' },
    h('h2', {}, t('Context projects')), providerLine, providerError.el, error.el, list, editor);
  parent.appendChild(panel);

  // Read each time the panel is shown: the choice is made in another panel.
  async function loadProvider() {
    const answer = await attempt(providerError, () => invoke('context_summary_provider'));
    if (typeof answer !== 'string') return;
    provider.textContent = summaryProviderText(answer);
    providerLine.hidden = false;
  }

  function edit(project) {
    editing = project;
    editError.clear();
    heading.textContent = project ? t('Edit {name}', { name: project.name }) : t('New project');
    name.value = project ? project.name : '';
    instructions.value = project ? instructionsOf(project.prompt) : '';
    sources.set(project ? project.sources : []);
    fill(documents, project ? project.documents.map((d) => documentItem(d, (doc) =>
      attempt(editError, () => invoke('preview_context_document', { projectId: project.id, documentId: doc.id })))) : []);
  }

  async function reload() {
    const answer = await attempt(error, () => invoke('context_projects'));
    if (!Array.isArray(answer)) return;
    projects = answer;
    fill(list, projects.length === 0 ? h('li', { class: 'empty' }, t('No context projects yet.')) :
      projects.map((p) => h('li', { 'data-id': p.id },
        h('span', { class: 'name' }, p.name),
        h('span', { class: 'sub' }, p.documents.length === 1
          ? t(' · revision {revision} · 1 document', { revision: p.revision })
          : t(' · revision {revision} · {count} documents',
            { revision: p.revision, count: p.documents.length })),
        h('button', { type: 'button', onclick: () => edit(p) }, t('Edit')),
        confirmButton(t('Delete'), t('Delete?'), async () => {
          const ok = await attempt(error, () => invoke('delete_context_project', { id: p.id }).then(() => true));
          if (!ok) return;
          if (editing && editing.id === p.id) edit(null);
          reload();
        }, { type: 'button' }))));
    // What is edited follows the stored project; one deleted elsewhere leaves a new project.
    if (editing) edit(projects.find((p) => p.id === editing.id) ?? null);
  }

  async function save() {
    const input = {
      name: name.value,
      prompt: withInstructions(editing ? editing.prompt : {}, instructions.value),
      sources: sources.get(),
    };
    if (editing) {
      input.id = editing.id;
      input.expected_revision = editing.revision;
    }
    try {
      editError.clear();
      const saved = await invoke('save_context_project', { input });
      editing = saved;
      await reload();
    } catch (e) {
      // Changed meanwhile: show the stored project (the message stays) to edit again.
      const stale = asksReload(e);
      if (stale) await reload();
      editError.show(e);
    }
  }

  reload();
  return { el: panel, reload: () => Promise.all([reload(), loadProvider()]), onShow: loadProvider };
}

// ---- a recording's context ----

let mounted = null; // {row, el, reload}

// Shows the context editor of `row` at the end of `parent`, replacing the one shown before.
export function mountRecordingContext(parent, row) {
  if (mounted) mounted.el.remove();
  mounted = recordingContextEditor(row);
  parent.appendChild(mounted.el);
  mounted.reload();
}

listen('engine', (event) => {
  if (event && event.type === 'context' && mounted && event.session_id === mounted.row.id) mounted.reload();
});

function recordingContextEditor(row) {
  const error = new ErrorLine();
  const body = h('div', {});
  const el = h('section', { class: 'recording-context', 'data-recording': row.id }, h('h3', {}, t('Context')), error.el, body);
  const live = isLive(row.status);
  let phases = [];
  let chosenStart = null; // the period being edited (finished recordings), by its start
  let loading = null;
  let again = false;

  // A reload asked for while one runs makes one more after it, so an event that arrives
  // mid-read is never lost.
  async function reload() {
    if (loading) {
      again = true;
      return loading;
    }
    loading = (async () => {
      do {
        again = false;
        const [answer, projects] = await Promise.all([
          attempt(error, () => invoke('recording_context', { id: row.id })),
          invoke('context_projects').catch(() => []),
        ]);
        if (Array.isArray(answer) && answer.length > 0) {
          phases = answer;
          render(Array.isArray(projects) ? projects : []);
        }
      } while (again);
    })();
    try {
      await loading;
    } finally {
      loading = null;
    }
  }

  function render(projects) {
    const phase = (!live && phases.find((p) => p.start_ms === chosenStart)) || phases[phases.length - 1];
    chosenStart = phase.start_ms;
    const period = live || phases.length < 2 ? null : h('select', {
      'aria-label': t('Period'),
      onchange: () => { chosenStart = Number(period.value); render(projects); },
    }, phases.map((p) => h('option', { value: String(p.start_ms), selected: p === phase }, t('From {time}', { time: clock(p.start_ms) }))));

    const project = h('select', { 'aria-label': t('Context project') },
      h('option', { value: '' }, t('No project')),
      projects.map((p) => h('option', { value: p.id, selected: p.id === phase.project_id }, p.name)));
    if (phase.project_id && !projects.some((p) => p.id === phase.project_id)) {
      project.append(h('option', { value: phase.project_id, selected: true },
        phase.project_name ? t('{name} (deleted)', { name: phase.project_name }) : t('Project (deleted)')));
    }
    const latest = h('input', { type: 'checkbox', 'aria-label': t('Use the project as it is now') });
    const instructions = h('textarea', {
      rows: '3', 'aria-label': t('Instructions for this recording'), value: instructionsOf(phase.overrides),
    });
    const chosen = new Set((phase.documents ?? []).map((d) => d.id));
    const preview = (doc) => attempt(error, () =>
      invoke('preview_recording_document', { id: row.id, revision: phase.revision, documentId: doc.id }));
    const documents = h('ul', { class: 'context-documents' }, (phase.available_documents ?? []).map((d) =>
      documentItem(d, preview, h('input', {
        type: 'checkbox', checked: chosen.has(d.id), disabled: !d.hash, 'aria-label': d.name,
        onchange: (e) => { if (e.target.checked) chosen.add(d.id); else chosen.delete(d.id); },
      }))));
    const sources = sourcePicker(error);

    async function save() {
      const order = (phase.available_documents ?? []).map((d) => d.id).filter((id) => chosen.has(id));
      const edit = recordingEdit(phase, {
        projectId: project.value === '' ? null : project.value,
        useLatest: latest.checked,
        instructions: instructions.value,
        chosen: order,
        sources: sources.get(),
      }, live);
      try {
        error.clear();
        await invoke('set_recording_context', { id: row.id, edit });
        chosenStart = live ? null : phase.start_ms;
        await reload();
      } catch (e) {
        // Someone else edited first: show their context, keep the message.
        if (asksReload(e)) await reload();
        error.show(e);
      }
    }

    fill(body,
      h('p', { class: 'sub', 'data-context': 'phase' },
        phase.project_name
          ? t('From {time} · revision {revision} · {project}',
            { time: clock(phase.start_ms), revision: phase.revision, project: phase.project_name })
          : t('From {time} · revision {revision} · no project',
            { time: clock(phase.start_ms), revision: phase.revision })),
      h('form', { class: 'context-edit', onsubmit: (e) => { e.preventDefault(); save(); } },
        period, project,
        h('label', { class: 'check' }, latest, t('Use the project as it is now')),
        instructions, documents, sources.el,
        h('button', { type: 'submit', class: 'primary' }, live ? t('Apply from now') : t('Save context'))));
  }

  return { row, el, reload };
}
