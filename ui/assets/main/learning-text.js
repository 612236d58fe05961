// Pure helpers of the Learning and Account views: the markup of a learned
// correction or term, the forget questions and what the account card shows.
// No DOM, so that they run under node as well as in the page.
import { escapeHtml } from './util.js';

const AUTO_CHIP =
  '<span class="row-source-chip" title="Auto-learned from edits in the focused app">auto</span>';

const text = (value) => (value === undefined || value === null ? '' : String(value));

// The inner markup of a learned correction's row ({ id, wrong, right,
// count, app_bundle_id, source }).
export function correctionRowMarkup(row) {
  const wrong = text(row?.wrong);
  const right = text(row?.right);
  const app = row?.app_bundle_id;
  const chip = row?.source === 'auto' ? AUTO_CHIP : '';
  return (
    `<span class="wrong">${wrong === '' ? '(insertion)' : escapeHtml(wrong)}</span>` +
    `<span class="right">${right === '' ? '(deletion)' : escapeHtml(right)}${chip}</span>` +
    `<span class="meta">×${escapeHtml(row?.count ?? 0)} · ${app === null || app === undefined ? 'any' : escapeHtml(app)}</span>` +
    `<button type="button" class="btn-secondary" data-id="${escapeHtml(row?.id)}">Forget</button>`
  );
}

// The inner markup of a vocabulary term's row ({ id, term, weight,
// app_bundle_id }).
export function vocabularyRowMarkup(row) {
  const app = row?.app_bundle_id;
  const weight = Number(row?.weight ?? 0);
  return (
    `<span class="term">${escapeHtml(row?.term)}</span>` +
    `<span class="meta">${app === null || app === undefined ? 'global' : escapeHtml(app)}</span>` +
    `<span class="meta">w ${Number.isFinite(weight) ? weight.toFixed(2) : escapeHtml(row?.weight)}</span>` +
    `<button type="button" class="btn-secondary" data-id="${escapeHtml(row?.id)}">Forget</button>`
  );
}

// The questions asked before forgetting (plain text for a native dialog).
export function forgetCorrectionQuestion(row) {
  return `Forget "${text(row?.wrong)}" → "${text(row?.right)}"? It won't re-learn this session.`;
}

export function forgetVocabularyQuestion(row) {
  return `Forget vocab term "${text(row?.term)}"?`;
}

export function dbHealthLine(health) {
  const n = (key) => health?.[key] ?? 0;
  return `Stored: ${n('transcriptions')} transcriptions, ${n('corrections')} corrections, ${n('vocabulary')} vocab terms.`;
}

const filled = (value) => typeof value === 'string' && value !== '';

// The first character of `value` (a whole character, never half of a
// surrogate pair), upper-cased.
const initialOf = (value) => (Array.from(value)[0] ?? '').toUpperCase();

// The CSS image value for an account picture, or null: only an https:
// address is shown, written as the status gives it in a quoted CSS address
// with every single quote as "%27". The URL parser only checks the scheme;
// its re-written form of the address is not used.
export function avatarImage(picture) {
  if (!filled(picture)) return null;
  let url;
  try {
    url = new URL(picture);
  } catch {
    return null;
  }
  if (url.protocol !== 'https:') return null;
  return `url('${picture.replace(/'/g, '%27')}')`;
}

// What the account card shows for a sign-in status (or null):
// { name, email, image: CSS value or null, initial }.
export function accountView(status) {
  if (!status || status.signed_in !== true) return { name: '—', email: '—', image: null, initial: '' };
  const joined = [status.given_name, status.family_name].filter(filled).join(' ');
  const name = joined || (filled(status.name) ? status.name : '') || (filled(status.email) ? status.email : '') || 'Account';
  const email = filled(status.email) ? status.email : '';
  const image = avatarImage(status.picture);
  let initial = '';
  if (image === null) {
    if (filled(status.given_name)) initial = initialOf(status.given_name);
    else if (filled(status.email)) initial = initialOf(status.email);
    else initial = '?';
  }
  return { name, email, image, initial };
}
