// The tests' browser extension. It has no host permissions, so its requests to the local API are
// cross-origin requests with a real CORS preflight. It asks the test's HTTP peer (address in
// config.js, written by the test) for one command at a time and posts each result back:
//   GET  <peer>/next    -> {"op": ...} or {"op": "wait"}
//   POST <peer>/result  <- {"seq": n, ...result}
importScripts("config.js", "hub.js");

let peer = self.ZC_TEST.peer;

// The peer's address as config.js has it now. A browser started again on the same profile may
// run the worker it kept from the last run, with the address config.js had then.
async function currentPeer() {
  try {
    const text = await (await fetch(chrome.runtime.getURL("config.js"), { cache: "no-store" })).text();
    const found = /peer:\s*"([^"]+)"/.exec(text);
    if (found) return found[1];
  } catch (e) {
    // The packaged file is always there; keep the address we have.
  }
  return peer;
}

function native(host, message) {
  return new Promise((resolve) => {
    chrome.runtime.sendNativeMessage(host, message, (reply) => {
      const error = chrome.runtime.lastError ? chrome.runtime.lastError.message : null;
      resolve({ reply: reply === undefined ? null : reply, error });
    });
  });
}

async function fetchStatus(base, token) {
  try {
    const r = await fetch(`${base}/v1/status`, {
      headers: { Authorization: `Bearer ${token}` },
    });
    return { status: r.status, body: await r.text(), error: null };
  } catch (e) {
    return { status: 0, body: null, error: String(e) };
  }
}

// Alternates the hosts round by round so that both see the same conditions.
async function bench(hosts, message, rounds) {
  const times = {};
  for (const h of hosts) times[h] = [];
  for (let i = 0; i < rounds; ++i) {
    for (const h of hosts) {
      const t0 = performance.now();
      const r = await native(h, message);
      const t1 = performance.now();
      if (r.error) return { error: `${h}: ${r.error}` };
      times[h].push(t1 - t0);
    }
  }
  return { times };
}

async function run(command) {
  switch (command.op) {
    case "store_marker":
      await chrome.storage.local.set({ profile_marker: command.marker });
      return { stored: (await chrome.storage.local.get("profile_marker")).profile_marker };
    case "native":
      return native(command.host, command.message);
    case "fetch_status":
      return fetchStatus(command.base, command.token);
    case "bench":
      return bench(command.hosts, command.message, command.rounds);
    case "open_tab": {
      const tab = await chrome.tabs.create({ url: command.url, active: true });
      return { tab_id: tab.id };
    }
    case "close_tab":
      await chrome.tabs.remove(command.tab_id);
      return { closed: command.tab_id };
    case "resume":
      return resume(command);
    case "hub":
      return connectHub(command);
    case "hub_state":
      return { error: hub.lastError || null, recordings: hub.recordings };
    default:
      return { error: `unknown op ${command.op}` };
  }
}

async function loop() {
  for (;;) {
    let command;
    try {
      command = await (await fetch(`${peer}/next?id=${chrome.runtime.id}`)).json();
    } catch (e) {
      peer = await currentPeer();
      command = { op: "wait" };
    }
    if (command.op === "wait") {
      // An extension call keeps the service worker from being stopped as idle.
      await chrome.storage.local.get("profile_marker");
      await new Promise((r) => setTimeout(r, 20));
      continue;
    }
    let result;
    try {
      result = await run(command);
    } catch (e) {
      result = { error: String(e) };
    }
    result.seq = command.seq;
    try {
      await fetch(`${peer}/result`, { method: "POST", body: JSON.stringify(result) });
    } catch (e) {
      // The peer saw the request; nothing else to do.
    }
  }
}

loop();
