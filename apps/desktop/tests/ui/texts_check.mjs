// The page's texts against the language tables: every text the page passes to t() (and every
// text index.html marks) must be in each table, every table entry must be used, and a
// translation must keep exactly the {name} placeholders of its English text.
//
// As a script:  node texts_check.mjs             says every problem, exits 1 when there is one
//               node texts_check.mjs --missing de  prints de's missing texts as a JSON object
//                                                  whose values are left for the translator
//               node texts_check.mjs --texts       prints every text in use as a JSON array
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative, dirname } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

export const UI_DIR = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'ui');
export const TABLE_LANGS = ['es', 'de', 'fr', 'ja', 'ru', 'zh', 'pt'];

function jsFiles(dir) {
  const found = [];
  for (const name of readdirSync(dir).sort()) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) {
      if (name !== 'lang') found.push(...jsFiles(path));
    } else if (name.endsWith('.js')) {
      found.push(path);
    }
  }
  return found;
}

const ESCAPES = { n: '\n', t: '\t', r: '\r', b: '\b', f: '\f', v: '\v', 0: '\0' };

// The string literal that starts at `at` (a quote or a backquote): {value, end} or null when it
// is no literal (a template with ${…} included).
function literalAt(source, at) {
  const quote = source[at];
  if (quote !== "'" && quote !== '"' && quote !== '`') return null;
  let value = '';
  for (let i = at + 1; i < source.length; i += 1) {
    const c = source[i];
    if (c === quote) return { value, end: i + 1 };
    if (quote === '`' && c === '$' && source[i + 1] === '{') return null;
    if (c === '\\') {
      const next = source[i + 1];
      if (next === 'u' && source[i + 2] === '{') {
        const close = source.indexOf('}', i);
        value += String.fromCodePoint(parseInt(source.slice(i + 3, close), 16));
        i = close;
      } else if (next === 'u') {
        value += String.fromCharCode(parseInt(source.slice(i + 2, i + 6), 16));
        i += 5;
      } else if (next === 'x') {
        value += String.fromCharCode(parseInt(source.slice(i + 2, i + 4), 16));
        i += 3;
      } else if (next === '\n') {
        i += 1;
      } else {
        value += ESCAPES[next] ?? next;
        i += 1;
      }
      continue;
    }
    if (c === '\n' && quote !== '`') return null;
    value += c;
  }
  return null;
}

function skipBlank(source, at) {
  while (at < source.length && /\s/.test(source[at])) at += 1;
  return at;
}

// The texts of t() calls in one file's source: {texts: [{text, line}], bad: [{line, snippet}]},
// where a bad call is one whose first argument is not a literal (literals joined by "+" are one).
export function textsInSource(source) {
  const texts = [];
  const bad = [];
  // Line comments may quote calls; they are blanked, keeping the line numbers.
  const code = source.split('\n').map((l) => (l.trim().startsWith('//') ? '' : l)).join('\n');
  const call = /(?<![\w$.])t\(/g;
  for (let m = call.exec(code); m; m = call.exec(code)) {
    const line = code.slice(0, m.index).split('\n').length;
    let at = skipBlank(code, m.index + 2);
    let text = '';
    let ok = false;
    for (;;) {
      const lit = literalAt(code, at);
      if (!lit) {
        ok = false;
        break;
      }
      text += lit.value;
      ok = true;
      at = skipBlank(code, lit.end);
      if (code[at] !== '+') break;
      at = skipBlank(code, at + 1);
    }
    if (ok && (code[at] === ',' || code[at] === ')')) texts.push({ text, line });
    else bad.push({ line, snippet: code.slice(m.index, m.index + 60).split('\n')[0] });
  }
  return { texts, bad };
}

const ENTITIES = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", nbsp: '\u00a0' };
function unescapeHtml(text) {
  return text.replace(/&(\w+);/g, (whole, name) => ENTITIES[name] ?? whole);
}

// index.html's marked texts: an element's text under data-i18n, and the attributes data-i18n-attrs
// names.
export function textsInHtml(html) {
  const texts = [];
  const tag = /<(\w+)((?:\s+[\w-]+(?:="[^"]*")?)*)\s*>/g;
  for (let m = tag.exec(html); m; m = tag.exec(html)) {
    const attrs = new Map();
    for (const a of m[2].matchAll(/([\w-]+)(?:="([^"]*)")?/g)) attrs.set(a[1], unescapeHtml(a[2] ?? ''));
    const line = html.slice(0, m.index).split('\n').length;
    if (attrs.has('data-i18n')) {
      const close = html.indexOf(`</${m[1]}>`, m.index + m[0].length);
      texts.push({ text: unescapeHtml(html.slice(m.index + m[0].length, close)).trim(), line });
    }
    for (const name of (attrs.get('data-i18n-attrs') ?? '').split(/\s+/).filter(Boolean)) {
      if (attrs.has(name)) texts.push({ text: attrs.get(name), line });
    }
  }
  return texts;
}

// Every text the page uses: Map text -> [places], and the t() calls the collector cannot read.
export function collectTexts(uiDir = UI_DIR) {
  const used = new Map();
  const bad = [];
  const add = (text, place) => {
    if (!used.has(text)) used.set(text, []);
    used.get(text).push(place);
  };
  for (const file of jsFiles(uiDir)) {
    const name = relative(uiDir, file);
    if (name === 'i18n.js') continue; // t() itself, and the pass over index.html's marks
    const found = textsInSource(readFileSync(file, 'utf8'));
    for (const { text, line } of found.texts) add(text, `${name}:${line}`);
    for (const { line, snippet } of found.bad) bad.push(`${name}:${line}: ${snippet}`);
  }
  for (const { text, line } of textsInHtml(readFileSync(join(uiDir, 'index.html'), 'utf8'))) {
    add(text, `index.html:${line}`);
  }
  return { used, bad };
}

export function placeholders(text) {
  return [...new Set([...String(text).matchAll(/\{(\w+)\}/g)].map((m) => m[1]))].sort();
}

export async function loadTable(lang, uiDir = UI_DIR) {
  const module = await import(pathToFileURL(join(uiDir, 'lang', `${lang}.js`)).href);
  return module.default;
}

// One table against the texts in use: {missing, unused, placeholders: [{text, want, got}],
// empty}.
export function checkTable(table, used) {
  const missing = [...used.keys()].filter((text) => !Object.prototype.hasOwnProperty.call(table, text));
  const unused = Object.keys(table).filter((text) => !used.has(text));
  const wrong = [];
  const empty = [];
  for (const [text, translated] of Object.entries(table)) {
    if (typeof translated !== 'string' || translated.trim() === '') {
      empty.push(text);
      continue;
    }
    const want = placeholders(text);
    const got = placeholders(translated);
    if (want.join(',') !== got.join(',')) wrong.push({ text, want, got });
  }
  return { missing, unused, placeholders: wrong, empty };
}

async function main(args) {
  const { used, bad } = collectTexts();
  if (args.includes('--texts')) {
    console.log(JSON.stringify([...used.keys()]));
    return 0;
  }
  const at = args.indexOf('--missing');
  if (at >= 0) {
    const lang = args[at + 1];
    if (!TABLE_LANGS.includes(lang)) {
      console.error(`--missing takes one of ${TABLE_LANGS.join(' ')}`);
      return 2;
    }
    const { missing } = checkTable(await loadTable(lang), used);
    console.log(JSON.stringify(Object.fromEntries(missing.map((text) => [text, ''])), null, 2));
    return 0;
  }
  let problems = bad.length;
  for (const b of bad) console.log(`t() without a literal text: ${b}`);
  for (const lang of TABLE_LANGS) {
    const r = checkTable(await loadTable(lang), used);
    problems += r.missing.length + r.unused.length + r.placeholders.length + r.empty.length;
    console.log(`${lang}: ${r.missing.length} missing, ${r.unused.length} unused, `
      + `${r.placeholders.length} with other placeholders, ${r.empty.length} empty`);
  }
  return problems === 0 ? 0 : 1;
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  process.exitCode = await main(process.argv.slice(2));
}
