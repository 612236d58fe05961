// The Learning and Account views of the main page: the learned corrections
// and vocabulary with their forget buttons, the store's health line, the
// "Clear data" wipe, and the signed-in account with its sign-out button.
import { invoke } from '../core.js';
import { confirmAction, lastSigninStatus, refreshSigninState, start } from './frame.js';
import { errorText } from './util.js';
import {
  accountView,
  correctionRowMarkup,
  dbHealthLine,
  forgetCorrectionQuestion,
  forgetVocabularyQuestion,
  vocabularyRowMarkup,
} from './learning-text.js';

const CORRECTIONS_LIMIT = 20;
const VOCABULARY_LIMIT = 30;
const WIPE_QUESTION =
  'This will delete every saved transcription and audio clip, every correction and learned vocabulary term, every app profile and every snippet (the built-in ones too) on this machine. Continue?';

const byId = (id) => document.getElementById(id);

export async function refreshDbHealth() {
  const line = byId('db-health-line');
  try {
    const health = await invoke('db_health');
    if (line) line.textContent = dbHealthLine(health);
  } catch (error) {
    if (line) line.textContent = `DB unavailable (${errorText(error)}).`;
  }
}

function learningRow(markup, onForget) {
  const row = document.createElement('div');
  row.className = 'learning-row';
  row.innerHTML = markup;
  row.querySelector('button')?.addEventListener('click', onForget);
  return row;
}

async function forget(question, command, id) {
  if (!(await confirmAction(question))) return;
  try {
    await invoke(command, { id });
  } catch (error) {
    console.error(`${command} failed:`, error);
    return;
  }
  start(refreshMemory, 'memory refresh failed:');
  start(refreshDbHealth, 'db health refresh failed:');
}

// Fills `tableId` from the list command's reply; answers the number of
// rows, or 0 when the command failed (the table then keeps its rows).
async function fillTable(command, limit, tableId, rowFor) {
  let rows;
  try {
    rows = await invoke(command, { limit });
  } catch (error) {
    console.error(`${command} failed:`, error);
    return 0;
  }
  const list = Array.isArray(rows) ? rows : [];
  const table = byId(tableId);
  if (table) table.replaceChildren(...list.map(rowFor));
  return list.length;
}

export async function refreshMemory() {
  const corrections = await fillTable('list_top_corrections', CORRECTIONS_LIMIT, 'top-corrections-table', (row) =>
    learningRow(correctionRowMarkup(row), () =>
      forget(forgetCorrectionQuestion(row), 'forget_correction', row.id),
    ),
  );
  const vocabulary = await fillTable('list_top_vocabulary', VOCABULARY_LIMIT, 'top-vocab-table', (row) =>
    learningRow(vocabularyRowMarkup(row), () => forget(forgetVocabularyQuestion(row), 'forget_vocabulary', row.id)),
  );
  byId('corrections-count').textContent = String(corrections);
  byId('vocab-count').textContent = String(vocabulary);
  byId('memory-card').classList.toggle('is-empty', corrections === 0 && vocabulary === 0);
}

async function clearLearningData(button) {
  if (!(await confirmAction(WIPE_QUESTION))) return;
  button.disabled = true;
  try {
    await invoke('wipe_learning_data');
    await refreshDbHealth();
  } catch (error) {
    console.error('Failed to wipe learning data:', error);
    byId('db-health-line').textContent = `Failed to wipe (${errorText(error)}).`;
  } finally {
    button.disabled = false;
  }
}

export function renderAccountCard() {
  const view = accountView(lastSigninStatus());
  const avatar = byId('account-avatar');
  byId('account-name').textContent = view.name;
  byId('account-email').textContent = view.email;
  if (!avatar) return;
  avatar.style.backgroundImage = view.image ?? '';
  avatar.textContent = view.initial;
}

async function signOut() {
  try {
    await invoke('sign_out');
    await refreshSigninState();
  } catch (error) {
    console.error('sign out failed:', error);
  }
}

// Wires the "Clear data" and "Sign out" buttons.
export function wireLearning() {
  const clear = byId('clear-learning-btn');
  clear?.addEventListener('click', () => {
    if (!clear.disabled) clearLearningData(clear);
  });
  byId('account-signout-btn')?.addEventListener('click', () => signOut());
}
