// The Account panel: who is signed in, and signing in through the browser (two ways) or with a
// code sent by e-mail, cancelling a sign-in that waits for the browser, and signing out.
import { invoke } from '../../ipc.js';
import { h, ErrorLine, attempt } from '../../dom.js';
import { field, NoteLine } from './common.js';
import { t } from '../../i18n.js';
import { account, accountLine, followAccount, inWords, loadAccount } from './account_state.js';

// Runs an account command; its refusal reaches `line` in words.
function accountAttempt(line, fn) {
  return attempt(line, () => fn().catch((e) => { throw inWords(e); }));
}

export function createAccountPanel() {
  const state = h('p', { class: 'account-state', role: 'status' });
  const stateError = new ErrorLine();
  const retry = h('div', { class: 'actions', hidden: true },
    h('button', { type: 'button', onclick: () => loadAccount(true) }, t('Try again')));

  // ---- signed in ----
  const signOutError = new ErrorLine();
  const signOutButton = h('button', { type: 'button', onclick: signOut }, t('Sign out'));
  const signedIn = h('div', { class: 'signed-in', hidden: true },
    h('div', { class: 'actions' }, signOutButton), signOutError.el);

  // ---- signed out: the browser ----
  const flowError = new ErrorLine();
  const browserButton = h('button', {
    type: 'button', class: 'primary', onclick: () => browserSignIn('account_sign_in_with_browser'),
  }, t('Sign in with the browser'));
  const deviceButton = h('button', {
    type: 'button', onclick: () => browserSignIn('account_sign_in_with_apple'),
  }, t('Sign in with your device account'));
  const cancelError = new ErrorLine();
  const waitingLine = h('div', { class: 'waiting', hidden: true },
    h('p', { class: 'sub' }, t('Waiting for the browser: finish signing in there.')),
    h('div', { class: 'actions' },
      h('button', { type: 'button', onclick: cancelSignIn }, t('Cancel sign-in'))),
    cancelError.el);
  let waiting = false;

  // ---- signed out: a code by e-mail ----
  const email = h('input', {
    type: 'email', name: 'account-email', autocomplete: 'email', spellcheck: 'false',
    'aria-label': t('E-mail address'), placeholder: t('you@example.com'),
  });
  const emailError = new ErrorLine();
  const sendButton = h('button', { type: 'submit' }, t('Send code'));
  const sentNote = new NoteLine();
  const code = h('input', {
    type: 'text', name: 'account-code', autocomplete: 'one-time-code', inputmode: 'numeric',
    spellcheck: 'false', 'aria-label': t('Code from the e-mail'), placeholder: t('6 digits'),
    maxlength: '12',
  });
  const codeError = new ErrorLine();
  const verifyButton = h('button', { type: 'submit', class: 'primary' }, t('Sign in with the code'));
  const codeForm = h('form', {
    class: 'code-sign-in', hidden: true, onsubmit: (e) => { e.preventDefault(); verifyCode(); },
  }, field(t('Code from the e-mail'), code), codeError.el,
  h('div', { class: 'actions' }, verifyButton));
  // The core checks the address and says what is wrong in words of its own.
  const emailForm = h('form', {
    class: 'email-sign-in', novalidate: true, onsubmit: (e) => { e.preventDefault(); sendCode(); },
  }, field(t('E-mail address'), email), emailError.el,
  h('div', { class: 'actions' }, sendButton), sentNote.el);

  const signedOut = h('div', { class: 'signed-out', hidden: true },
    h('p', { class: 'sub' },
      t('Signing in lets the Harkwell service transcribe recordings and write their summaries.')),
    h('h3', {}, t('With the browser')),
    h('div', { class: 'actions' }, browserButton, deviceButton),
    flowError.el, waitingLine,
    h('h3', {}, t('With a code sent by e-mail')),
    emailForm, codeForm);

  const el = h('section', { class: 'panel account-panel', 'aria-label': t('Account') },
    h('h2', {}, t('Account')),
    state, stateError.el, retry,
    signedIn, signedOut);

  function render(s) {
    state.textContent = accountLine(s);
    const configured = Boolean(s.configuration?.enabled);
    if (s.error) stateError.show(inWords(s.error));
    else stateError.clear();
    retry.hidden = !s.error;
    signedIn.hidden = !(configured && !s.error && s.record);
    signedOut.hidden = !(configured && !s.error && !s.record);
    browserButton.hidden = !s.configuration?.browserSignIn;
    deviceButton.hidden = !s.configuration?.appleSignIn;
    browserButton.disabled = waiting;
    deviceButton.disabled = waiting;
    waitingLine.hidden = !waiting;
  }
  followAccount(render);

  async function browserSignIn(command) {
    if (waiting) return;
    waiting = true;
    cancelError.clear();
    render(account());
    const done = await accountAttempt(flowError, () => invoke(command).then(() => true));
    waiting = false;
    render(account());
    if (done) await loadAccount(true);
  }

  async function cancelSignIn() {
    // The waiting sign-in then ends with its own refusal, shown beside the sign-in buttons.
    await accountAttempt(cancelError, () => invoke('account_cancel_sign_in'));
  }

  async function sendCode() {
    sentNote.clear();
    email.removeAttribute('aria-invalid');
    const address = email.value.trim();
    const sent = await accountAttempt(emailError,
      () => invoke('account_send_code', { email: address }).then(() => true));
    if (!sent) {
      email.setAttribute('aria-invalid', 'true');
      return;
    }
    sentNote.say(t('A code was sent to {address}. Enter it below.', { address }));
    codeForm.hidden = false;
    code.value = '';
  }

  async function verifyCode() {
    code.removeAttribute('aria-invalid');
    const done = await accountAttempt(codeError, () => invoke('account_verify_code', {
      email: email.value.trim(), code: code.value,
    }).then(() => true));
    if (!done) {
      code.setAttribute('aria-invalid', 'true');
      return;
    }
    code.value = '';
    codeForm.hidden = true;
    sentNote.clear();
    await loadAccount(true);
  }

  async function signOut() {
    const done = await accountAttempt(signOutError,
      () => invoke('account_sign_out').then(() => true));
    if (done) await loadAccount(false);
  }

  render(account());
  return {
    id: 'account', title: t('Account'), el,
    onShow: () => loadAccount(false),
  };
}
