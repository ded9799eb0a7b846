// The page's own texts in the user's language. A text is written in English where the page
// uses it, with {name} for the parts filled in at run time; the language tables (lang/*.js, one
// per interface language but English) give the same text in the other interface languages, and
// English stands in for a text a table lacks.
let table = null; // the texts of the language in force, or null for English
let inForce = 'en';

export function t(text, vars) {
  const found = table && Object.prototype.hasOwnProperty.call(table, text) ? table[text] : text;
  if (!vars) return found;
  return found.replace(/\{(\w+)\}/g,
    (whole, key) => (Object.prototype.hasOwnProperty.call(vars, key) ? String(vars[key]) : whole));
}

// Puts a language's table in force; null or a missing table means English.
export function useTexts(texts) {
  table = texts || null;
}

// The interface languages, English first, each named in its own language.
export const LANGUAGES = [
  ['en', 'English'], ['es', 'Español'], ['de', 'Deutsch'], ['fr', 'Français'], ['ja', '日本語'],
  ['ru', 'Русский'], ['zh', '中文'], ['pt', 'Português'],
];

// The interface language of a tag as the core reads it: trimmed, ASCII capitals lowered, cut
// before the first "_" or "-"; English for a tag that names none of the others.
export function uiLang(tag) {
  const code = String(tag ?? '').trim().replace(/[A-Z]/g, (c) => c.toLowerCase()).split(/[_-]/)[0];
  return LANGUAGES.some(([known]) => known === code) ? code : 'en';
}

// The language whose texts are in force.
export function language() {
  return inForce;
}

// Loads the table of the language `tag` names and puts it in force.
export async function useLanguage(tag) {
  const code = uiLang(tag);
  const texts = code === 'en' ? null : (await import(`./lang/${code}.js`)).default;
  useTexts(texts);
  inForce = code;
}

// The page's own texts in index.html: an element marked data-i18n has its text translated, and
// the attributes that data-i18n-attrs names (blank-separated) theirs.
export function translateMarked(root) {
  for (const el of root.querySelectorAll('[data-i18n]')) el.textContent = t(el.textContent);
  for (const el of root.querySelectorAll('[data-i18n-attrs]')) {
    for (const name of el.getAttribute('data-i18n-attrs').split(/\s+/).filter(Boolean)) {
      if (el.hasAttribute(name)) el.setAttribute(name, t(el.getAttribute(name)));
    }
  }
}
