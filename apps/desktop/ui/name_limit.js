// Name fields hold at most as many characters as the engine keeps in a name, and say so at the
// field once a name reaches that length.
import { h } from './dom.js';
import { t } from './i18n.js';

// The engine refuses longer names of voices and speakers ("Names are limited to 80 characters");
// recording names keep to the same length.
export const NAME_LIMIT = 80;

// Whether the limit's note is due for `value`.
export function atNameLimit(value, limit = NAME_LIMIT) {
  return typeof value === 'string' && value.length >= limit;
}

// A text input for a name (`props` as for h()) and the note under it, which shows while the
// typed name is as long as a name may be. `sync()` updates the note after the value was set.
export function nameField(props = {}, limit = NAME_LIMIT) {
  const input = h('input', { type: 'text', ...props, maxlength: String(limit) });
  const note = h('span', { class: 'limit-note', role: 'status', hidden: true });
  function sync() {
    const full = atNameLimit(input.value, limit);
    note.textContent = full ? t('Names are limited to {count} characters', { count: limit }) : '';
    note.hidden = !full;
  }
  input.addEventListener('input', sync);
  return { input, note, sync };
}
