// The page's own faults: an error no code caught and a promise rejection no code handled go to
// the core's "report_ui_error" (its log, and the crash reports while diagnostics are on) and are
// said in a line at the foot of the window, since whatever the user did has not happened.
// Each distinct fault is sent once, and only the first few of a page's life are sent at all: a
// fault inside a timer or an event handler repeats for as long as the page runs.
import { invoke } from './ipc.js';
import { h } from './dom.js';
import { t } from './i18n.js';

// How many distinct faults one page sends; later ones are still shown.
export const kFaultReportLimit = 20;
// Room for the detail; the core keeps its first 512 characters.
const kDetailLimit = 1000;
const kStackLines = 6;

// Faults that are no fault of the page: WebKit says so when a resize observer's notes wait for
// the next frame.
const BENIGN = [/^ResizeObserver loop/];

function clip(text) {
  return text.length > kDetailLimit ? text.slice(0, kDetailLimit) : text;
}

// What a thrown value or a rejection reason says: "Name: message" for an error (with where it
// was thrown, when known), the text for a string, else its JSON.
export function faultMessage(value) {
  if (value instanceof Error || (value && typeof value === 'object' && 'message' in value)) {
    const name = typeof value.name === 'string' && value.name !== '' ? value.name : 'Error';
    return `${name}: ${String(value.message)}`;
  }
  if (typeof value === 'string') return value;
  try {
    const json = JSON.stringify(value);
    return json === undefined ? String(value) : json;
  } catch {
    return String(value);
  }
}

// The detail sent with a fault: its message, where it was thrown and the first lines of its
// stack. `where` is {filename, lineno, colno} of an error event, when there is one.
export function faultDetail(value, where = null) {
  let detail = faultMessage(value);
  if (where && where.filename) detail += ` at ${where.filename}:${where.lineno ?? 0}:${where.colno ?? 0}`;
  // WebKit writes a frame without a name or a place as a bare "@": it says nothing.
  const stack = value && typeof value.stack === 'string' ? value.stack.split('\n') : [];
  const frames = stack.map((l) => l.trimEnd()).filter((l) => l.trim() !== '' && l.trim() !== '@');
  if (frames.length > 0) detail += '\n' + frames.slice(0, kStackLines).join('\n');
  return clip(detail);
}

// Decides which faults are sent through `send(kind, detail)`: each (kind, detail) once, at most
// `limit` of them. A fault of the sending itself is dropped, so a broken transport cannot feed
// the reports it fails to send. Answers whether the fault was sent.
export function faultReporter(send, limit = kFaultReportLimit) {
  const seen = new Set();
  return (kind, detail) => {
    const key = `${kind}\n${detail}`;
    if (seen.has(key) || seen.size >= limit) return false;
    seen.add(key);
    try {
      Promise.resolve(send(kind, detail)).catch(() => {});
    } catch {
      // Not sent: nothing else to do with it.
    }
    return true;
  };
}

// Whether a fault is worth a word: not one of the benign notes above.
export function isFault(message) {
  return !BENIGN.some((pattern) => pattern.test(message));
}

// The line at the foot of the window that says the last fault, with a button to put it away.
function faultLine() {
  const words = h('span', {});
  const dismiss = h('button', { type: 'button', class: 'link', onclick: () => { el.hidden = true; } });
  const el = h('p', { class: 'error page-fault', role: 'alert', hidden: true }, words, ' ', dismiss);
  return {
    el,
    say(message) {
      words.textContent = t('Something in this window went wrong: {message}', { message });
      dismiss.textContent = t('Dismiss');
      el.hidden = false;
    },
    sayProblem(sentence) {
      words.textContent = sentence;
      dismiss.textContent = t('Dismiss');
      el.hidden = false;
    },
  };
}

let installed = null;

// Says `sentence` in the fault line (once installed): a problem of the page's start that left it
// working, but not as it should.
export function sayPageProblem(sentence) {
  installed?.sayProblem(sentence);
}

// Listens for the page's uncaught errors and unhandled rejections; answers the fault line, which
// the caller places where the user looks.
export function installPageErrors() {
  const report = faultReporter((kind, detail) => invoke('report_ui_error', { kind, detail }));
  const line = faultLine();
  installed = line;
  window.addEventListener('error', (event) => {
    const value = event.error ?? event.message;
    const message = faultMessage(value);
    if (!isFault(message)) return;
    report('exception', faultDetail(value, event));
    line.say(message);
  });
  window.addEventListener('unhandledrejection', (event) => {
    const message = faultMessage(event.reason);
    if (!isFault(message)) return;
    report('rejection', faultDetail(event.reason));
    line.say(message);
  });
  return line.el;
}
