// The Apps and Snippets sections: filters, cards, autosave, the add forms,
// reset and delete, and what a failing store shows.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';

import { openPage, fail } from '../harness.mjs';
import { startupReplies } from './fixtures.mjs';

const NOW = Math.floor(Date.now() / 1000);

function profile(overrides = {}) {
  return {
    bundle_id: 'com.tinyspeck.slackmacgap',
    display_name: 'Slack',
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
    ...overrides,
  };
}

function snippet(overrides = {}) {
  return { id: 7, trigger: 'sig', expansion: 'Best,\nAsha', is_dynamic: false, created_at: 1_700_000_000, ...overrides };
}

const FIVE_APPS = [
  profile({ bundle_id: 'com.microsoft.VSCode', display_name: 'Visual Studio Code' }),
  profile({ bundle_id: 'com.tinyspeck.slackmacgap', display_name: 'Slack' }),
  profile({ bundle_id: 'com.apple.mail', display_name: 'Mail' }),
  profile({ bundle_id: 'org.mozilla.firefox', display_name: 'Firefox' }),
  profile({ bundle_id: 'notion.id', display_name: 'Notion' }),
];

// Dialog answers: every yes/no question gets `answer`, message boxes "Ok".
const answering = (answer) => ({
  'dialog:message': (args) => (args.buttons === 'YesNo' ? answer : 'Ok'),
});

// Opens the main page signed in with these lists and shows `section`.
async function open({ profiles = [], snippets = [], replies = {}, ops = {}, clock = false, section = 'apps' } = {}) {
  const p = await openPage('/index.html', {
    replies: {
      ...startupReplies(),
      list_app_profiles: profiles,
      list_snippets: snippets,
      save_app_profile: null,
      save_snippet: 1,
      delete_app_profile: null,
      delete_snippet: null,
      ...replies,
    },
    ops: { ...answering('No'), ...ops },
    clock,
  });
  const logged = [];
  p.page.on('console', (message) => {
    if (message.type() === 'error') logged.push(message.text());
  });
  p.logged = () => [...logged];
  await p.settle();
  await p.page.click(`.nav-item[data-section="${section}"]`);
  await p.settle();
  if (clock) {
    // From here on the page's time moves only when the test moves it.
    await p.pauseClock();
  }
  return p;
}

const LIST = { apps: '#app-profiles-list', snippets: '#snippets-list' };
const cardAt = (section, n) => `${LIST[section]} > .profile-card:nth-child(${n})`;

const questions = (p) => p.ops('dialog:message').filter((a) => a.buttons === 'YesNo').map((a) => a.message);
const messages = (p) => p.ops('dialog:message').filter((a) => a.buttons === undefined).map((a) => a.message);
const lastProfileSave = (p) => p.commands('save_app_profile').at(-1)?.profile;

// The cards of a list as the user sees them.
function cards(p, section) {
  return p.page.evaluate((selector) => {
    const list = document.querySelector(selector);
    return [...list.querySelectorAll(':scope > .profile-card')].map((card) => ({
      name: card.querySelector('.profile-name-line').textContent,
      meta: card.querySelector('.profile-meta-line').textContent,
      avatar: card.querySelector('.profile-avatar').textContent,
      shown: getComputedStyle(card).display !== 'none',
      filteredOut: card.classList.contains('is-filtered-out'),
    }));
  }, LIST[section]);
}

const shownNames = async (p, section) => (await cards(p, section)).filter((c) => c.shown).map((c) => c.name);

async function searchField(p, id) {
  return p.page.evaluate((fieldId) => {
    const el = document.getElementById(fieldId);
    return { hidden: el.classList.contains('hidden'), value: el.value };
  }, id);
}

// The text of a list that holds no cards: the call-to-action or the empty state.
function listNotice(p, section) {
  return p.page.evaluate((selector) => {
    const list = document.querySelector(selector);
    const cta = list.querySelector('.apps-empty-cta');
    const empty = list.querySelector('.empty-state');
    return {
      cards: list.querySelectorAll('.profile-card').length,
      cta: cta && {
        glyph: cta.querySelector('.learning-cta-glyph').textContent,
        title: cta.querySelector('.learning-cta-body strong').textContent,
        paragraph: cta.querySelector('.learning-cta-body p').textContent,
        example: cta.querySelector('.cta-example').textContent,
        emphasis: cta.querySelector('.cta-example em').textContent,
      },
      empty: empty && empty.textContent,
    };
  }, LIST[section]);
}

function status(p, section, n) {
  return p.page.evaluate((selector) => {
    const el = document.querySelector(`${selector} .profile-save-status`);
    return { text: el.textContent, state: el.dataset.state ?? '' };
  }, cardAt(section, n));
}

async function expand(p, section, n) {
  await p.page.click(`${cardAt(section, n)} .profile-card-toggle`);
}

// Clicks the visible track of the switch that holds `field`.
async function flip(p, section, n, field) {
  await p.page.click(`${cardAt(section, n)} .switch:has([data-field="${field}"]) .switch-track`);
}

describe('app profiles', () => {
  test('cards show the name, initial, usage and the state of each row', async () => {
    const p = await open({
      profiles: [
        profile({ display_name: 'slack', use_count: 1, last_used_at: NOW - 5 }),
        profile({ bundle_id: 'com.apple.mail', display_name: 'Mail', use_count: 12, last_used_at: NOW - 3 * 3600, enabled: false }),
        profile({ bundle_id: 'x.unnamed', display_name: '', use_count: 0, last_used_at: null, is_persisted: false }),
      ],
    });
    try {
      assert.deepEqual(
        (await cards(p, 'apps')).map(({ name, meta, avatar }) => [name, meta, avatar]),
        [
          ['slack', '1 dictation · just now', 'S'],
          ['Mail', '12 dictations · 3h ago', 'M'],
          ['', 'Not used yet · never used yet', '?'],
        ],
      );
      const view = await p.page.evaluate((selector) =>
        [...document.querySelectorAll(`${selector} > .profile-card`)].map((card) => ({
          bundleId: card.dataset.bundleId,
          displayName: card.dataset.displayName,
          disabled: card.classList.contains('is-disabled'),
          master: card.querySelector('.profile-master-switch input').checked,
          reset: card.querySelector('[data-field="reset"]').disabled,
          avatarHidden: card.querySelector('.profile-avatar').getAttribute('aria-hidden'),
        })), LIST.apps);
      assert.deepEqual(view, [
        { bundleId: 'com.tinyspeck.slackmacgap', displayName: 'slack', disabled: false, master: true, reset: false, avatarHidden: 'true' },
        { bundleId: 'com.apple.mail', displayName: 'mail', disabled: true, master: false, reset: false, avatarHidden: 'true' },
        { bundleId: 'x.unnamed', displayName: '', disabled: false, master: true, reset: true, avatarHidden: 'true' },
      ]);
      // A switched-off profile is dimmed, its header further.
      const dim = await p.page.evaluate((selector) => {
        const card = document.querySelector(selector);
        return [getComputedStyle(card).opacity, getComputedStyle(card.querySelector('.profile-card-toggle')).opacity];
      }, cardAt('apps', 2));
      assert.deepEqual(dim, ['0.62', '0.55']);
      assert.deepEqual(p.errors(), []);
    } finally {
      await p.close();
    }
  });

  test('the header opens and closes the body', async () => {
    const p = await open({ profiles: [profile({ prompt_template: 'Huddle, standup', postprocess_mode: 'markdown', preferred_model: 'cloud-indic-v1', code_case: 'kebab', phonetic_match: true })] });
    try {
      const body = () =>
        p.page.evaluate((selector) => {
          const card = document.querySelector(selector);
          return {
            expanded: card.classList.contains('is-expanded'),
            aria: card.querySelector('.profile-card-toggle').getAttribute('aria-expanded'),
            display: getComputedStyle(card.querySelector('.profile-card-body')).display,
          };
        }, cardAt('apps', 1));
      assert.deepEqual(await body(), { expanded: false, aria: 'false', display: 'none' });
      await expand(p, 'apps', 1);
      assert.deepEqual(await body(), { expanded: true, aria: 'true', display: 'flex' });

      const fields = await p.page.evaluate((selector) => {
        const card = document.querySelector(selector);
        const value = (f) => card.querySelector(`[data-field="${f}"]`).value;
        const options = (f) => [...card.querySelector(`[data-field="${f}"]`).options].map((o) => [o.value, o.textContent]);
        return {
          bundle: card.querySelector('.bundle-id-line code.bundle-id').textContent,
          prompt: value('prompt'),
          placeholder: card.querySelector('[data-field="prompt"]').placeholder,
          mode: value('mode'),
          modes: options('mode'),
          model: value('model'),
          models: options('model'),
          codeCase: value('code-case'),
          cases: options('code-case'),
          hint: card.querySelector('.profile-field-hint').textContent,
          caseHidden: card.querySelector('[data-field="code-case-field"]').classList.contains('hidden'),
          toggles: [...card.querySelectorAll('.profile-toggle-row')].map((row) => [
            row.querySelector('strong').textContent,
            row.querySelector('.profile-toggle-text > span').textContent,
            row.querySelector('input').checked,
          ]),
        };
      }, cardAt('apps', 1));
      assert.equal(fields.placeholder.startsWith('e.g. TypeScript, '), true);
      delete fields.placeholder;
      assert.deepEqual(fields, {
        bundle: 'com.tinyspeck.slackmacgap',
        prompt: 'Huddle, standup',
        mode: 'markdown',
        modes: [['default', 'default'], ['markdown', 'markdown'], ['plain', 'plain'], ['code', 'code']],
        model: 'cloud-indic-v1',
        models: [
          ['', 'Use global default'],
          ['cloud-indic-v1', 'quorvel Cloud — Indic & code-mix (Recommended)'],
          ['moonshine-base-en', 'Moonshine V2 — bundled offline fallback'],
        ],
        codeCase: 'kebab',
        cases: [['snake', 'snake_case'], ['camel', 'camelCase'], ['kebab', 'kebab-case']],
        hint: 'Preserves headings, bullets, code blocks',
        caseHidden: true,
        toggles: [
          ['Auto-apply replacements', 'Apply learned corrections after paste.', true],
          ['Phonetic match', 'Match similar-sounding words to learned terms.', true],
        ],
      });

      await expand(p, 'apps', 1);
      assert.deepEqual(await body(), { expanded: false, aria: 'false', display: 'none' });
    } finally {
      await p.close();
    }
  });

  test('the filter shows from five cards and matches name or bundle id in any case', async () => {
    const p = await open({ profiles: FIVE_APPS.slice(0, 4) });
    try {
      assert.deepEqual(await searchField(p, 'apps-search'), { hidden: true, value: '' });

      p.reply('list_app_profiles', FIVE_APPS);
      await p.page.click('.nav-item[data-section="apps"]');
      await p.settle();
      assert.deepEqual(await searchField(p, 'apps-search'), { hidden: false, value: '' });

      const cases = [
        ['sla', ['Slack']],
        ['SLACK', ['Slack']],
        ['vscode', ['Visual Studio Code']], // the bundle id's "VSCode"
        ['com.', ['Visual Studio Code', 'Slack', 'Mail']],
        ['  mail  ', ['Mail']],
        ['o', ['Visual Studio Code', 'Slack', 'Mail', 'Firefox', 'Notion']],
        ['zoom', []],
        ['', ['Visual Studio Code', 'Slack', 'Mail', 'Firefox', 'Notion']],
      ];
      for (const [query, expected] of cases) {
        await p.page.fill('#apps-search', query);
        assert.deepEqual(await shownNames(p, 'apps'), expected, JSON.stringify(query));
      }

      // Fewer cards after a refresh: the field hides but keeps its text,
      // which still filters.
      await p.page.fill('#apps-search', 'firefox');
      p.reply('list_app_profiles', FIVE_APPS.slice(2));
      await p.page.click('.nav-item[data-section="apps"]');
      await p.settle();
      assert.deepEqual(await searchField(p, 'apps-search'), { hidden: true, value: 'firefox' });
      assert.deepEqual(await shownNames(p, 'apps'), ['Firefox']);

      // An empty list empties it.
      p.reply('list_app_profiles', []);
      await p.page.click('.nav-item[data-section="apps"]');
      await p.settle();
      assert.deepEqual(await searchField(p, 'apps-search'), { hidden: true, value: '' });
      assert.equal((await listNotice(p, 'apps')).cta.title, 'One profile per app');
    } finally {
      await p.close();
    }
  });

  test('text and select edits save once, 350 ms after the last edit; switches save at once', async () => {
    const p = await open({ profiles: [profile({ prompt_template: 'old', use_count: 4, last_used_at: NOW - 60, is_persisted: false })], clock: true });
    try {
      await expand(p, 'apps', 1);
      const card = cardAt('apps', 1);

      await p.page.fill(`${card} [data-field="prompt"]`, 'Huddle');
      await p.page.clock.runFor(300);
      await p.page.selectOption(`${card} [data-field="mode"]`, 'plain'); // restarts the timer
      await p.page.clock.runFor(349);
      await p.settle();
      assert.equal(p.commands('save_app_profile').length, 0);
      await p.page.clock.runFor(1);
      await p.settle();
      assert.equal(p.commands('save_app_profile').length, 1);
      assert.deepEqual(lastProfileSave(p), profile({
        prompt_template: 'Huddle',
        postprocess_mode: 'plain',
        use_count: 4,
        last_used_at: NOW - 60,
        is_persisted: true,
      }));
      assert.deepEqual(await status(p, 'apps', 1), { text: 'Saved', state: 'saved' });

      // A switch saves without waiting; the text edit pending before it
      // still saves when its timer fires.
      await p.page.fill(`${card} [data-field="prompt"]`, 'Huddle, standup');
      await flip(p, 'apps', 1, 'phonetic');
      await p.settle();
      assert.equal(p.commands('save_app_profile').length, 2);
      assert.deepEqual(
        [lastProfileSave(p).phonetic_match, lastProfileSave(p).prompt_template],
        [true, 'Huddle, standup'],
      );
      await p.page.clock.runFor(350);
      await p.settle();
      assert.equal(p.commands('save_app_profile').length, 3);

      await flip(p, 'apps', 1, 'auto-apply');
      await p.settle();
      assert.equal(p.commands('save_app_profile').length, 4);
      assert.equal(lastProfileSave(p).auto_apply_replacements, false);
    } finally {
      await p.close();
    }
  });

  test('"Saved" clears 1.6 s after the last save', async () => {
    const p = await open({ profiles: [profile()], clock: true });
    try {
      await expand(p, 'apps', 1);
      await flip(p, 'apps', 1, 'phonetic');
      await p.settle();
      await p.page.clock.runFor(1000);
      await flip(p, 'apps', 1, 'phonetic');
      await p.settle();
      // The first save's clear was cancelled by the second.
      await p.page.clock.runFor(600);
      assert.deepEqual(await status(p, 'apps', 1), { text: 'Saved', state: 'saved' });
      await p.page.clock.runFor(1000);
      assert.deepEqual(await status(p, 'apps', 1), { text: '', state: '' });
    } finally {
      await p.close();
    }
  });

  test('the mode sets the hint at once, and the code case shows only for "code"', async () => {
    const p = await open({ profiles: [profile()] });
    try {
      await expand(p, 'apps', 1);
      const card = cardAt('apps', 1);
      const cases = [
        ['code', 'snake/camel/kebab tokens, no prose', true],
        ['markdown', 'Preserves headings, bullets, code blocks', false],
        ['plain', 'Strip formatting · pure text', false],
        ['default', 'Sentences, light punctuation cleanup', false],
      ];
      for (const [mode, hint, caseShown] of cases) {
        await p.page.selectOption(`${card} [data-field="mode"]`, mode);
        const view = await p.page.evaluate((selector) => {
          const el = document.querySelector(selector);
          const field = el.querySelector('[data-field="code-case-field"]');
          return [el.querySelector('.profile-field-hint').textContent, getComputedStyle(field).display !== 'none'];
        }, card);
        assert.deepEqual(view, [hint, caseShown], mode);
      }
    } finally {
      await p.close();
    }
  });

  test('an emptied prompt and "Use global default" save as null; the code case is sent', async () => {
    const p = await open({ profiles: [profile({ prompt_template: 'Huddle', preferred_model: 'moonshine-base-en' })], clock: true });
    try {
      await expand(p, 'apps', 1);
      const card = cardAt('apps', 1);
      await p.page.fill(`${card} [data-field="prompt"]`, '   \n ');
      await p.page.selectOption(`${card} [data-field="model"]`, '');
      await p.page.selectOption(`${card} [data-field="mode"]`, 'code');
      await p.page.selectOption(`${card} [data-field="code-case"]`, 'camel');
      await p.page.clock.runFor(350);
      await p.settle();
      assert.deepEqual(p.commands('save_app_profile').length, 1);
      const saved = lastProfileSave(p);
      assert.deepEqual(
        [saved.prompt_template, saved.preferred_model, saved.postprocess_mode, saved.code_case],
        [null, null, 'code', 'camel'],
      );

      await p.page.fill(`${card} [data-field="prompt"]`, '  TypeScript, Postgres \n');
      await p.page.clock.runFor(350);
      await p.settle();
      assert.equal(lastProfileSave(p).prompt_template, 'TypeScript, Postgres');
    } finally {
      await p.close();
    }
  });

  test('the master switch saves at once, dims the card and leaves it closed', async () => {
    const p = await open({ profiles: [profile(), profile({ bundle_id: 'com.apple.mail', display_name: 'Mail' })] });
    try {
      const view = () =>
        p.page.evaluate((selector) => {
          const card = document.querySelector(selector);
          return {
            disabled: card.classList.contains('is-disabled'),
            expanded: card.classList.contains('is-expanded'),
            aria: card.querySelector('.profile-card-toggle').getAttribute('aria-expanded'),
            checked: card.querySelector('.profile-master-switch input').checked,
            opacity: getComputedStyle(card).opacity,
          };
        }, cardAt('apps', 2));

      await p.page.click(`${cardAt('apps', 2)} .profile-master-switch`);
      await p.settle();
      assert.deepEqual(p.commands('save_app_profile').map((a) => [a.profile.bundle_id, a.profile.enabled]), [['com.apple.mail', false]]);
      assert.deepEqual(await view(), { disabled: true, expanded: false, aria: 'false', checked: false, opacity: '0.62' });

      await p.page.click(`${cardAt('apps', 2)} .profile-master-switch`);
      await p.settle();
      assert.deepEqual(lastProfileSave(p).enabled, true);
      assert.deepEqual(await view(), { disabled: false, expanded: false, aria: 'false', checked: true, opacity: '1' });

      // From the keyboard too: the switch's one click stays out of the header.
      await p.page.focus(`${cardAt('apps', 2)} .profile-master-switch input`);
      await p.page.keyboard.press('Space');
      await p.settle();
      assert.deepEqual(lastProfileSave(p).enabled, false);
      assert.deepEqual(await view(), { disabled: true, expanded: false, aria: 'false', checked: false, opacity: '0.62' });
    } finally {
      await p.close();
    }
  });

  test('a refused save shows the error; the dimming and "Reset" follow only saved values', async () => {
    const p = await open({
      profiles: [profile({ is_persisted: false })],
      replies: { save_app_profile: fail('Invalid postprocess mode: fancy') },
    });
    try {
      await p.page.click(`${cardAt('apps', 1)} .profile-master-switch`);
      await p.settle();
      assert.deepEqual(await status(p, 'apps', 1), { text: 'Failed: Invalid postprocess mode: fancy', state: 'error' });
      const view = () =>
        p.page.evaluate((selector) => {
          const card = document.querySelector(selector);
          return [card.classList.contains('is-disabled'), card.querySelector('[data-field="reset"]').disabled];
        }, cardAt('apps', 1));
      assert.deepEqual(await view(), [false, true]);
      assert.ok(p.logged().some((line) => line.startsWith('save_app_profile failed:') && line.includes('Invalid postprocess mode')));

      // Saved: "Reset" becomes usable.
      p.reply('save_app_profile', null);
      await p.page.click(`${cardAt('apps', 1)} .profile-master-switch`);
      await p.settle();
      assert.deepEqual(await view(), [false, false]);
      assert.deepEqual(await status(p, 'apps', 1), { text: 'Saved', state: 'saved' });
    } finally {
      await p.close();
    }
  });

  test('"Reset" asks first: No sends nothing, Yes deletes and reloads, a failure shows a message', async () => {
    const name = 'Tom\'s "App" <b>';
    const p = await open({ profiles: [profile({ display_name: name, bundle_id: 'com.tom.app' })] });
    try {
      await expand(p, 'apps', 1);
      const reset = `${cardAt('apps', 1)} [data-field="reset"]`;
      await p.page.click(reset);
      await p.settle();
      assert.deepEqual(questions(p), [
        `Reset the profile for "${name}"? Saved customisations will be removed; transcription history is kept.`,
      ]);
      assert.equal(p.commands('delete_app_profile').length, 0);

      p.op('dialog:message', answering('Yes')['dialog:message']);
      const loads = p.commands('list_app_profiles').length;
      await p.page.click(reset);
      await p.settle();
      assert.deepEqual(p.commands('delete_app_profile'), [{ bundleId: 'com.tom.app' }]);
      assert.equal(p.commands('list_app_profiles').length, loads + 1);

      p.reply('delete_app_profile', fail('database is locked'));
      await expand(p, 'apps', 1);
      await p.page.click(reset);
      await p.settle();
      assert.deepEqual(messages(p), ['Failed to reset profile: database is locked']);
      assert.equal(p.commands('list_app_profiles').length, loads + 1);
      assert.ok(p.logged().some((line) => line.startsWith('delete_app_profile failed:')));
    } finally {
      await p.close();
    }
  });

  test('the add form: toggling, required fields, the exact payload, and a refused add', async () => {
    const p = await open({ profiles: [profile()] });
    try {
      const form = () =>
        p.page.evaluate(() => ({
          hidden: document.getElementById('apps-add-form').classList.contains('hidden'),
          name: document.getElementById('apps-add-name').value,
          bundle: document.getElementById('apps-add-bundle').value,
          focused: document.activeElement?.id ?? null,
        }));
      assert.equal((await form()).hidden, true);
      await p.page.click('#apps-add-btn');
      assert.deepEqual(await form(), { hidden: false, name: '', bundle: '', focused: 'apps-add-name' });
      await p.page.click('#apps-add-btn');
      assert.equal((await form()).hidden, true);

      // Cancel empties the fields.
      await p.page.click('#apps-add-btn');
      await p.page.fill('#apps-add-name', 'Zed');
      await p.page.click('#apps-add-cancel');
      assert.deepEqual({ ...(await form()), focused: null }, { hidden: true, name: '', bundle: '', focused: null });

      // Either field blank: a message box, nothing sent.
      await p.page.click('#apps-add-btn');
      for (const [name, bundle] of [['Zed', '   '], ['  ', 'dev.zed.Zed'], ['', '']]) {
        await p.page.fill('#apps-add-name', name);
        await p.page.fill('#apps-add-bundle', bundle);
        await p.page.click('#apps-add-confirm');
        await p.settle();
      }
      assert.deepEqual(messages(p), Array(3).fill('Both display name and bundle ID are required.'));
      assert.equal(p.commands('save_app_profile').length, 0);

      // A refused add keeps the form as it was.
      p.reply('save_app_profile', fail('Bundle id is empty'));
      await p.page.fill('#apps-add-name', '  Zed ');
      await p.page.fill('#apps-add-bundle', ' dev.zed.Zed  ');
      await p.page.click('#apps-add-confirm');
      await p.settle();
      assert.equal(messages(p).at(-1), 'Failed to add profile: Bundle id is empty');
      assert.deepEqual({ ...(await form()), focused: null }, { hidden: false, name: '  Zed ', bundle: ' dev.zed.Zed  ', focused: null });
      assert.ok(p.logged().some((line) => line.startsWith('save_app_profile (manual add) failed:')));

      p.reply('save_app_profile', null);
      const loads = p.commands('list_app_profiles').length;
      await p.page.click('#apps-add-confirm');
      await p.settle();
      assert.deepEqual(p.commands('save_app_profile').at(-1), {
        profile: {
          bundle_id: 'dev.zed.Zed',
          display_name: 'Zed',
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
        },
      });
      assert.deepEqual({ ...(await form()), focused: null }, { hidden: true, name: '', bundle: '', focused: null });
      assert.equal(p.commands('list_app_profiles').length, loads + 1);
    } finally {
      await p.close();
    }
  });

  test('an empty list shows the call-to-action; a failing one says so', async () => {
    const p = await open({ replies: { list_app_profiles: [] } });
    try {
      assert.deepEqual(await listNotice(p, 'apps'), {
        cards: 0,
        cta: {
          glyph: '⌘',
          title: 'One profile per app',
          paragraph: 'Dictate into VS Code, Slack, or any app — it shows up here. Tune vocabulary, cleanup mode, and which model handles it.',
          example: 'Or click Add app manually above to pre-configure one.',
          emphasis: 'Add app manually',
        },
        empty: null,
      });

      p.reply('list_app_profiles', fail('no such table: app_profiles'));
      await p.page.click('.nav-item[data-section="apps"]');
      await p.settle();
      assert.deepEqual(await listNotice(p, 'apps'), {
        cards: 0,
        cta: null,
        empty: 'Failed to load app profiles (no such table: app_profiles).',
      });
      assert.ok(p.logged().some((line) => line.startsWith('list_app_profiles failed:') && line.includes('no such table')));
      assert.deepEqual(p.errors(), []);
    } finally {
      await p.close();
    }
  });

  test('names, bundle ids and prompts from the store show as text', async () => {
    const evil = '<img src=x onerror="window.__pwned=1">';
    const p = await open({
      profiles: [profile({ display_name: evil, bundle_id: 'a"b\'<c>&d', prompt_template: '</textarea><b>bold</b> & more' })],
    });
    try {
      await expand(p, 'apps', 1);
      const view = await p.page.evaluate((selector) => {
        const card = document.querySelector(selector);
        return {
          name: card.querySelector('.profile-name-line').textContent,
          avatar: card.querySelector('.profile-avatar').textContent,
          bundle: card.querySelector('.bundle-id').textContent,
          datasetBundle: card.dataset.bundleId,
          prompt: card.querySelector('[data-field="prompt"]').value,
          injected: card.querySelectorAll('img, b').length,
          pwned: window.__pwned ?? null,
        };
      }, cardAt('apps', 1));
      assert.deepEqual(view, {
        name: evil,
        avatar: '<',
        bundle: 'a"b\'<c>&d',
        datasetBundle: 'a"b\'<c>&d',
        prompt: '</textarea><b>bold</b> & more',
        injected: 0,
        pwned: null,
      });
    } finally {
      await p.close();
    }
  });
});

describe('snippets', () => {
  test('cards show trigger, tag, glyph and preview; the body holds the fields', async () => {
    const p = await open({
      section: 'snippets',
      snippets: [
        snippet({ id: 1, trigger: 'sig', expansion: 'Best,\n\n  Asha   Rao', is_dynamic: false }),
        snippet({ id: 2, trigger: 'today', expansion: 'Today is {{date}}', is_dynamic: true }),
        snippet({ id: 3, trigger: 'blank', expansion: '  \n ' }),
        snippet({ id: 4, trigger: 'long', expansion: 'x'.repeat(80) }),
      ],
    });
    try {
      assert.deepEqual(
        (await cards(p, 'snippets')).map(({ name, meta, avatar }) => [name, meta, avatar]),
        [
          ['sig STATIC', 'Best, Asha Rao', '▤'],
          ['today DYNAMIC', 'Today is {{date}}', '❯'],
          ['blank STATIC', '(empty expansion)', '▤'],
          ['long STATIC', 'x'.repeat(60), '▤'],
        ],
      );
      await expand(p, 'snippets', 2);
      const body = await p.page.evaluate((selector) => {
        const card = document.querySelector(selector);
        return {
          data: { ...card.dataset },
          trigger: card.querySelector('[data-field="trigger"]').value,
          expansion: card.querySelector('[data-field="expansion"]').value,
          rows: card.querySelector('[data-field="expansion"]').rows,
          dynamic: card.querySelector('[data-field="dynamic"]').checked,
          description: card.querySelector('.profile-toggle-text > span').textContent,
          tokens: card.querySelectorAll('.profile-toggle-text code').length,
          master: card.querySelectorAll('.profile-master-switch').length,
        };
      }, cardAt('snippets', 2));
      assert.deepEqual(body, {
        data: { snippetId: '2', displayName: 'today', bundleId: 'today is {{date}}' },
        trigger: 'today',
        expansion: 'Today is {{date}}',
        rows: 4,
        dynamic: true,
        description: 'Resolve {{date}} · {{time}} · {{day}} · {{clipboard}} · {{selection}} at paste time.',
        tokens: 5,
        master: 0,
      });
    } finally {
      await p.close();
    }
  });

  test('the filter matches trigger or expansion', async () => {
    const rows = [
      snippet({ id: 1, trigger: 'sig', expansion: 'Best, Asha' }),
      snippet({ id: 2, trigger: 'addr', expansion: '12 MG Road, Bengaluru' }),
      snippet({ id: 3, trigger: 'today', expansion: '{{date}}' }),
      snippet({ id: 4, trigger: 'meet', expansion: 'https://meet.example/Asha' }),
      snippet({ id: 5, trigger: 'thanks', expansion: 'Thank you!' }),
    ];
    const p = await open({ section: 'snippets', snippets: rows });
    try {
      assert.equal((await searchField(p, 'snippets-search')).hidden, false);
      const cases = [
        ['ASHA', ['sig STATIC', 'meet STATIC']],
        ['bengaluru', ['addr STATIC']],
        ['TH', ['thanks STATIC']],
        ['road', ['addr STATIC']],
        ['{{', ['today STATIC']],
        ['', rows.map((r) => `${r.trigger} STATIC`)],
      ];
      for (const [query, expected] of cases) {
        await p.page.fill('#snippets-search', query);
        const shown = (await shownNames(p, 'snippets')).slice().sort();
        assert.deepEqual(shown, expected.slice().sort(), JSON.stringify(query));
      }
    } finally {
      await p.close();
    }
  });

  test('edits save 350 ms after the last one and refresh the header; the switch saves at once', async () => {
    const p = await open({ section: 'snippets', snippets: [snippet()], clock: true });
    try {
      await expand(p, 'snippets', 1);
      const card = cardAt('snippets', 1);
      await p.page.fill(`${card} [data-field="trigger"]`, '  New <Sig> ');
      await p.page.clock.runFor(200);
      await p.page.fill(`${card} [data-field="expansion"]`, '  Cheers,\n\n{{date}}  ');
      await p.page.clock.runFor(349);
      await p.settle();
      assert.equal(p.commands('save_snippet').length, 0);
      await p.page.clock.runFor(1);
      await p.settle();
      assert.deepEqual(p.commands('save_snippet'), [
        { snippet: { id: 7, trigger: 'New <Sig>', expansion: '  Cheers,\n\n{{date}}  ', is_dynamic: false, created_at: 1_700_000_000 } },
      ]);
      assert.deepEqual(await status(p, 'snippets', 1), { text: 'Saved', state: 'saved' });

      await flip(p, 'snippets', 1, 'dynamic');
      await p.settle();
      assert.equal(p.commands('save_snippet').length, 2);
      assert.equal(p.commands('save_snippet').at(-1).snippet.is_dynamic, true);

      const header = await p.page.evaluate((selector) => {
        const el = document.querySelector(selector);
        return {
          name: el.querySelector('.profile-name-line').textContent,
          tag: el.querySelector('.profile-name-line .snippet-tag').textContent,
          glyph: el.querySelector('.profile-avatar').textContent,
          preview: el.querySelector('.profile-meta-line').textContent,
          data: { ...el.dataset },
        };
      }, card);
      assert.deepEqual(header, {
        name: 'New <Sig> DYNAMIC',
        tag: 'DYNAMIC',
        glyph: '❯',
        preview: 'Cheers, {{date}}',
        data: { snippetId: '7', displayName: 'new <sig>', bundleId: '  cheers,\n\n{{date}}  ' },
      });
    } finally {
      await p.close();
    }
  });

  test('"Saved" is cleared by the first save\'s timer, even after a later save', async () => {
    const p = await open({ section: 'snippets', snippets: [snippet()], clock: true });
    try {
      await expand(p, 'snippets', 1);
      await flip(p, 'snippets', 1, 'dynamic');
      await p.settle();
      await p.page.clock.runFor(1000);
      await flip(p, 'snippets', 1, 'dynamic');
      await p.settle();
      assert.deepEqual(await status(p, 'snippets', 1), { text: 'Saved', state: 'saved' });
      await p.page.clock.runFor(600);
      assert.deepEqual(await status(p, 'snippets', 1), { text: '', state: '' });
    } finally {
      await p.close();
    }
  });

  test('an emptied field sends nothing; a refused save shows the error and keeps the header', async () => {
    const p = await open({ section: 'snippets', snippets: [snippet()], clock: true });
    try {
      await expand(p, 'snippets', 1);
      const card = cardAt('snippets', 1);
      for (const [field, value] of [['trigger', '   '], ['expansion', '']]) {
        await p.page.fill(`${card} [data-field="${field}"]`, value);
        await p.page.clock.runFor(350);
        await p.settle();
        assert.deepEqual(await status(p, 'snippets', 1), { text: 'Trigger and expansion required', state: 'error' }, field);
        await p.page.fill(`${card} [data-field="${field}"]`, field === 'trigger' ? 'sig' : 'Best,\nAsha');
        await p.page.clock.runFor(350);
        await p.settle();
      }
      // The two refills were saved; the emptied fields were not.
      assert.deepEqual(p.commands('save_snippet').map((a) => [a.snippet.trigger, a.snippet.expansion]), [
        ['sig', 'Best,\nAsha'],
        ['sig', 'Best,\nAsha'],
      ]);

      // White space alone is an expansion: it is sent.
      p.reply('save_snippet', fail('Trigger "sig" is already used by another snippet'));
      await p.page.fill(`${card} [data-field="expansion"]`, '   ');
      await p.page.clock.runFor(350);
      await p.settle();
      assert.equal(p.commands('save_snippet').at(-1).snippet.expansion, '   ');
      assert.deepEqual(await status(p, 'snippets', 1), { text: 'Failed: Trigger "sig" is already used by another snippet', state: 'error' });
      assert.equal((await cards(p, 'snippets'))[0].meta, 'Best, Asha');
      assert.ok(p.logged().some((line) => line.startsWith('save_snippet failed:')));
    } finally {
      await p.close();
    }
  });

  test('"Delete" asks first: No sends nothing, Yes deletes and reloads, a failure shows a message', async () => {
    const p = await open({ section: 'snippets', snippets: [snippet({ trigger: 'my "sig"' })] });
    try {
      await expand(p, 'snippets', 1);
      const del = `${cardAt('snippets', 1)} [data-field="delete"]`;
      await p.page.click(del);
      await p.settle();
      assert.deepEqual(questions(p), ['Delete snippet "my "sig""?']);
      assert.equal(p.commands('delete_snippet').length, 0);

      p.op('dialog:message', answering('Yes')['dialog:message']);
      p.reply('delete_snippet', fail('database is locked'));
      await p.page.click(del);
      await p.settle();
      assert.deepEqual(messages(p), ['Failed to delete: database is locked']);

      // Deleting the last snippet brings the call-to-action back.
      p.reply('delete_snippet', null);
      p.reply('list_snippets', []);
      await p.page.click(del);
      await p.settle();
      assert.deepEqual(p.commands('delete_snippet').at(-1), { id: 7 });
      assert.equal((await listNotice(p, 'snippets')).cta.title, 'Snippets save typing');
      assert.deepEqual(await searchField(p, 'snippets-search'), { hidden: true, value: '' });
    } finally {
      await p.close();
    }
  });

  test('the add form: required fields, the payload with the dynamic switch, Cancel and a refused add', async () => {
    const p = await open({ section: 'snippets' });
    try {
      const form = () =>
        p.page.evaluate(() => ({
          hidden: document.getElementById('snippet-add-form').classList.contains('hidden'),
          trigger: document.getElementById('snippet-add-trigger').value,
          expansion: document.getElementById('snippet-add-expansion').value,
          dynamic: document.getElementById('snippet-add-dynamic').checked,
        }));
      await p.page.click('#snippet-add-btn');
      assert.equal(await p.page.evaluate(() => document.activeElement.id), 'snippet-add-trigger');

      for (const [trigger, expansion] of [[' ', 'x'], ['sig', '']]) {
        await p.page.fill('#snippet-add-trigger', trigger);
        await p.page.fill('#snippet-add-expansion', expansion);
        await p.page.click('#snippet-add-confirm');
        await p.settle();
      }
      assert.deepEqual(messages(p), Array(2).fill('Both trigger and expansion are required.'));
      assert.equal(p.commands('save_snippet').length, 0);

      await p.page.check('#snippet-add-dynamic');
      await p.page.click('#snippet-add-cancel');
      assert.deepEqual(await form(), { hidden: true, trigger: '', expansion: '', dynamic: false });

      await p.page.click('#snippet-add-btn');
      await p.page.fill('#snippet-add-trigger', '  today ');
      await p.page.fill('#snippet-add-expansion', ' It is {{date}}\n');
      await p.page.check('#snippet-add-dynamic');
      p.reply('save_snippet', fail('Trigger "today" is already used by another snippet'));
      await p.page.click('#snippet-add-confirm');
      await p.settle();
      assert.equal(messages(p).at(-1), 'Failed to add: Trigger "today" is already used by another snippet');
      assert.deepEqual(await form(), { hidden: false, trigger: '  today ', expansion: ' It is {{date}}\n', dynamic: true });

      p.reply('save_snippet', 12);
      p.reply('list_snippets', [snippet({ id: 12, trigger: 'today', expansion: ' It is {{date}}\n', is_dynamic: true })]);
      await p.page.click('#snippet-add-confirm');
      await p.settle();
      assert.deepEqual(p.commands('save_snippet').at(-1), {
        snippet: { id: 0, trigger: 'today', expansion: ' It is {{date}}\n', is_dynamic: true, created_at: 0 },
      });
      assert.deepEqual(await form(), { hidden: true, trigger: '', expansion: '', dynamic: false });
      assert.deepEqual((await cards(p, 'snippets')).map((c) => c.name), ['today DYNAMIC']);
    } finally {
      await p.close();
    }
  });

  test('an empty list shows the call-to-action; a failing one says so; expansions show as text', async () => {
    const p = await open({ section: 'snippets' });
    try {
      assert.deepEqual(await listNotice(p, 'snippets'), {
        cards: 0,
        cta: {
          glyph: '❯',
          title: 'Snippets save typing',
          paragraph: 'Say a trigger phrase while dictating; quorvel expands it inline. Static for fixed text, dynamic for tokens like {{date}}.',
          example: 'Click + Add snippet above to create your first.',
          emphasis: '+ Add snippet',
        },
        empty: null,
      });

      p.reply('list_snippets', fail('disk I/O error'));
      await p.page.click('.nav-item[data-section="snippets"]');
      await p.settle();
      assert.deepEqual(await listNotice(p, 'snippets'), { cards: 0, cta: null, empty: 'Failed to load snippets (disk I/O error).' });
      assert.ok(p.logged().some((line) => line.startsWith('list_snippets failed:')));

      const expansion = '<script>window.__pwned=1</script><i>hi</i> &amp;';
      p.reply('list_snippets', [snippet({ trigger: '<b>sig</b>', expansion })]);
      await p.page.click('.nav-item[data-section="snippets"]');
      await p.settle();
      await expand(p, 'snippets', 1);
      const view = await p.page.evaluate((selector) => {
        const card = document.querySelector(selector);
        return {
          name: card.querySelector('.profile-name-line').firstChild.textContent,
          preview: card.querySelector('.profile-meta-line').textContent,
          trigger: card.querySelector('[data-field="trigger"]').value,
          expansion: card.querySelector('[data-field="expansion"]').value,
          injected: card.querySelectorAll('script, i, b').length,
          pwned: window.__pwned ?? null,
        };
      }, cardAt('snippets', 1));
      assert.deepEqual(view, {
        name: '<b>sig</b> ',
        preview: expansion,
        trigger: '<b>sig</b>',
        expansion,
        injected: 0,
        pwned: null,
      });
    } finally {
      await p.close();
    }
  });
});
