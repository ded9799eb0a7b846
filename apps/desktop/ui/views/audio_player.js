// One <audio> element that plays WAV bytes from the core. Binary answers arrive as ArrayBuffers;
// each is played from its own blob: URL, revoked when the next one replaces it so a long session
// of listening does not keep every clip in memory. The element is made on the first play: a media
// element wakes the web process's media stack, which a page that never plays should not pay for.
import { h, fill } from '../dom.js';
import { t } from '../i18n.js';

export class AudioPlayer {
  constructor() {
    this.el = h('div', { class: 'player-box' });
    this.audio = null;
    this.url = null;
    this.retries = 0;
    this.source = null;
    this.label = h('span', { class: 'sub player-label' });
  }

  // Plays `bytes` (an ArrayBuffer holding a WAV file) and answers the blob: URL it plays from.
  // `source` names what is played, for a later seek within it.
  play(bytes, label = '', source = null) {
    if (!(bytes instanceof ArrayBuffer)) throw new Error(t('The audio did not arrive as bytes'));
    this.clear();
    this.source = source;
    if (!this.audio) {
      this.audio = h('audio', { class: 'player', controls: true });
      this.audio.addEventListener('error', () => this.retry());
      fill(this.el, this.audio);
    }
    this.url = URL.createObjectURL(new Blob([bytes], { type: 'audio/wav' }));
    this.retries = 5;
    this.audio.src = this.url;
    this.audio.hidden = false;
    this.label.textContent = label;
    // Autoplay may be refused before the user touched the page; the controls remain.
    this.audio.play()?.catch?.(() => {});
    return this.url;
  }

  // The media stack now and then reads a blob from the wrong place and calls the clip
  // unsupported, although its bytes are a whole WAV file: loading it again plays it.
  retry() {
    const error = this.audio.error;
    if (!this.url || !error || error.code !== MediaError.MEDIA_ERR_SRC_NOT_SUPPORTED) return;
    if (this.retries <= 0) return;
    this.retries -= 1;
    this.audio.src = this.url;
    this.audio.play()?.catch?.(() => {});
  }

  // Moves the playing audio to `ms`, once its length is known.
  seek(ms) {
    if (!this.audio || !this.url) return;
    const audio = this.audio;
    const go = () => { audio.currentTime = Math.max(0, Number(ms) || 0) / 1000; };
    if (audio.readyState >= 1) go();
    else audio.addEventListener('loadedmetadata', go, { once: true });
  }

  clear() {
    if (this.url) URL.revokeObjectURL(this.url);
    this.url = null;
    this.source = null;
    this.label.textContent = '';
    if (!this.audio) return;
    this.audio.pause();
    this.audio.removeAttribute('src');
    this.audio.hidden = true;
  }
}
