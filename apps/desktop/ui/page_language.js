// The page's language: read from the core before the views are built, and changed by reloading
// the page in the new one. A reload rebuilds every view from the core's state; only text typed
// into a field and not yet saved would be lost, so the page reloads by itself only when no such
// text stands outside the Language panel.
import { invoke } from './ipc.js';
import { useLanguage } from './i18n.js';

const REOPEN_KEY = 'harkwell.reopen-language-panel';
const TYPED_KINDS = new Set(['text', 'email', 'password', 'number', 'search', 'url', 'tel']);
const typed = new Set(); // fields typed into since the page loaded or their form was sent

function isTypedField(el) {
  if (el instanceof HTMLTextAreaElement) return true;
  return el instanceof HTMLInputElement && TYPED_KINDS.has(el.type);
}

// Reads the language in force from the core and puts its texts in force. Throws what the read
// threw; the page then stays in English.
export async function startInLanguage() {
  document.addEventListener('input', (event) => {
    if (isTypedField(event.target)) typed.add(event.target);
  }, true);
  // A sent form has its fields saved (or its refusal said beside them): they hold nothing new.
  document.addEventListener('submit', (event) => {
    for (const el of [...typed]) if (event.target.contains(el)) typed.delete(el);
  }, true);
  const settings = await invoke('diagnostics_settings');
  await useLanguage(settings?.output_lang);
  document.documentElement.lang = settings?.output_lang ? String(settings.output_lang) : 'en';
}

// Whether text typed outside `keep` (an element) is still in the page and not sent.
export function typedOutside(keep) {
  return [...typed].some((el) => el.isConnected && !keep.contains(el) && el.value !== '');
}

// Reloads the page, which then shows the Language panel again.
export function reloadInLanguage() {
  try {
    sessionStorage.setItem(REOPEN_KEY, '1');
  } catch {
    // Without the note the page opens on its first view.
  }
  location.reload();
}

// Whether this load follows a change of language (and so should show the Language panel).
export function reopenedForLanguage() {
  try {
    const asked = sessionStorage.getItem(REOPEN_KEY) === '1';
    sessionStorage.removeItem(REOPEN_KEY);
    return asked;
  } catch {
    return false;
  }
}
