// Whether the providers chosen in Settings can work at all: the Harkwell service needs a sign-in,
// an own provider at an address elsewhere needs its key. The Record view says so before a first
// recording and the status line never calls a provider ready that cannot be used. What a provider
// did when asked (a refused key, a service out of reach) comes from the core's notes instead.
import { invoke } from './ipc.js';
import { t } from './i18n.js';
import { account, followAccount, loadAccount } from './views/settings/account_state.js';

// Protocols that reach a server over the network with a key; others (a server of the user's own
// on this machine) work without one.
const KEYED = new Set(['openai', 'moss']);

// What one side needs, from the settings view (`mode`, and `provider` = its asr or llm part),
// the account, where the Harkwell service is (`env`: "cloud", "local" for one the user runs, or
// "unset" for one of the user's own without an address) and whether a local model stands in:
// {usable, text, panel}.
export function providerNeed(side, mode, provider, signedIn, env, localModel = false) {
  if (localModel) return { usable: true, text: '', panel: '' };
  if (mode === 'custom') {
    const keyed = side === 'llm' || KEYED.has(provider?.protocol);
    if (!keyed || provider?.key_set) return { usable: true, text: '', panel: '' };
    return side === 'asr'
      ? { usable: false, panel: 'ai', text: t('Nothing can transcribe yet: the transcription provider has no API key. Recordings keep their audio; choose Retry once a provider works.') }
      : { usable: false, panel: 'ai', text: t('Summaries need an API key for the summary provider.') };
  }
  if (signedIn || env === 'local') return { usable: true, text: '', panel: '' };
  // A service of the user's own without an address is set up in the providers' panel.
  const panel = env === 'unset' ? 'ai' : 'account';
  return side === 'asr'
    ? { usable: false, panel, text: t('Nothing can transcribe yet: sign in to the Harkwell service or set up your own provider in Settings. Recordings keep their audio; choose Retry once a provider works.') }
    : { usable: false, panel, text: t('Summaries by the Harkwell service need a sign-in.') };
}

// Reads the settings, the account and the status; never throws. A side whose state cannot be
// read counts as usable: the page says nothing rather than something untrue.
export async function readProviders() {
  const open = { usable: true, text: '', panel: '' };
  let view;
  let status;
  try {
    [view, status] = await Promise.all([invoke('ai_settings'), invoke('status'),
      account().known ? null : loadAccount(false)]);
  } catch {
    return { asr: open, llm: open };
  }
  if (!view || typeof view !== 'object') return { asr: open, llm: open };
  const signedIn = Boolean(account().record);
  const localModel = status?.asr_route === 'local';
  // A service the user runs counts once it has an address.
  let env = 'cloud';
  if (view.env === 'local') env = typeof view.local_url === 'string' && view.local_url.trim() ? 'local' : 'unset';
  return {
    asr: providerNeed('asr', view.mode, view.asr, signedIn, env, localModel),
    llm: providerNeed('llm', view.llm_mode, view.llm, signedIn, env),
  };
}

const followers = new Set();

// Calls `fn` when what the providers need may have changed: a sign-in or sign-out, or a view
// shown again after Settings.
export function followProviders(fn) {
  followers.add(fn);
  const stop = followAccount(() => fn());
  return () => {
    followers.delete(fn);
    stop();
  };
}

// Says that the settings may have changed (the page has no event for a save in Settings).
export function providersMayHaveChanged() {
  for (const fn of [...followers]) fn();
}
