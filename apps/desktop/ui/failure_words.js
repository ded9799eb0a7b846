// What a failed transcription or model request means to the user, and what to do about it. The
// core's failures are its own sentences ("ASR HTTP 401 Unauthorized: …", "POST …: timed out (…)");
// this sorts them into the few kinds a user can act on, each with the Settings panel that mends
// it. The Record view and an opened recording say the same words for the same failure.
import { t } from './i18n.js';

// The kinds, tried in this order: the first whose pattern matches the core's message wins. The
// engine names the kind of a failure its notes report ("failure" of a status event) with the same
// names; these patterns serve the messages that come without one (a command's refusal).
const KINDS = [
  ['sign_in', /\bSign in to use\b/],
  ['no_provider', /No local transcription model is ready|No Harkwell service|\bno model provider\b(?! with an API key)/i],
  ['address_refused', /must use https:\/\/ to send a key/i],
  ['no_key', /\bno API key\b|\bEnter an API key\b|\bwith an API key\b|\bkey is missing\b/i],
  ['refused_key', /\bHTTP 40[13]\b|\bUnauthorized\b|\binvalid[ _]api[ _]key\b/i],
  ['quota', /\bHTTP 402\b|\bquota\b/i],
  // Before the time-outs: a connection that timed out before it stood is "could not connect".
  ['unreachable', /\bcould not connect\b|\bcould not resolve\b|\bconnection refused\b|\brefused the connection\b|\bclosed the connection\b|\bconnection lost\b|\bis not reachable\b|\bunreachable\b/i],
  ['timed_out', /\btimed out\b|\btime-?out\b|\bdid not answer within\b/i],
];

const KNOWN = new Set(KINDS.map(([kind]) => kind));

// The kind of a failure: one of the kinds above, or 'other'. `failure` is a kind, an Error or the
// core's message.
export function failureKind(failure) {
  if (typeof failure === 'string' && KNOWN.has(failure)) return failure;
  const message = failure instanceof Error || (failure && typeof failure.message === 'string')
    ? failure.message : String(failure ?? '');
  for (const [kind, pattern] of KINDS) if (pattern.test(message)) return kind;
  return 'other';
}

// {kind, text, action, panel} for a failure: `text` says what went wrong, `action` what to do,
// `panel` the Settings panel to open for it ('' when Settings cannot help). A failure of no known
// kind keeps the core's own message as its text. Kinds: sign_in, no_provider, no_key,
// refused_key, address_refused, quota, timed_out, unreachable, other.
export function failureWords(kindOrError) {
  const kind = failureKind(kindOrError);
  switch (kind) {
    case 'sign_in':
      return {
        kind, panel: 'account',
        text: t('The Harkwell service needs a sign-in.'),
        action: t('Sign in under Settings, or choose your own provider.'),
      };
    case 'no_provider':
      return {
        kind, panel: 'ai',
        text: t('Nothing is set up to do this.'),
        action: t('Choose a provider in Settings.'),
      };
    case 'quota':
      return {
        kind, panel: 'account',
        text: t('The allowance of the account is used up.'),
        action: t('See the account in Settings, or wait until the allowance renews.'),
      };
    case 'no_key':
      return {
        kind, panel: 'ai',
        text: t('No API key is set for the provider.'),
        action: t('Enter the provider’s API key in Settings.'),
      };
    case 'refused_key':
      return {
        kind, panel: 'ai',
        text: t('The provider refused the API key.'),
        action: t('Check the key, or enter a new one, in Settings.'),
      };
    case 'address_refused':
      return {
        kind, panel: 'ai',
        text: t('The key was not sent: the provider’s address does not use https://.'),
        action: t('Change the address to https:// in Settings.'),
      };
    case 'timed_out':
      return {
        kind, panel: 'ai',
        text: t('The provider did not answer in time.'),
        action: t('Try again; if it keeps happening, check the address in Settings.'),
      };
    case 'unreachable':
      return {
        kind, panel: 'ai',
        text: t('The provider could not be reached.'),
        action: t('Check your connection and the provider’s address in Settings.'),
      };
    default: {
      const message = kindOrError instanceof Error ? kindOrError.message : String(kindOrError ?? '');
      return { kind, panel: '', text: message.trim(), action: t('Try again.') };
    }
  }
}
