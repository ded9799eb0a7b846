// What the page knows of the product account: whether this build offers sign-in and in which
// ways, who is signed in, or why that could not be read. The Account panel changes it; the
// choices that need the account (the Harkwell service for transcription and summaries) follow it.
import { invoke } from '../../ipc.js';
import { errorText } from '../../dom.js';
import { t } from '../../i18n.js';

// Account commands refuse with a code; these are its words, read when asked.
function accountWords() {
  return {
    account_unconfigured: t('Sign-in is not available in this build.'),
    browser_sign_in_unconfigured: t('Sign-in with the browser is not available in this build.'),
    apple_sign_in_unconfigured:
      t('Sign-in with your device account is not available in this build.'),
    sign_in_port_busy:
      t('Sign-in could not start: other programs use the ports it listens on (47821 to 47823).'),
    browser_open_failed: t('The browser could not be opened for the sign-in.'),
    sign_in_timed_out: t('The sign-in took too long. Try again.'),
    sign_in_cancelled: t('The sign-in was cancelled.'),
    sign_in_failed: t('The sign-in did not complete. Try again.'),
    apple_sign_in_failed: t('The sign-in did not complete. Try again.'),
    email_invalid: t('Enter the e-mail address you sign in with.'),
    invalid_code: t('That code was not accepted. Enter the six digits of the latest e-mail.'),
    sign_in_required: t('Sign in first.'),
    account_rate_limited: t('Too many attempts for now. Wait a little and try again.'),
    account_service_unavailable:
      t('The account service is unavailable right now. Try again later.'),
    account_network_unavailable:
      t('The account service could not be reached. Check the connection and try again.'),
    account_invalid_response: t('The account service answered with something unreadable.'),
    keychain_unavailable: t('The keyring could not be reached, so the sign-in cannot be kept.'),
  };
}

// The words for a refusal of an account command, with the backend's request id when it gave one
// (support asks for it).
export function accountErrorText(error) {
  const code = error && typeof error.code === 'string' ? error.code : null;
  if (!code) return errorText(error);
  const known = accountWords();
  const words = Object.prototype.hasOwnProperty.call(known, code)
    ? known[code] : t('The account service refused: {code}.', { code });
  return error.requestId ? t('{words} (request {id})', { words, id: error.requestId }) : words;
}

// The refusal as an error whose message is its words, for an ErrorLine.
export function inWords(error) {
  return new Error(accountErrorText(error));
}

let state = { known: false, configuration: null, record: null, error: null };
const followers = new Set();

export function account() {
  return state;
}

// Calls `fn(state)` at every change; returns the function that stops it.
export function followAccount(fn) {
  followers.add(fn);
  return () => followers.delete(fn);
}

function publish(next) {
  state = next;
  for (const fn of [...followers]) fn(state);
  return state;
}

export function signedInEmail(s = state) {
  const email = s.record?.user?.email;
  return typeof email === 'string' && email !== '' ? email : null;
}

// Reads which ways the build offers and, when it offers any, the signed-in account (with
// `refresh`, read anew from the service). Never throws: a failure is kept in `error`.
export async function loadAccount(refresh = false) {
  let configuration;
  try {
    configuration = await invoke('account_configuration');
  } catch (e) {
    return publish({ known: true, configuration: null, record: null, error: e });
  }
  if (!configuration || !configuration.enabled) {
    return publish({ known: true, configuration, record: null, error: null });
  }
  try {
    const record = await invoke('account_status', { refresh });
    return publish({ known: true, configuration, record: record ?? null, error: null });
  } catch (e) {
    return publish({ known: true, configuration, record: null, error: e });
  }
}

// The account's state in a few words.
export function accountLine(s = state) {
  if (!s.known) return t('Checking the account…');
  if (!s.configuration) return t('The account could not be read');
  if (!s.configuration.enabled) return t('Sign-in is not available in this build');
  if (s.error) return t('Account service unavailable');
  if (s.record) {
    const email = signedInEmail(s);
    return email ? t('Signed in as {email}', { email }) : t('Signed in');
  }
  return t('Signed out');
}
