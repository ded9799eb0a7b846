// Small DOM helpers shared by the views. Text from recordings, models and errors only ever
// enters the page through text nodes.
import { t } from './i18n.js';

// h('button', {class: 'x', onclick: fn, title: 't'}, 'label', child, ...): an element with
// properties, attributes, listeners and children. Strings and numbers become text nodes; null,
// undefined and false children are skipped; arrays are flattened.
export function h(tag, props = {}, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(props || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key.startsWith('on') && typeof value === 'function') {
      el.addEventListener(key.slice(2), value);
    } else if (key === 'class') {
      el.className = value;
    } else if (key === 'text') {
      el.textContent = String(value);
    } else if (key === 'value' || key === 'checked' || key === 'disabled' || key === 'selected') {
      el[key] = value;
    } else {
      el.setAttribute(key, value === true ? '' : String(value));
    }
  }
  append(el, children);
  return el;
}

function append(el, children) {
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    if (Array.isArray(child)) append(el, child);
    else if (typeof child === 'string' || typeof child === 'number') {
      el.appendChild(document.createTextNode(String(child)));
    } else el.appendChild(child);
  }
}

// Replaces every child of `el`.
export function fill(el, ...children) {
  el.replaceChildren();
  append(el, children);
  return el;
}

// The text a failure shows: an IpcError's message is the core's own sentence.
export function errorText(error) {
  if (error && typeof error.message === 'string' && error.message !== '') return error.message;
  return String(error);
}

// A line that shows the last failure of its area, or nothing.
export class ErrorLine {
  constructor() {
    this.el = h('p', { class: 'error', role: 'alert', hidden: true });
  }
  show(error) {
    this.el.textContent = errorText(error);
    this.el.hidden = false;
  }
  clear() {
    this.el.textContent = '';
    this.el.hidden = true;
  }
}

// Runs `fn`, showing its failure on `line` (cleared first); answers fn's result or undefined.
export async function attempt(line, fn) {
  line.clear();
  try {
    return await fn();
  } catch (e) {
    line.show(e);
    return undefined;
  }
}

// The display name of a recording row: the user's name, else the source's title.
export function recordingName(row) {
  const name = row && typeof row.name === 'string' ? row.name.trim() : '';
  if (name) return name;
  const title = row && typeof row.title === 'string' ? row.title.trim() : '';
  return title || t('Untitled recording');
}

// Read when asked, so that they are in the language in force.
function statusLabels() {
  return {
    starting: t('Starting'), waiting: t('Waiting for sound'), capturing: t('Recording'),
    paused: t('Paused'), reconnecting: t('Reconnecting'), stopping: t('Stopping'),
    processing: t('Processing'), stopped: t('Finished'), done: t('Finished'), failed: t('Failed'),
  };
}

// A recording's status word as the user reads it; an unknown word is shown as it is.
export function statusLabel(status) {
  const labels = statusLabels();
  return Object.prototype.hasOwnProperty.call(labels, status) ? labels[status] : String(status ?? '');
}

// "1:02:03" or "2:03" for a time in milliseconds.
export function clock(ms) {
  const total = Math.max(0, Math.floor((Number(ms) || 0) / 1000));
  const s = total % 60;
  const m = Math.floor(total / 60) % 60;
  const hrs = Math.floor(total / 3600);
  const pad = (n) => String(n).padStart(2, '0');
  return hrs > 0 ? `${hrs}:${pad(m)}:${pad(s)}` : `${m}:${pad(s)}`;
}

// A local date and time for an ISO timestamp; the raw text when it does not parse.
export function when(iso) {
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? String(iso ?? '') : d.toLocaleString();
}

// A button that asks once more before it acts: the first click arms it for a few seconds.
export function confirmButton(label, confirmLabel, action, props = {}) {
  let timer = null;
  const button = h('button', {
    ...props,
    onclick: () => {
      if (timer === null) {
        button.textContent = confirmLabel;
        button.classList.add('armed');
        timer = setTimeout(disarm, 4000);
        return;
      }
      disarm();
      action();
    },
  }, label);
  function disarm() {
    clearTimeout(timer);
    timer = null;
    button.textContent = label;
    button.classList.remove('armed');
  }
  return button;
}
