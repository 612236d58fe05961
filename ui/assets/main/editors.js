// The Apps and Snippets sections: one card per application profile and per
// snippet, each with a filter field, an inline add form and fields that save
// themselves shortly after each edit.
import { invoke } from '../core.js';
import { confirmAction, showMessage } from './frame.js';
import { escapeHtml, errorText } from './util.js';
import { MODEL_CHOICES } from './settings.js';
import {
  CODE_CASES,
  POSTPROCESS_MODES,
  deleteSnippetQuestion,
  initialOf,
  matchesFilter,
  modeHint,
  profileMetaLine,
  resetProfileQuestion,
  snippetGlyph,
  snippetPreview,
  snippetTag,
} from './editor-text.js';

// A text or select edit saves this long after the last one.
const SAVE_DELAY_MS = 350;
// "Saved" stays this long.
const SAVED_SHOWN_MS = 1600;
// The filter field shows from this many cards on.
const FILTER_FROM = 5;

const PROMPT_PLACEHOLDER = 'e.g. TypeScript, React, PostgreSQL, Kubernetes';
const TRIGGER_PLACEHOLDER = 'insert email signature';
const EXPANSION_PLACEHOLDER = 'Best,\n[your name]';
const SNIPPET_TOKENS = ['{{date}}', '{{time}}', '{{day}}', '{{clipboard}}', '{{selection}}'];

const byId = (id) => document.getElementById(id);

// Each card's labels point at their controls through ids made from this.
let cardCount = 0;

function tokensMarkup(separator) {
  return SNIPPET_TOKENS.map((token) => `<code>${escapeHtml(token)}</code>`).join(separator);
}

// <option>s of `choices` ({ value, label }) with `selected` chosen. A value
// that is not among the choices is kept as an option of its own, so that a
// save sends back what the store holds.
function optionsMarkup(choices, selected) {
  const list = choices.some((choice) => choice.value === selected)
    ? choices
    : [...choices, { value: selected, label: selected }];
  return list
    .map(({ value, label }) => {
      const chosen = value === selected ? ' selected' : '';
      return `<option value="${escapeHtml(value)}"${chosen}>${escapeHtml(label)}</option>`;
    })
    .join('');
}

function switchMarkup(field, checked, tag = 'span', extraClass = '', label = '') {
  const aria = label ? ` aria-label="${escapeHtml(label)}"` : '';
  return `<${tag} class="switch${extraClass}"><input type="checkbox" data-field="${field}"${aria}${checked ? ' checked' : ''}><span class="switch-track"></span></${tag}>`;
}

function toggleRowMarkup(title, descriptionMarkup, field, checked) {
  return `
    <label class="profile-toggle-row">
      <span class="profile-toggle-text"><strong>${escapeHtml(title)}</strong><span>${descriptionMarkup}</span></span>
      ${switchMarkup(field, checked)}
    </label>`;
}

function statusMarkup() {
  return '<span class="profile-save-status" aria-live="polite"></span>';
}

function emptyState(text) {
  const el = document.createElement('div');
  el.className = 'empty-state';
  el.textContent = text;
  return el;
}

function callToAction({ glyph, title, paragraph, example }) {
  const el = document.createElement('div');
  el.className = 'apps-empty-cta';
  el.innerHTML = `
    <div class="learning-cta-glyph" aria-hidden="true">${glyph}</div>
    <div class="learning-cta-body">
      <strong>${title}</strong>
      <p>${paragraph}</p>
      <div class="cta-example">${example}</div>
    </div>`;
  return el;
}

const profilesCallToAction = () =>
  callToAction({
    glyph: '⌘',
    title: 'One profile per app',
    paragraph:
      'Dictate into VS Code, Slack, or any app — it shows up here. Tune vocabulary, cleanup mode, and which model handles it.',
    example: 'Or click <em>Add app manually</em> above to pre-configure one.',
  });

const snippetsCallToAction = () =>
  callToAction({
    glyph: '❯',
    title: 'Snippets save typing',
    paragraph:
      'Say a trigger phrase while dictating; quorvel expands it inline. Static for fixed text, dynamic for tokens like <code>{{date}}</code>.',
    example: 'Click <em>+ Add snippet</em> above to create your first.',
  });

// Wires the header button of `card`: it opens and closes the body.
function wireExpand(card) {
  const toggle = card.querySelector('.profile-card-toggle');
  toggle.addEventListener('click', () => {
    const expanded = card.classList.toggle('is-expanded');
    toggle.setAttribute('aria-expanded', expanded ? 'true' : 'false');
  });
}

// A per-card debounce: each call restarts the card's one timer.
function debouncer(fn) {
  let timer = null;
  return () => {
    clearTimeout(timer);
    timer = setTimeout(() => {
      timer = null;
      fn();
    }, SAVE_DELAY_MS);
  };
}

function setStatus(el, text, state) {
  el.textContent = text;
  el.dataset.state = state;
}

// ---- application profiles ----

// One profile card for `row` (an AppProfileRow). The card keeps its own copy
// of the row and updates it after each successful save.
export function renderProfileCard(source) {
  const row = { ...source };
  const id = `profile-${++cardCount}`;
  const name = String(row.display_name ?? '');
  const mode = String(row.postprocess_mode ?? 'default');
  const model = String(row.preferred_model ?? '');
  const codeCase = String(row.code_case ?? 'snake');

  const card = document.createElement('div');
  card.className = 'profile-card';
  card.classList.toggle('is-disabled', row.enabled === false);
  card.dataset.bundleId = String(row.bundle_id ?? '');
  card.dataset.displayName = name.toLowerCase();

  const modes = POSTPROCESS_MODES.map((value) => ({ value, label: value }));
  const models = [{ value: '', label: 'Use global default' }, ...MODEL_CHOICES];

  card.innerHTML = `
    <button type="button" class="profile-card-toggle" aria-expanded="false">
      <span class="profile-avatar" aria-hidden="true">${escapeHtml(initialOf(name))}</span>
      <span class="profile-card-summary">
        <span class="profile-name-line">${escapeHtml(name)}</span>
        <span class="profile-meta-line">${escapeHtml(profileMetaLine(row))}</span>
      </span>
      ${switchMarkup('enabled', row.enabled !== false, 'label', ' profile-master-switch', `Enable ${name}`)}
      <span class="profile-chevron" aria-hidden="true">▾</span>
    </button>
    <div class="profile-card-body">
      <div class="bundle-id-line">
        <span class="bundle-id-label">Bundle ID</span>
        <code class="bundle-id">${escapeHtml(row.bundle_id ?? '')}</code>
      </div>
      <div class="profile-grid">
        <div class="profile-field full-width">
          <label for="${id}-prompt">Vocabulary prompt</label>
          <textarea id="${id}-prompt" data-field="prompt" rows="2" placeholder="${escapeHtml(PROMPT_PLACEHOLDER)}"></textarea>
        </div>
        <div class="profile-field">
          <label for="${id}-mode">Postprocess mode</label>
          <select id="${id}-mode" data-field="mode">${optionsMarkup(modes, mode)}</select>
          <div class="profile-field-hint">${escapeHtml(modeHint(mode))}</div>
        </div>
        <div class="profile-field">
          <label for="${id}-model">Preferred model</label>
          <select id="${id}-model" data-field="model">${optionsMarkup(models, model)}</select>
        </div>
        <div class="profile-field full-width${mode === 'code' ? '' : ' hidden'}" data-field="code-case-field">
          <label for="${id}-case">Code identifier case</label>
          <select id="${id}-case" data-field="code-case">${optionsMarkup(CODE_CASES, codeCase)}</select>
        </div>
      </div>
      <div class="profile-toggle-group">
        ${toggleRowMarkup('Auto-apply replacements', 'Apply learned corrections after paste.', 'auto-apply', row.auto_apply_replacements === true)}
        ${toggleRowMarkup('Phonetic match', 'Match similar-sounding words to learned terms.', 'phonetic', row.phonetic_match === true)}
      </div>
      <div class="profile-actions">
        ${statusMarkup()}
        <button type="button" class="btn-ghost" data-field="reset"${row.is_persisted === true ? '' : ' disabled'}>Reset</button>
      </div>
    </div>`;

  const field = (key) => card.querySelector(`[data-field="${key}"]`);
  const prompt = field('prompt');
  const modeSelect = field('mode');
  const modelSelect = field('model');
  const caseSelect = field('code-case');
  const caseField = field('code-case-field');
  const hint = card.querySelector('.profile-field-hint');
  const enabled = field('enabled');
  const autoApply = field('auto-apply');
  const phonetic = field('phonetic');
  const reset = field('reset');
  const status = card.querySelector('.profile-save-status');
  // Set as a value, not as markup: a leading line break survives.
  prompt.value = String(row.prompt_template ?? '');

  let clearTimer = null;
  const showStatus = (text, state) => {
    setStatus(status, text, state);
    clearTimeout(clearTimer);
    clearTimer = null;
    if (state === 'saved') {
      clearTimer = setTimeout(() => {
        clearTimer = null;
        setStatus(status, '', '');
      }, SAVED_SHOWN_MS);
    }
  };

  const save = async () => {
    const profile = {
      bundle_id: row.bundle_id,
      display_name: row.display_name,
      prompt_template: prompt.value.trim() || null,
      postprocess_mode: modeSelect.value,
      preferred_model: modelSelect.value.trim() || null,
      enabled: enabled.checked,
      auto_apply_replacements: autoApply.checked,
      phonetic_match: phonetic.checked,
      code_case: caseSelect.value,
      last_used_at: row.last_used_at ?? null,
      use_count: row.use_count ?? 0,
      is_persisted: true,
    };
    showStatus('Saving…', 'saving');
    try {
      await invoke('save_app_profile', { profile });
    } catch (error) {
      console.error('save_app_profile failed:', error);
      showStatus(`Failed: ${errorText(error)}`, 'error');
      return;
    }
    Object.assign(row, profile);
    showStatus('Saved', 'saved');
    card.classList.toggle('is-disabled', !profile.enabled);
    reset.disabled = false;
  };
  const saveSoon = debouncer(save);

  wireExpand(card);
  // The master switch sits in the header: its clicks stop there.
  card.querySelector('.profile-master-switch').addEventListener('click', (event) => event.stopPropagation());

  for (const control of [prompt, modeSelect, modelSelect, caseSelect]) {
    control.addEventListener('input', saveSoon);
    control.addEventListener('change', saveSoon);
  }
  const followMode = () => {
    hint.textContent = modeHint(modeSelect.value);
    caseField.classList.toggle('hidden', modeSelect.value !== 'code');
  };
  modeSelect.addEventListener('input', followMode);
  modeSelect.addEventListener('change', followMode);
  for (const control of [enabled, autoApply, phonetic]) {
    control.addEventListener('change', () => save());
  }

  reset.addEventListener('click', async () => {
    if (!(await confirmAction(resetProfileQuestion(row.display_name)))) return;
    try {
      await invoke('delete_app_profile', { bundleId: row.bundle_id });
    } catch (error) {
      console.error('delete_app_profile failed:', error);
      showMessage(`Failed to reset profile: ${errorText(error)}`);
      return;
    }
    await refreshAppProfiles();
  });

  return card;
}

// ---- snippets ----

function snippetHeaderMarkup(trigger, isDynamic, expansion) {
  return `
    <button type="button" class="profile-card-toggle" aria-expanded="false">
      <span class="profile-avatar profile-avatar-glyph" aria-hidden="true">${snippetGlyph(isDynamic)}</span>
      <span class="profile-card-summary">
        <span class="profile-name-line">${escapeHtml(trigger)} <span class="snippet-tag">${snippetTag(isDynamic)}</span></span>
        <span class="profile-meta-line">${escapeHtml(snippetPreview(expansion))}</span>
      </span>
      <span class="profile-chevron" aria-hidden="true">▾</span>
    </button>`;
}

// One snippet card for `row` (a SnippetRow). The card keeps its own copy of
// the row and updates it after each successful save.
export function renderSnippetCard(source) {
  const row = { ...source };
  const id = `snippet-${++cardCount}`;
  const trigger = String(row.trigger ?? '');
  const expansion = String(row.expansion ?? '');
  const isDynamic = row.is_dynamic === true;

  const card = document.createElement('div');
  card.className = 'profile-card';
  card.dataset.snippetId = String(row.id ?? '');
  card.dataset.displayName = trigger.toLowerCase();
  card.dataset.bundleId = expansion.toLowerCase();

  card.innerHTML = `
    ${snippetHeaderMarkup(trigger, isDynamic, expansion)}
    <div class="profile-card-body">
      <div class="profile-grid">
        <div class="profile-field full-width">
          <label for="${id}-trigger">Trigger phrase</label>
          <input type="text" id="${id}-trigger" data-field="trigger" placeholder="${escapeHtml(TRIGGER_PLACEHOLDER)}" autocomplete="off">
        </div>
        <div class="profile-field full-width">
          <label for="${id}-expansion">Expansion</label>
          <textarea id="${id}-expansion" data-field="expansion" rows="4" placeholder="${escapeHtml(EXPANSION_PLACEHOLDER)}"></textarea>
        </div>
      </div>
      <div class="profile-toggle-group">
        ${toggleRowMarkup('Dynamic expansion', `Resolve ${tokensMarkup(' · ')} at paste time.`, 'dynamic', isDynamic)}
      </div>
      <div class="profile-actions">
        ${statusMarkup()}
        <button type="button" class="btn-ghost" data-field="delete">Delete</button>
      </div>
    </div>`;

  const field = (name) => card.querySelector(`[data-field="${name}"]`);
  const triggerInput = field('trigger');
  const expansionInput = field('expansion');
  const dynamic = field('dynamic');
  const status = card.querySelector('.profile-save-status');
  triggerInput.value = trigger;
  expansionInput.value = expansion;

  // A "Saved" clears the status 1.6 s later, whatever the card shows then.
  const showStatus = (text, state) => {
    setStatus(status, text, state);
    if (state === 'saved') setTimeout(() => setStatus(status, '', ''), SAVED_SHOWN_MS);
  };

  const refreshHeader = () => {
    const nameLine = card.querySelector('.profile-name-line');
    const tag = nameLine.querySelector('.snippet-tag');
    tag.textContent = snippetTag(row.is_dynamic);
    nameLine.replaceChildren(document.createTextNode(`${row.trigger} `), tag);
    card.querySelector('.profile-avatar').textContent = snippetGlyph(row.is_dynamic);
    card.querySelector('.profile-meta-line').textContent = snippetPreview(row.expansion);
    card.dataset.displayName = row.trigger.toLowerCase();
    card.dataset.bundleId = row.expansion.toLowerCase();
  };

  const save = async () => {
    const t = triggerInput.value.trim();
    const e = expansionInput.value;
    if (t === '' || e === '') {
      showStatus('Trigger and expansion required', 'error');
      return;
    }
    const snippet = { id: row.id, trigger: t, expansion: e, is_dynamic: dynamic.checked, created_at: row.created_at };
    showStatus('Saving…', 'saving');
    try {
      await invoke('save_snippet', { snippet });
    } catch (error) {
      console.error('save_snippet failed:', error);
      showStatus(`Failed: ${errorText(error)}`, 'error');
      return;
    }
    Object.assign(row, snippet);
    showStatus('Saved', 'saved');
    refreshHeader();
  };
  const saveSoon = debouncer(save);

  wireExpand(card);
  triggerInput.addEventListener('input', saveSoon);
  expansionInput.addEventListener('input', saveSoon);
  dynamic.addEventListener('change', () => save());

  field('delete').addEventListener('click', async () => {
    if (!(await confirmAction(deleteSnippetQuestion(row.trigger)))) return;
    try {
      await invoke('delete_snippet', { id: row.id });
    } catch (error) {
      console.error('delete_snippet failed:', error);
      showMessage(`Failed to delete: ${errorText(error)}`);
      return;
    }
    await refreshSnippets();
  });

  return card;
}

// ---- lists and filters ----

function filterCards(searchId, listId) {
  const query = String(byId(searchId)?.value ?? '').trim().toLowerCase();
  const list = byId(listId);
  if (!list) return;
  for (const card of list.querySelectorAll(':scope > .profile-card')) {
    card.classList.toggle('is-filtered-out', !matchesFilter(query, card.dataset.displayName, card.dataset.bundleId));
  }
}

export function filterAppProfiles() {
  filterCards('apps-search', 'app-profiles-list');
}

export function filterSnippets() {
  filterCards('snippets-search', 'snippets-list');
}

// Asks the store for a list and redraws it. Never fails: a failure is
// logged and shown in place of the cards.
async function refreshList({ command, listId, searchId, render, filter, callToAction, failure }) {
  const list = byId(listId);
  const search = byId(searchId);
  if (!list) return;
  try {
    const reply = await invoke(command);
    const rows = Array.isArray(reply) ? reply : [];
    const cards = rows.map(render);
    list.replaceChildren();
    if (cards.length === 0) {
      list.append(callToAction());
      if (search) {
        search.classList.add('hidden');
        search.value = '';
      }
      return;
    }
    search?.classList.toggle('hidden', cards.length < FILTER_FROM);
    list.append(...cards);
    filter();
  } catch (error) {
    console.error(`${command} failed:`, error);
    list.replaceChildren(emptyState(failure(errorText(error))));
  }
}

export function refreshAppProfiles() {
  return refreshList({
    command: 'list_app_profiles',
    listId: 'app-profiles-list',
    searchId: 'apps-search',
    render: renderProfileCard,
    filter: filterAppProfiles,
    callToAction: profilesCallToAction,
    failure: (error) => `Failed to load app profiles (${error}).`,
  });
}

export function refreshSnippets() {
  return refreshList({
    command: 'list_snippets',
    listId: 'snippets-list',
    searchId: 'snippets-search',
    render: renderSnippetCard,
    filter: filterSnippets,
    callToAction: snippetsCallToAction,
    failure: (error) => `Failed to load snippets (${error}).`,
  });
}

// ---- add forms ----

// Wires an add form: its button shows and hides it, "Cancel" hides and
// empties it, and the confirm button hands the fields' text to `add`, which
// answers whether the store took it; then the form is emptied, hidden, and
// the list redrawn.
function wireAddForm({ buttonId, formId, cancelId, confirmId, fields, clear, add, refresh }) {
  const form = byId(formId);
  if (!form) return;
  const hide = () => {
    form.classList.add('hidden');
    clear();
  };
  byId(buttonId)?.addEventListener('click', () => {
    const shown = !form.classList.toggle('hidden');
    if (shown) byId(Object.values(fields)[0])?.focus();
  });
  byId(cancelId)?.addEventListener('click', hide);
  byId(confirmId)?.addEventListener('click', async () => {
    const values = Object.fromEntries(Object.entries(fields).map(([key, id]) => [key, byId(id)?.value ?? '']));
    if (!(await add(values))) return;
    hide();
    await refresh();
  });
}

async function addProfile({ name, bundle }) {
  const displayName = name.trim();
  const bundleId = bundle.trim();
  if (displayName === '' || bundleId === '') {
    showMessage('Both display name and bundle ID are required.');
    return false;
  }
  const profile = {
    bundle_id: bundleId,
    display_name: displayName,
    prompt_template: null,
    postprocess_mode: 'default',
    preferred_model: null,
    enabled: true,
    auto_apply_replacements: true,
    phonetic_match: false,
    code_case: 'snake',
    last_used_at: null,
    use_count: 0,
    is_persisted: true,
  };
  try {
    await invoke('save_app_profile', { profile });
  } catch (error) {
    console.error('save_app_profile (manual add) failed:', error);
    showMessage(`Failed to add profile: ${errorText(error)}`);
    return false;
  }
  return true;
}

async function addSnippet({ trigger, expansion }) {
  const t = trigger.trim();
  if (t === '' || expansion === '') {
    showMessage('Both trigger and expansion are required.');
    return false;
  }
  const snippet = { id: 0, trigger: t, expansion, is_dynamic: byId('snippet-add-dynamic')?.checked === true, created_at: 0 };
  try {
    await invoke('save_snippet', { snippet });
  } catch (error) {
    console.error('save_snippet failed:', error);
    showMessage(`Failed to add: ${errorText(error)}`);
    return false;
  }
  return true;
}

function emptyFields(...ids) {
  for (const id of ids) {
    const el = byId(id);
    if (el) el.value = '';
  }
}

let wired = false;

// Wires the filter fields and the add forms of both sections.
export function wireEditors() {
  if (wired) return;
  wired = true;
  byId('apps-search')?.addEventListener('input', filterAppProfiles);
  byId('snippets-search')?.addEventListener('input', filterSnippets);

  wireAddForm({
    buttonId: 'apps-add-btn',
    formId: 'apps-add-form',
    cancelId: 'apps-add-cancel',
    confirmId: 'apps-add-confirm',
    fields: { name: 'apps-add-name', bundle: 'apps-add-bundle' },
    clear: () => emptyFields('apps-add-name', 'apps-add-bundle'),
    add: addProfile,
    refresh: refreshAppProfiles,
  });

  wireAddForm({
    buttonId: 'snippet-add-btn',
    formId: 'snippet-add-form',
    cancelId: 'snippet-add-cancel',
    confirmId: 'snippet-add-confirm',
    fields: { trigger: 'snippet-add-trigger', expansion: 'snippet-add-expansion' },
    clear: clearSnippetForm,
    add: addSnippet,
    refresh: refreshSnippets,
  });
}

function clearSnippetForm() {
  emptyFields('snippet-add-trigger', 'snippet-add-expansion');
  const dynamic = byId('snippet-add-dynamic');
  if (dynamic) dynamic.checked = false;
}
