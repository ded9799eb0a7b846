// The report renderer: Markdown structure becomes elements, and nothing from the model's text
// ever becomes markup.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { renderMarkdown } from '../../ui/markdown.js';
import { fakeDocument, toHtml, tags } from './fake_document.mjs';

const render = (text) => toHtml(renderMarkdown(text, fakeDocument));

test('block structure', () => {
  const cases = [
    ['# Title\n\nFirst line\nsecond line.\n\n## Part', '<h1>Title</h1><p>First line second line.</p><h2>Part</h2>'],
    ['### Closed heading ###', '<h3>Closed heading</h3>'],
    ['## Notes on C#', '<h2>Notes on C#</h2>'],
    ['#no-space', '<p>#no-space</p>'],
    ['- one\n- two\n\n- three', '<ul><li>one</li><li>two</li><li>three</li></ul>'],
    ['1. first\n2) second', '<ol><li>first</li><li>second</li></ol>'],
    ['- a\n  - a1\n  - a2\n- b', '<ul><li>a<ul><li>a1</li><li>a2</li></ul></li><li>b</li></ul>'],
    ['- item\n  continued', '<ul><li>item continued</li></ul>'],
    ['Text\n- list right after', '<p>Text</p><ul><li>list right after</li></ul>'],
    ['> quoted\n> more', '<blockquote><p>quoted more</p></blockquote>'],
    ['```js\nlet a = 1;\n\n*not em*\n```\nafter', '<pre><code>let a = 1;\n\n*not em*</code></pre><p>after</p>'],
    ['---', '<hr></hr>'],
    ['line\r\nnext', '<p>line next</p>'],
    ['', ''],
  ];
  for (const [input, expected] of cases) assert.equal(render(input), expected, JSON.stringify(input));
});

test('inline forms', () => {
  const cases = [
    ['**bold** and __bold__', '<p><strong>bold</strong> and <strong>bold</strong></p>'],
    ['*em* and _em_', '<p><em>em</em> and <em>em</em></p>'],
    ['**bold *inner***', '<p><strong>bold <em>inner</em></strong></p>'],
    ['`a **b** <c>`', '<p><code>a **b** &lt;c&gt;</code></p>'],
    ['snake_case_name stays', '<p>snake_case_name stays</p>'],
    ['2 * 3 * 4', '<p>2 * 3 * 4</p>'],
    ['see [the docs](https://example.test/x) now',
      '<p>see <span class="md-link" title="https://example.test/x">the docs</span> now</p>'],
    ['- **Decision:** ship it', '<ul><li><strong>Decision:</strong> ship it</li></ul>'],
  ];
  for (const [input, expected] of cases) assert.equal(render(input), expected, JSON.stringify(input));
});

test('markup in the text stays text', () => {
  const hostile = [
    '<img src=x onerror="alert(1)">',
    '<script>alert(1)</script>',
    '# <b onclick="x()">title</b>',
    '- <iframe src="javascript:alert(1)">',
    '**<svg onload=alert(1)>**',
    '[click](javascript:alert(1))',
    '[<img src=x onerror=alert(1)>](x)',
    '> <a href="javascript:alert(1)">a</a>',
  ];
  const allowed = new Set(['h1', 'p', 'ul', 'li', 'strong', 'span', 'blockquote']);
  for (const input of hostile) {
    const fragment = renderMarkdown(input, fakeDocument);
    for (const tag of tags(fragment)) assert.ok(allowed.has(tag), `${tag} built from ${input}`);
    const html = toHtml(fragment);
    assert.ok(!/<(img|script|iframe|svg|a|b)\b/.test(html), html);
    assert.ok(!/\shref="/.test(html), html);
  }
  assert.equal(render('<script>alert(1)</script>'), '<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>');
  assert.equal(render('[click](javascript:alert(1))'),
    '<p><span class="md-link" title="javascript:alert(1">click</span>)</p>');
});

test('anything but a string renders as nothing', () => {
  for (const value of [null, undefined, 42, { body: '# x' }]) assert.equal(render(value), '');
});
