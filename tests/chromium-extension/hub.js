// The extension's side of the browser source hub: the control channel (snapshots every 10 s,
// recordings updates, focus requests that start a tab recording, control "stop"), with the
// capture itself in an offscreen document (offscreen.js). A hub opened with "send_audio": false
// captures its tabs but sends no frames; "resume" feeds a running recording from another tab
// after the browser was started again, from the frame number the desktop asks for.
const hub = { socket: null, options: null, recordings: [] };

async function snapshot() {
  const tabs = await chrome.tabs.query({});
  const stored = await chrome.storage.local.get("profile_marker");
  return {
    client_id: hub.options.client_id,
    browser: hub.options.browser,
    profile_marker: stored.profile_marker || null,
    extension_id: chrome.runtime.id,
    tabs: tabs.map((t) => ({
      id: t.id,
      title: t.title || "",
      site: t.url ? new URL(t.url).host : "",
      audible: !!t.audible,
    })),
  };
}

function sendRecordings() {
  hub.socket.send(JSON.stringify({ t: "recordings", recordings: hub.recordings }));
}

async function ensureOffscreen() {
  if (await chrome.offscreen.hasDocument()) return;
  await chrome.offscreen.createDocument({
    url: "offscreen.html",
    reasons: ["USER_MEDIA"],
    justification: "Captures the recorded tab's audio.",
  });
}

// A focus request: start a desktop recording of the tab and feed it.
async function focus(request) {
  const o = hub.options;
  const tab = await chrome.tabs.get(request.tab_id);
  const answer = await fetch(`${o.base}/v1/sessions`, {
    method: "POST",
    headers: { Authorization: `Bearer ${o.token}`, "Content-Type": "application/json" },
    body: JSON.stringify({
      source: { kind: "chromium_tab", tab_id: tab.id, url: tab.url, title: tab.title,
                browser: o.browser },
      summary_mode: request.mode,
    }),
  });
  const body = await answer.json();
  if (!answer.ok) {
    hub.lastError = JSON.stringify(body);
    return;
  }
  const id = body.session.id;
  const streamId = await chrome.tabCapture.getMediaStreamId({ targetTabId: tab.id });
  await ensureOffscreen();
  await chrome.runtime.sendMessage({
    target: "offscreen", op: "start", streamId, id,
    url: `${o.ws}${body.ingest_path}`, token: o.token, sendAudio: o.send_audio !== false,
  });
  hub.recordings = [{ tab_id: tab.id, session_id: id, backend: "desktop", status: "recording" }];
  sendRecordings();
}

// Feeds the running recording `session_id` from the tab `tab_id` and reports it.
async function resume(command) {
  const o = hub.options;
  const streamId = await chrome.tabCapture.getMediaStreamId({ targetTabId: command.tab_id });
  await ensureOffscreen();
  const started = await chrome.runtime.sendMessage({
    target: "offscreen", op: "start", streamId, id: command.session_id, resume: true,
    url: `${o.ws}/v1/ingest/${command.session_id}`, token: o.token, sendAudio: true,
  });
  hub.recordings = [{ tab_id: command.tab_id, session_id: command.session_id, backend: "desktop",
                      status: "recording" }];
  sendRecordings();
  return started;
}

async function control(message) {
  if (message.action !== "stop") return;
  await chrome.runtime.sendMessage({ target: "offscreen", op: "stop", id: message.session_id });
  hub.recordings = hub.recordings.filter((r) => r.session_id !== message.session_id);
  sendRecordings();
}

// Opens the control channel and sends the first snapshot; resolves with the chosen protocol.
function connectHub(options) {
  hub.options = options;
  return new Promise((resolve) => {
    const socket = new WebSocket(`${options.ws}/v1/browser-sources`, ["zc.v1", options.token]);
    hub.socket = socket;
    socket.onopen = async () => {
      socket.send(JSON.stringify(await snapshot()));
      setInterval(async () => {
        if (socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(await snapshot()));
      }, 10000);
      resolve({ protocol: socket.protocol });
    };
    socket.onerror = () => resolve({ error: "control channel failed" });
    socket.onmessage = (event) => {
      const message = JSON.parse(event.data);
      if (message.t === "control") control(message);
      else if (message.t === undefined && message.tab_id !== undefined) focus(message);
    };
  });
}
