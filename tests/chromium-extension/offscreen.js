// Captures a tab and streams it to the ingest channel: 1,600-sample 16 kHz s16 "ZCA1" frames.
// A resumed capture asks with "hello" where to go on and numbers its frames from there; one
// started with sendAudio false captures and sends nothing.
const captures = new Map();

function frame(seq, samples) {
  const buffer = new ArrayBuffer(20 + 2 * samples.length);
  const view = new DataView(buffer);
  [0x5a, 0x43, 0x41, 0x31].forEach((b, i) => view.setUint8(i, b));
  view.setUint32(4, seq, true);
  view.setFloat64(8, Date.now(), true);
  view.setUint16(16, samples.length, true);
  for (let i = 0; i < samples.length; ++i) {
    const s = Math.max(-1, Math.min(1, samples[i]));
    view.setInt16(20 + 2 * i, Math.round(s * 32767), true);
  }
  return buffer;
}

async function start(message) {
  const stream = await navigator.mediaDevices.getUserMedia({
    audio: { mandatory: { chromeMediaSource: "tab", chromeMediaSourceId: message.streamId } },
    video: false,
  });
  const socket = new WebSocket(message.url, ["zc.v1", message.token]);
  socket.binaryType = "arraybuffer";
  const context = new AudioContext({ sampleRate: 16000 });
  const source = context.createMediaStreamSource(stream);
  const processor = context.createScriptProcessor(2048, 1, 1);
  const capture = { stream, socket, context, seq: 0, pending: [], ready: !message.resume };
  if (message.resume) {
    socket.onopen = () => socket.send(JSON.stringify({ t: "hello" }));
    socket.onmessage = (event) => {
      const reply = JSON.parse(event.data);
      if (reply.t === "hello" && !capture.ready) {
        capture.seq = reply.next_seq;
        capture.ready = true;
      }
    };
  }
  processor.onaudioprocess = (event) => {
    if (socket.readyState !== WebSocket.OPEN || !capture.ready || message.sendAudio === false) return;
    const input = event.inputBuffer.getChannelData(0);
    for (let i = 0; i < input.length; ++i) capture.pending.push(input[i]);
    while (capture.pending.length >= 1600) {
      socket.send(frame(capture.seq++, capture.pending.splice(0, 1600)));
    }
  };
  source.connect(processor);
  processor.connect(context.destination);
  captures.set(message.id, capture);
}

function stop(message) {
  const capture = captures.get(message.id);
  if (!capture) return;
  captures.delete(message.id);
  capture.socket.send(JSON.stringify({ t: "stop" }));
  capture.stream.getTracks().forEach((t) => t.stop());
  capture.context.close();
}

chrome.runtime.onMessage.addListener((message, sender, reply) => {
  if (message.target !== "offscreen") return false;
  if (message.op === "start") start(message).then(() => reply({ ok: true }), (e) => reply({ error: String(e) }));
  else if (message.op === "stop") { stop(message); reply({ ok: true }); }
  return true;
});
