// The page's only way to the core: named commands over the "ipc:" scheme, UI events and per-call
// channels pushed by the core through window.__harkwellDeliver.

// A command's refusal. Account commands refuse with a code (and the backend's request id) instead
// of a sentence; the code then doubles as the message.
export class IpcError extends Error {
  constructor(message, { code = null, requestId = null } = {}) {
    super(message);
    this.name = 'IpcError';
    this.code = code;
    this.requestId = requestId;
  }
}

// Resolves to the command's JSON answer, or to an ArrayBuffer for the binary answers (icons,
// audio). Rejects with IpcError when the command refused, with a plain Error when the transport
// failed, also when a binary answer (a recording's audio, sent while it is read) broke off.
export async function invoke(name, args = {}) {
  let response;
  try {
    response = await fetch('ipc://localhost/' + encodeURIComponent(name), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(args),
    });
  } catch (e) {
    throw new Error(`Command ${name} could not be sent: ${e && e.message ? e.message : e}`);
  }
  if (response.status === 200) {
    const type = response.headers.get('content-type') || '';
    if (type.split(';')[0].trim().toLowerCase() === 'application/octet-stream') {
      try {
        return await response.arrayBuffer();
      } catch (e) {
        throw new Error(`The answer to ${name} broke off: ${e && e.message ? e.message : e}`);
      }
    }
    const text = await response.text();
    return text === '' ? null : JSON.parse(text);
  }
  if (response.status === 400) {
    const text = await response.text();
    let body;
    try {
      body = JSON.parse(text);
    } catch {
      throw new IpcError(text);
    }
    if (typeof body === 'string') throw new IpcError(body);
    if (body && typeof body === 'object' && typeof body.code === 'string') {
      throw new IpcError(body.code, { code: body.code, requestId: body.requestId ?? null });
    }
    throw new IpcError(text);
  }
  throw new Error(response.statusText || `Command ${name} failed with status ${response.status}`);
}

const listeners = new Map(); // event name -> Set of handlers
const channels = new Map(); // channel id -> handler
let lastChannelId = 0;

// Calls `handler(payload)` for every UI event of that name; returns the unsubscribe function.
export function listen(eventName, handler) {
  let set = listeners.get(eventName);
  if (!set) {
    set = new Set();
    listeners.set(eventName, set);
  }
  set.add(handler);
  return () => {
    set.delete(handler);
  };
}

// A per-call stream from the core: pass it as a command argument (it travels as its number);
// messages for it reach `onMessage` until close().
export class Channel {
  constructor(onMessage) {
    this.id = ++lastChannelId;
    channels.set(this.id, onMessage);
  }
  toJSON() {
    return this.id;
  }
  close() {
    channels.delete(this.id);
  }
}

export function channel(onMessage) {
  return new Channel(onMessage);
}

// One faulty listener must not cost the others their events; its fault still reaches the
// page's error reporting.
function report(error) {
  if (typeof globalThis.reportError === 'function') globalThis.reportError(error);
  else console.error(error);
}

function call(handler, payload) {
  try {
    handler(payload);
  } catch (e) {
    report(e);
  }
}

// The core's entry point: `batch` is JSON text holding an array of {"event", "payload"} and
// {"channel", "payload"} items, delivered here in order and synchronously.
export function deliver(batch) {
  let items;
  try {
    items = JSON.parse(batch);
  } catch (e) {
    report(e);
    return;
  }
  if (!Array.isArray(items)) return;
  for (const item of items) {
    if (!item || typeof item !== 'object') continue;
    if (typeof item.event === 'string') {
      const set = listeners.get(item.event);
      // A copy: a handler may subscribe or unsubscribe while the event is delivered.
      if (set) for (const handler of [...set]) call(handler, item.payload);
    } else if (item.channel !== undefined) {
      const handler = channels.get(item.channel);
      if (handler) call(handler, item.payload);
    }
  }
}

window.__harkwellDeliver = deliver;
