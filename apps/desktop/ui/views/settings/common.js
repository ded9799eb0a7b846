// Pieces the settings panels share: labelled fields, inputs that the browser must not fill or
// spell-check, and the line that says a save went through.
import { h } from '../../dom.js';
import { t } from '../../i18n.js';

export function field(label, input) {
  return h('label', { class: 'field' }, h('span', {}, label), input);
}

export function text(name, props = {}) {
  return h('input', { type: 'text', name, autocomplete: 'off', spellcheck: 'false', ...props });
}

export function keyInput(props = {}) {
  return h('input', { type: 'password', autocomplete: 'off', placeholder: t('API key'), ...props });
}

export function megabytes(bytes) {
  return t('{n} MB', { n: Math.round((Number(bytes) || 0) / 1e6) });
}

// A green line for "Saved." and the like; hidden until said, and again when cleared.
export class NoteLine {
  constructor() {
    this.el = h('p', { class: 'note', hidden: true });
  }
  say(words) {
    this.el.textContent = words;
    this.el.hidden = false;
  }
  clear() {
    this.el.textContent = '';
    this.el.hidden = true;
  }
}
