// The Learning and Account views: the learned lists and the store line, the
// forget and wipe questions, the store events, and the account card.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';

import { openPage, fail } from '../harness.mjs';
import { startupReplies, signedIn, signedOut } from './fixtures.mjs';

const CORRECTIONS = [
  { id: 11, wrong: 'slack', right: 'Slack', count: 5, app_bundle_id: null, source: 'fixup' },
  { id: 12, wrong: '', right: 'please', count: 2, app_bundle_id: 'org.gnome.TextEditor', source: 'auto' },
  { id: 13, wrong: 'um', right: '', count: 1, app_bundle_id: null, source: 'fixup' },
];
const VOCABULARY = [
  { id: 21, term: 'Kubernetes', weight: 1, app_bundle_id: null },
  { id: 22, term: '<img src=x onerror=alert(1)>', weight: 0.5, app_bundle_id: 'code' },
];
const HEALTH = { transcriptions: 40, corrections: 3, vocabulary: 2, app_profiles: 0, snippets: 0 };

async function open(overrides = {}, options = {}) {
  const p = await openPage('/index.html', { replies: { ...startupReplies(), ...overrides }, ...options });
  const logged = [];
  p.page.on('console', (message) => {
    if (message.type() === 'error') logged.push(message.text());
  });
  p.logged = () => [...logged];
  await p.settle();
  return p;
}

const learned = () => ({ list_top_corrections: CORRECTIONS, list_top_vocabulary: VOCABULARY, db_health: HEALTH });

// What the Learning view shows.
function memory(page) {
  return page.evaluate(() => {
    const rows = (id) =>
      [...document.getElementById(id).querySelectorAll('.learning-row')].map((row) =>
        [...row.children].map((cell) => (cell.tagName === 'BUTTON' ? `[${cell.textContent}:${cell.dataset.id}]` : cell.textContent)),
      );
    return {
      empty: document.getElementById('memory-card').classList.contains('is-empty'),
      corrections: document.getElementById('corrections-count').textContent,
      vocab: document.getElementById('vocab-count').textContent,
      correctionRows: rows('top-corrections-table'),
      vocabRows: rows('top-vocab-table'),
      health: document.getElementById('db-health-line').textContent,
    };
  });
}

async function showLearning(p) {
  await p.page.click('.nav-item[data-section="learning"]');
  await p.settle();
}

const questions = (p) => p.ops('dialog:message').map((a) => a.message);

describe('learning view', () => {
  test('lists what was learned, most counted first, with the store line', async () => {
    const p = await open(learned());
    try {
      await showLearning(p);
      assert.deepEqual(await memory(p.page), {
        empty: false,
        corrections: '3',
        vocab: '2',
        correctionRows: [
          ['slack', 'Slack', '×5 · any', '[Forget:11]'],
          ['(insertion)', 'pleaseauto', '×2 · org.gnome.TextEditor', '[Forget:12]'],
          ['um', '(deletion)', '×1 · any', '[Forget:13]'],
        ],
        vocabRows: [
          ['Kubernetes', 'global', 'w 1.00', '[Forget:21]'],
          ['<img src=x onerror=alert(1)>', 'code', 'w 0.50', '[Forget:22]'],
        ],
        health: 'Stored: 40 transcriptions, 3 corrections, 2 vocab terms.',
      });
      assert.deepEqual(p.commands('list_top_corrections').at(-1), { limit: 20 });
      assert.deepEqual(p.commands('list_top_vocabulary').at(-1), { limit: 30 });
      assert.equal(await p.page.locator('#top-vocab-table img').count(), 0, 'a term is text, not markup');
      const chip = p.page.locator('#top-corrections-table .row-source-chip');
      assert.equal(await chip.count(), 1);
      assert.equal(await chip.getAttribute('title'), 'Auto-learned from edits in the focused app');
      // The empty call-to-action is not shown next to the lists.
      assert.equal(await p.page.locator('.memory-empty-cta').isVisible(), false);
      assert.equal(await p.page.locator('#top-corrections-table').isVisible(), true);
      assert.deepEqual(p.errors(), []);
    } finally {
      await p.close();
    }
  });

  test('nothing learned: only the call-to-action, both badges at 0', async () => {
    const p = await open();
    try {
      await showLearning(p);
      const shown = await memory(p.page);
      assert.deepEqual([shown.empty, shown.corrections, shown.vocab], [true, '0', '0']);
      assert.equal(await p.page.locator('.memory-empty-cta').isVisible(), true);
      assert.match(await p.page.locator('.memory-empty-cta').innerText(), /Teach quorvel/);
      assert.equal(await p.page.locator('.memory-section').first().isVisible(), false);
      assert.equal(await p.page.locator('.memory-divider').isVisible(), false);
    } finally {
      await p.close();
    }
  });

  test('failing lists keep their rows and count 0; a failing store line says so', async () => {
    const p = await open(learned());
    try {
      await showLearning(p);
      p.reply('list_top_corrections', fail('store is locked'));
      p.reply('list_top_vocabulary', fail('store is locked'));
      p.reply('db_health', fail('disk I/O error'));
      await showLearning(p);
      const shown = await memory(p.page);
      assert.deepEqual([shown.empty, shown.corrections, shown.vocab], [true, '0', '0']);
      assert.equal(shown.correctionRows.length, 3);
      assert.equal(shown.health, 'DB unavailable (disk I/O error).');
      assert.ok(p.logged().some((line) => line.startsWith('list_top_corrections failed:') && line.includes('store is locked')));
      assert.ok(p.logged().some((line) => line.startsWith('list_top_vocabulary failed:')));
    } finally {
      await p.close();
    }
  });

  test('forget asks first; No sends nothing, Yes forgets and refreshes', async () => {
    const cases = [
      ['correction', '#top-corrections-table', 1, 'Forget "" → "please"? It won\'t re-learn this session.', 'forget_correction', 12],
      ['term', '#top-vocab-table', 0, 'Forget vocab term "Kubernetes"?', 'forget_vocabulary', 21],
    ];
    for (const [what, table, index, question, command, id] of cases) {
      const p = await open({ ...learned(), [command]: null });
      try {
        await showLearning(p);
        const button = p.page.locator(`${table} .learning-row button`).nth(index);

        p.op('dialog:message', 'No');
        await button.click();
        await p.settle();
        assert.deepEqual(questions(p), [question], what);
        assert.equal(p.commands(command).length, 0, `${what}: answered No`);

        p.op('dialog:message', 'Yes');
        const listsBefore = p.commands('list_top_corrections').length;
        const healthBefore = p.commands('db_health').length;
        await button.click();
        await p.settle();
        assert.deepEqual(p.commands(command), [{ id }], what);
        assert.equal(p.commands('list_top_corrections').length, listsBefore + 1, `${what}: memory refreshed`);
        assert.equal(p.commands('db_health').length, healthBefore + 1, `${what}: store line refreshed`);
      } finally {
        await p.close();
      }
    }
  });

  test('a failing forget is only logged', async () => {
    const p = await open({ ...learned(), forget_correction: fail('no such correction') }, { ops: { 'dialog:message': 'Yes' } });
    try {
      await showLearning(p);
      const before = await memory(p.page);
      const lists = p.commands('list_top_corrections').length;
      await p.page.locator('#top-corrections-table button').first().click();
      await p.settle();
      assert.deepEqual(await memory(p.page), before);
      assert.equal(p.commands('list_top_corrections').length, lists);
      assert.ok(p.logged().some((line) => line === 'forget_correction failed: no such correction'), p.logged().join('\n'));
    } finally {
      await p.close();
    }
  });

  test('Clear data: No sends nothing; Yes wipes, and the store line shows zeros while the lists wait for their refresh', async () => {
    let wiped = false;
    const p = await open({
      ...learned(),
      wipe_learning_data: () => {
        wiped = true;
        return null;
      },
      db_health: () => (wiped ? { transcriptions: 0, corrections: 0, vocabulary: 0, app_profiles: 0, snippets: 0 } : HEALTH),
    });
    try {
      await showLearning(p);
      p.op('dialog:message', 'No');
      await p.page.click('#clear-learning-btn');
      await p.settle();
      assert.deepEqual(questions(p), [
        'This will delete every saved transcription and audio clip, every correction and learned vocabulary term, every app profile and every snippet (the built-in ones too) on this machine. Continue?',
      ]);
      assert.equal(p.commands('wipe_learning_data').length, 0);

      p.op('dialog:message', 'Yes');
      await p.page.click('#clear-learning-btn');
      await p.settle();
      assert.equal(p.commands('wipe_learning_data').length, 1);
      const shown = await memory(p.page);
      assert.equal(shown.health, 'Stored: 0 transcriptions, 0 corrections, 0 vocab terms.');
      assert.equal(shown.correctionRows.length, 3, 'the table keeps its rows until the next refresh');
      assert.equal(await p.page.locator('#clear-learning-btn').isDisabled(), false);
    } finally {
      await p.close();
    }
  });

  test('Clear data is disabled while the wipe runs; a failed wipe shows its error', async () => {
    let release;
    const p = await open(learned(), { ops: { 'dialog:message': 'Yes' } });
    try {
      await showLearning(p);
      p.reply('wipe_learning_data', () => new Promise((resolve) => (release = resolve)).then(() => fail('database is locked')));
      await p.page.click('#clear-learning-btn');
      await p.page.waitForFunction(() => document.getElementById('clear-learning-btn').disabled);
      release();
      await p.settle();
      assert.equal(await p.page.locator('#clear-learning-btn').isDisabled(), false);
      assert.equal((await memory(p.page)).health, 'Failed to wipe (database is locked).');
      assert.ok(p.logged().some((line) => line === 'Failed to wipe learning data: database is locked'));
    } finally {
      await p.close();
    }
  });

  test('"learning://changed" refreshes the store line, dashboard, memory and profiles, not the snippets', async () => {
    const p = await open(learned());
    try {
      const count = () =>
        Object.fromEntries(
          ['db_health', 'usage_window', 'list_top_corrections', 'list_app_profiles', 'list_snippets'].map((c) => [c, p.commands(c).length]),
        );
      const before = count();
      assert.equal(await p.emit('learning://changed', 1), true);
      await p.settle();
      const after = count();
      for (const name of ['db_health', 'usage_window', 'list_top_corrections', 'list_app_profiles']) {
        assert.equal(after[name], before[name] + 1, name);
      }
      assert.equal(after.list_snippets, before.list_snippets);
    } finally {
      await p.close();
    }
  });

  test('"auto-learn://applied" shows a toast, its noun by the count, the sample only when both words are there', async () => {
    const cases = [
      [{ count: 1, app: 'Text <Editor>', sample_wrong: 'teh', sample_right: 'the' }, 'Learned 1 correction from Text <Editor>', 'teh → the'],
      [{ count: 2, app: 'code', sample_wrong: 'a', sample_right: '' }, 'Learned 2 corrections from code', null],
      [{ count: 0, app: 'code', sample_wrong: '', sample_right: '' }, 'Learned 0 corrections from code', null],
    ];
    const p = await open();
    try {
      for (const [payload, title, sample] of cases) {
        await p.emit('auto-learn://applied', payload);
        const toast = await p.page.evaluate(() => {
          const last = [...document.querySelectorAll('#toast-stack .toast')].at(-1);
          return {
            title: last.querySelector('strong')?.textContent,
            sample: last.querySelector('.sample')?.textContent ?? null,
            markup: last.querySelectorAll('*').length,
          };
        });
        assert.deepEqual([toast.title, toast.sample], [title, sample], JSON.stringify(payload));
        assert.equal(toast.markup, sample === null ? 1 : 2, 'no markup from the payload');
      }
    } finally {
      await p.close();
    }
  });
});

describe('account view', () => {
  const account = (page) =>
    page.evaluate(() => {
      const avatar = document.getElementById('account-avatar');
      return {
        name: document.getElementById('account-name').textContent,
        email: document.getElementById('account-email').textContent,
        initial: avatar.textContent,
        image: avatar.style.backgroundImage,
      };
    });

  test('shows the signed-in account; a picture only from an https address', async () => {
    const cases = [
      [signedIn(), { name: 'Asha Rao', email: 'asha@example.com', initial: 'A', image: '' }],
      [
        { ...signedIn(), picture: "https://img.example/it's.png" },
        { name: 'Asha Rao', email: 'asha@example.com', initial: '', image: 'url("https://img.example/it%27s.png")' },
      ],
      [{ ...signedIn(), picture: 'http://img.example/a.png' }, { name: 'Asha Rao', email: 'asha@example.com', initial: 'A', image: '' }],
      [
        { ...signedIn(), given_name: null, family_name: null, name: null, email: '<b>x</b>@example.com' },
        { name: '<b>x</b>@example.com', email: '<b>x</b>@example.com', initial: '<', image: '' },
      ],
    ];
    for (const [status, shown] of cases) {
      const p = await open({ signin_status: status });
      try {
        assert.deepEqual(await account(p.page), shown, JSON.stringify(status));
      } finally {
        await p.close();
      }
    }
  });

  test('Sign out signs out and shows the gate; the card empties', async () => {
    let out = false;
    const p = await open({
      signin_status: () => (out ? signedOut() : signedIn()),
      sign_out: () => {
        out = true;
        return null;
      },
    });
    try {
      await p.page.click('.nav-item[data-section="account"]');
      await p.page.click('#account-signout-btn');
      await p.settle();
      assert.equal(p.commands('sign_out').length, 1);
      assert.equal(await p.page.evaluate(() => document.body.classList.contains('is-signed-out')), true);
      assert.deepEqual(await account(p.page), { name: '—', email: '—', initial: '', image: '' });
    } finally {
      await p.close();
    }
  });

  test('a failing sign-out is only logged', async () => {
    const p = await open({ sign_out: fail('keyring locked') });
    try {
      await p.page.click('.nav-item[data-section="account"]');
      await p.page.click('#account-signout-btn');
      await p.settle();
      assert.equal(await p.page.evaluate(() => document.body.classList.contains('is-signed-out')), false);
      assert.equal((await account(p.page)).name, 'Asha Rao');
      assert.ok(p.logged().includes('sign out failed: keyring locked'), p.logged().join('\n'));
    } finally {
      await p.close();
    }
  });
});
