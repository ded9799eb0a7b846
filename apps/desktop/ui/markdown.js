// Markdown of reports and summaries turned into DOM nodes. Model output is untrusted: every piece
// of it becomes a text node, never markup, and links are shown, not followed. Supports headings,
// paragraphs, nested lists, block quotes, fenced code, rules, bold, italic, code and links.
// `doc` is anything with createElement, createTextNode and createDocumentFragment.

const HEADING = /^(#{1,6})[ \t]+(.*?)(?:[ \t]+#+)?[ \t]*$/;
const FENCE = /^[ \t]*(```|~~~)/;
const RULE = /^[ \t]*([-*_])([ \t]*\1){2,}[ \t]*$/;
const LIST_ITEM = /^([ \t]*)([-*+]|\d{1,9}[.)])[ \t]+(.*)$/;
const QUOTE = /^[ \t]*>[ \t]?(.*)$/;

// Inline forms in order of precedence; the earliest match in the text wins.
const INLINE = [
  { kind: 'code', re: /`([^`\n]+)`/ },
  { kind: 'link', re: /\[([^\]\n]+)\]\(([^)\s]*)\)/ },
  { kind: 'strong', re: /\*\*(?=\S)([\s\S]*?\S)\*\*(?!\*)|__(?=\S)([\s\S]*?\S)__/ },
  { kind: 'em', re: /\*(?=[^\s*])([\s\S]*?[^\s*])\*|(?<![\p{L}\p{N}_])_(?=[^\s_])([\s\S]*?[^\s_])_(?![\p{L}\p{N}_])/u },
];

function appendInline(doc, parent, text) {
  while (text.length > 0) {
    let best = null;
    for (const form of INLINE) {
      const m = form.re.exec(text);
      if (m && (best === null || m.index < best.m.index)) best = { form, m };
    }
    if (best === null) {
      parent.appendChild(doc.createTextNode(text));
      return;
    }
    const { form, m } = best;
    if (m.index > 0) parent.appendChild(doc.createTextNode(text.slice(0, m.index)));
    if (form.kind === 'code') {
      const code = doc.createElement('code');
      code.appendChild(doc.createTextNode(m[1]));
      parent.appendChild(code);
    } else if (form.kind === 'link') {
      const span = doc.createElement('span');
      span.setAttribute('class', 'md-link');
      if (m[2]) span.setAttribute('title', m[2]);
      appendInline(doc, span, m[1]);
      parent.appendChild(span);
    } else {
      const el = doc.createElement(form.kind);
      appendInline(doc, el, m[1] ?? m[2]);
      parent.appendChild(el);
    }
    text = text.slice(m.index + m[0].length);
  }
}

function indentWidth(ws) {
  let n = 0;
  for (const c of ws) n += c === '\t' ? 4 : 1;
  return n;
}

// Lists: a stack of open lists by indentation; a deeper item opens a list inside the last item.
function parseList(doc, lines, start, out) {
  const stack = []; // {indent, list, lastItem}
  let i = start;
  for (; i < lines.length; i++) {
    const m = LIST_ITEM.exec(lines[i]);
    if (!m && lines[i].trim() === '') {
      // A blank line between two items keeps one list.
      let next = i + 1;
      while (next < lines.length && lines[next].trim() === '') next++;
      if (next < lines.length && LIST_ITEM.test(lines[next])) {
        i = next - 1;
        continue;
      }
      break;
    }
    if (!m) {
      // A non-blank indented line continues the last item's text.
      if (stack.length > 0 && /^[ \t]+\S/.test(lines[i])) {
        const top = stack[stack.length - 1];
        appendInline(doc, top.lastItem, ' ' + lines[i].trim());
        continue;
      }
      break;
    }
    const indent = indentWidth(m[1]);
    const ordered = /\d/.test(m[2]);
    while (stack.length > 1 && indent < stack[stack.length - 1].indent) stack.pop();
    let top = stack[stack.length - 1];
    if (!top || indent > top.indent + 1) {
      const list = doc.createElement(ordered ? 'ol' : 'ul');
      if (top) top.lastItem.appendChild(list);
      else out.appendChild(list);
      top = { indent, list, lastItem: null };
      stack.push(top);
    }
    const li = doc.createElement('li');
    appendInline(doc, li, m[3]);
    top.list.appendChild(li);
    top.lastItem = li;
  }
  return i;
}

function isBlockStart(line) {
  return HEADING.test(line) || FENCE.test(line) || RULE.test(line) || LIST_ITEM.test(line) ||
    QUOTE.test(line);
}

function parseBlocks(doc, lines, out) {
  let i = 0;
  while (i < lines.length) {
    const line = lines[i];
    if (line.trim() === '') {
      i++;
      continue;
    }
    const fence = FENCE.exec(line);
    if (fence) {
      const body = [];
      i++;
      while (i < lines.length && !lines[i].trimStart().startsWith(fence[1])) body.push(lines[i++]);
      i++; // the closing fence, or the end
      const pre = doc.createElement('pre');
      const code = doc.createElement('code');
      code.appendChild(doc.createTextNode(body.join('\n')));
      pre.appendChild(code);
      out.appendChild(pre);
      continue;
    }
    const heading = HEADING.exec(line);
    if (heading) {
      const h = doc.createElement('h' + heading[1].length);
      appendInline(doc, h, heading[2]);
      out.appendChild(h);
      i++;
      continue;
    }
    if (RULE.test(line)) {
      out.appendChild(doc.createElement('hr'));
      i++;
      continue;
    }
    if (LIST_ITEM.test(line)) {
      i = parseList(doc, lines, i, out);
      continue;
    }
    if (QUOTE.test(line)) {
      const body = [];
      for (let m; i < lines.length && (m = QUOTE.exec(lines[i])); i++) body.push(m[1]);
      const quote = doc.createElement('blockquote');
      parseBlocks(doc, body, quote);
      out.appendChild(quote);
      continue;
    }
    const para = [];
    while (i < lines.length && lines[i].trim() !== '' && (para.length === 0 || !isBlockStart(lines[i]))) {
      para.push(lines[i].trim());
      i++;
    }
    const p = doc.createElement('p');
    appendInline(doc, p, para.join(' '));
    out.appendChild(p);
  }
}

// A fragment holding `text` rendered; text that is not a string renders as nothing.
export function renderMarkdown(text, doc = globalThis.document) {
  const fragment = doc.createDocumentFragment();
  if (typeof text !== 'string') return fragment;
  parseBlocks(doc, text.replace(/\r\n?/g, '\n').split('\n'), fragment);
  return fragment;
}
