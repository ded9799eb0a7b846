// One <audio> element that plays WAV bytes from the core. Binary answers arrive as ArrayBuffers;
// each is played from its own blob: URL, revoked when the next one replaces it so a long session
// of listening does not keep every clip in memory.
import { h } from '../dom.js';

export class AudioPlayer {
  constructor() {
    this.el = h('audio', { class: 'player', controls: true, hidden: true });
    this.url = null;
    this.label = h('span', { class: 'sub player-label' });
  }

  // Plays `bytes` (an ArrayBuffer holding a WAV file) and answers the blob: URL it plays from.
  play(bytes, label = '') {
    if (!(bytes instanceof ArrayBuffer)) throw new Error('The audio did not arrive as bytes');
    this.clear();
    this.url = URL.createObjectURL(new Blob([bytes], { type: 'audio/wav' }));
    this.el.src = this.url;
    this.el.hidden = false;
    this.label.textContent = label;
    // Autoplay may be refused before the user touched the page; the controls remain.
    this.el.play()?.catch?.(() => {});
    return this.url;
  }

  clear() {
    if (this.url) URL.revokeObjectURL(this.url);
    this.url = null;
    this.el.pause?.();
    this.el.removeAttribute('src');
    this.el.hidden = true;
    this.label.textContent = '';
  }
}
