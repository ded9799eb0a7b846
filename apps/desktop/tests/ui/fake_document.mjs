// A document with just what the page's node builders use, whose trees print as HTML so that a
// test can compare structure, and where text can never turn into markup.

class FakeText {
  constructor(text) {
    this.nodeType = 3;
    this.data = String(text);
  }
}

class FakeElement {
  constructor(tag) {
    this.nodeType = 1;
    this.tagName = tag.toLowerCase();
    this.attributes = new Map();
    this.childNodes = [];
  }
  appendChild(node) {
    if (node instanceof FakeFragment) this.childNodes.push(...node.childNodes.splice(0));
    else this.childNodes.push(node);
    return node;
  }
  setAttribute(name, value) {
    this.attributes.set(name, String(value));
  }
}

class FakeFragment extends FakeElement {
  constructor() {
    super('#fragment');
  }
}

export const fakeDocument = {
  createElement: (tag) => new FakeElement(tag),
  createTextNode: (text) => new FakeText(text),
  createDocumentFragment: () => new FakeFragment(),
};

const escape = (s) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');

export function toHtml(node) {
  if (node.nodeType === 3) return escape(node.data);
  const inner = node.childNodes.map(toHtml).join('');
  if (node instanceof FakeFragment) return inner;
  const attrs = [...node.attributes].map(([k, v]) => ` ${k}="${escape(v)}"`).join('');
  return `<${node.tagName}${attrs}>${inner}</${node.tagName}>`;
}

// Every element tag in the tree, for checking that nothing but the expected tags was built.
export function tags(node, out = new Set()) {
  if (node.nodeType === 1) {
    if (!(node instanceof FakeFragment)) out.add(node.tagName);
    for (const child of node.childNodes) tags(child, out);
  }
  return out;
}
