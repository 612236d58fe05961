import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  accountView,
  avatarImage,
  correctionRowMarkup,
  dbHealthLine,
  forgetCorrectionQuestion,
  forgetVocabularyQuestion,
  vocabularyRowMarkup,
} from '../../../ui/assets/main/learning-text.js';

const correction = (fields) => ({ id: 7, wrong: 'slack', right: 'Slack', count: 3, app_bundle_id: null, source: 'fixup', ...fields });

test('learned correction rows', () => {
  const cases = [
    [{}, 'slack', 'Slack', '×3 · any', false],
    [{ wrong: '' }, '(insertion)', 'Slack', '×3 · any', false],
    [{ right: '' }, 'slack', '(deletion)', '×3 · any', false],
    [{ app_bundle_id: 'org.gnome.TextEditor', count: 1 }, 'slack', 'Slack', '×1 · org.gnome.TextEditor', false],
    [{ source: 'auto' }, 'slack', 'Slack', '×3 · any', true],
    [{ wrong: '<b>x</b>', right: 'a & "b"', app_bundle_id: "<i>'" }, '&lt;b&gt;x&lt;/b&gt;', 'a &amp; &quot;b&quot;', '×3 · &lt;i&gt;&#39;', false],
  ];
  for (const [fields, wrong, right, meta, auto] of cases) {
    const markup = correctionRowMarkup(correction(fields));
    const chip = '<span class="row-source-chip" title="Auto-learned from edits in the focused app">auto</span>';
    assert.equal(
      markup,
      `<span class="wrong">${wrong}</span><span class="right">${right}${auto ? chip : ''}</span>` +
        `<span class="meta">${meta}</span><button type="button" class="btn-secondary" data-id="7">Forget</button>`,
      JSON.stringify(fields),
    );
  }
});

test('vocabulary rows', () => {
  const cases = [
    [{ term: 'Kubernetes', weight: 1, app_bundle_id: null }, 'Kubernetes', 'global', 'w 1.00'],
    [{ term: 'quorvel', weight: 2.345, app_bundle_id: 'code' }, 'quorvel', 'code', 'w 2.35'],
    [{ term: '<script>', weight: 0.5, app_bundle_id: null }, '&lt;script&gt;', 'global', 'w 0.50'],
  ];
  for (const [fields, term, app, weight] of cases) {
    assert.equal(
      vocabularyRowMarkup({ id: 4, ...fields }),
      `<span class="term">${term}</span><span class="meta">${app}</span><span class="meta">${weight}</span>` +
        '<button type="button" class="btn-secondary" data-id="4">Forget</button>',
    );
  }
});

test('forget questions keep the texts as they are, empty ones empty', () => {
  assert.equal(forgetCorrectionQuestion(correction({})), 'Forget "slack" → "Slack"? It won\'t re-learn this session.');
  assert.equal(forgetCorrectionQuestion(correction({ wrong: '', right: 'a<b' })), 'Forget "" → "a<b"? It won\'t re-learn this session.');
  assert.equal(forgetVocabularyQuestion({ term: 'Kubernetes' }), 'Forget vocab term "Kubernetes"?');
});

test('store health line', () => {
  assert.equal(
    dbHealthLine({ transcriptions: 12, corrections: 3, vocabulary: 0, app_profiles: 2, snippets: 1 }),
    'Stored: 12 transcriptions, 3 corrections, 0 vocab terms.',
  );
});

test('account card: name, e-mail and avatar fall-backs', () => {
  const signedIn = (fields) => ({ signed_in: true, email: null, given_name: null, family_name: null, name: null, picture: null, ...fields });
  const cases = [
    [null, { name: '—', email: '—', image: null, initial: '' }],
    [{ signed_in: false, email: 'a@b.c' }, { name: '—', email: '—', image: null, initial: '' }],
    [signedIn({ given_name: 'Asha', family_name: 'Rao', email: 'asha@example.com' }), { name: 'Asha Rao', email: 'asha@example.com', image: null, initial: 'A' }],
    [signedIn({ given_name: '', family_name: 'Rao', name: 'Full Name' }), { name: 'Rao', email: '', image: null, initial: '?' }],
    [signedIn({ name: 'Asha R.', email: 'zed@example.com' }), { name: 'Asha R.', email: 'zed@example.com', image: null, initial: 'Z' }],
    [signedIn({ email: 'zed@example.com' }), { name: 'zed@example.com', email: 'zed@example.com', image: null, initial: 'Z' }],
    [signedIn({}), { name: 'Account', email: '', image: null, initial: '?' }],
    [signedIn({ given_name: 'élodie' }), { name: 'élodie', email: '', image: null, initial: 'É' }],
    [signedIn({ given_name: '𝒜lan' }), { name: '𝒜lan', email: '', image: null, initial: '𝒜' }],
    [
      signedIn({ given_name: 'Asha', picture: 'https://img.example/a.png' }),
      { name: 'Asha', email: '', image: "url('https://img.example/a.png')", initial: '' },
    ],
  ];
  for (const [status, view] of cases) assert.deepEqual(accountView(status), view, JSON.stringify(status));
});

test('avatar pictures: https only, quotes written as %27', () => {
  const cases = [
    ["https://img.example/it's.png", "url('https://img.example/it%27s.png')"],
    ["https://img.example/a.png?x=')", "url('https://img.example/a.png?x=%27)')"],
    // The address as given, not as the URL parser would write it again.
    ['https://img.example/a b.png', "url('https://img.example/a b.png')"],
    ['https://IMG.example/x/../a.png?s=%7e&t=é', "url('https://IMG.example/x/../a.png?s=%7e&t=é')"],
    ['HTTPS://img.example/a.png', "url('HTTPS://img.example/a.png')"],
    ['http://img.example/a.png', null],
    ['javascript:alert(1)', null],
    ['data:image/png;base64,AAAA', null],
    ['not a url', null],
    ['', null],
    [null, null],
  ];
  for (const [picture, image] of cases) assert.equal(avatarImage(picture), image, String(picture));
});
