// The language tables against the page's texts: per language, the texts a table lacks, the
// entries nothing uses and the translations whose {name} placeholders differ; and the collector
// itself on sources that show what it must read and what it must refuse.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  TABLE_LANGS, collectTexts, checkTable, loadTable, textsInSource, textsInHtml, placeholders,
} from './texts_check.mjs';

test('the collector reads literal texts and names the calls it cannot read', () => {
  const source = [
    "t('plain'); t(\"double\"); t(`back`);",
    "t('joined '",
    "  + 'over lines', { n }); t('It\\'s {n}', { n });",
    '// t(\'in a comment\')',
    'const x = next(\'not a call\'); obj.t(\'a method\');',
    't(`with ${x}`); t(variable); t(\'a\' + b);',
    "t('Decisions\\nNext steps');",
  ].join('\n');
  const { texts, bad } = textsInSource(source);
  assert.deepEqual(texts.map((x) => x.text),
    ['plain', 'double', 'back', 'joined over lines', "It's {n}", 'Decisions\nNext steps']);
  assert.deepEqual(bad.map((b) => b.line), [6, 6, 6]);
  const html = '<title data-i18n>Harkwell</title>\n'
    + '<nav aria-label="Views" data-i18n-attrs="aria-label"><button data-i18n>Record &amp; play</button>'
    + '<span>Not marked</span></nav>';
  assert.deepEqual(textsInHtml(html).map((x) => [x.text, x.line]),
    [['Harkwell', 1], ['Views', 2], ['Record & play', 2]]);
});

test('a table is checked for missing, unused and changed placeholders', () => {
  const used = new Map([['Saved.', []], ['Signed in as {email}', []], ['{n} of {total}', []]]);
  const result = checkTable({
    'Saved.': 'Gespeichert.',
    'Signed in as {email}': 'Angemeldet als {mail}',
    'Gone': 'Weg',
    '{n} of {total}': '',
  }, used);
  assert.deepEqual(result.missing, []);
  assert.deepEqual(result.unused, ['Gone']);
  assert.deepEqual(result.placeholders, [{ text: 'Signed in as {email}', want: ['email'], got: ['mail'] }]);
  assert.deepEqual(result.empty, ['{n} of {total}']);
  assert.deepEqual(checkTable({}, used).missing, [...used.keys()]);
  assert.deepEqual(placeholders('{b} {a} {b}'), ['a', 'b']);
});

const { used, bad } = collectTexts();

test('every t() call of the page has a literal text', () => {
  assert.deepEqual(bad, []);
});

for (const lang of TABLE_LANGS) {
  test(`the ${lang} table holds exactly the page's texts`, async () => {
    const r = checkTable(await loadTable(lang), used);
    const said = (what, list) => (list.length ? [`${list.length} ${what}:`, ...list.map((x) => `  ${JSON.stringify(x)}`)] : []);
    const problems = [
      ...said('texts the table lacks', r.missing.map((text) => `${text}  (${used.get(text).join(', ')})`)),
      ...said('entries no page uses', r.unused),
      ...said('translations with other placeholders', r.placeholders),
      ...said('empty translations', r.empty),
    ];
    assert.equal(problems.length, 0, `${lang}:\n${problems.join('\n')}`);
  });
}
