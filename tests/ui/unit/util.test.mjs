import test from 'node:test';
import assert from 'node:assert/strict';
import {
  escapeHtml,
  errorText,
  recordingStatus,
  toastEventMarkup,
  toastEventDuration,
  autoLearnToastMarkup,
} from '../../../ui/assets/main/util.js';

test('escapeHtml', async (t) => {
  const cases = [
    ['plain', 'hello world', 'hello world'],
    ['every special character', `<a href="x">Tom & Jerry's</a>`, '&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;'],
    ['ampersand first, so entities are escaped once', '&lt;', '&amp;lt;'],
    ['every occurrence', '<<>>""\'\'&&', '&lt;&lt;&gt;&gt;&quot;&quot;&#39;&#39;&amp;&amp;'],
    ['empty', '', ''],
    ['non-ASCII kept', 'नमस्ते → café', 'नमस्ते → café'],
    ['numbers as text', 42, '42'],
    ['null as empty', null, ''],
    ['undefined as empty', undefined, ''],
  ];
  for (const [name, input, expected] of cases) {
    await t.test(name, () => assert.equal(escapeHtml(input), expected));
  }
});

test('errorText keeps the core error text unchanged', () => {
  assert.equal(errorText('Microphone \'x\' not found'), 'Microphone \'x\' not found');
  assert.equal(errorText(new Error('boom')), 'boom');
  assert.equal(errorText(404), '404');
});

test('recordingStatus', () => {
  const cases = [
    ['Recording', 'recording', 'Recording...'],
    ['Transcribing', 'transcribing', 'Transcribing...'],
    ['Ready', 'ready', 'Ready'],
    ['recording', 'ready', 'Ready'],
    ['', 'ready', 'Ready'],
    [null, 'ready', 'Ready'],
    [{ state: 'Recording' }, 'ready', 'Ready'],
  ];
  for (const [payload, className, text] of cases) {
    assert.deepEqual(recordingStatus(payload), { className, text }, `payload ${JSON.stringify(payload)}`);
  }
});

test('toastEventMarkup', () => {
  for (const blank of ['', '   ', '\n\t ', null, undefined, 12, { text: 'x' }]) {
    assert.equal(toastEventMarkup(blank), null, `payload ${JSON.stringify(blank)}`);
  }
  assert.equal(toastEventMarkup('Saved'), '<div class="toast-text" title="Saved">Saved</div>');
  // Outside text is escaped in the content and in the title attribute alike.
  assert.equal(
    toastEventMarkup('<b>x</b> & "y"'),
    '<div class="toast-text" title="&lt;b&gt;x&lt;/b&gt; &amp; &quot;y&quot;">&lt;b&gt;x&lt;/b&gt; &amp; &quot;y&quot;</div>',
  );
});

test('toastEventDuration', async (t) => {
  const LEFT_ON_CLIPBOARD = 'A key was still held down, so the text was not pasted. It is on the clipboard: paste it with Ctrl+V.';
  const cases = [
    ['a short message keeps the shortest time', 'Saved', 2500],
    ['31 characters still the shortest', 'x'.repeat(31), 2500],
    ['32 characters a little longer', 'x'.repeat(32), 2560],
    ['the clipboard message stays 8 s', LEFT_ON_CLIPBOARD, 8000],
    ['a start failure with a reason', "Dictation did not start: Microphone 'no-such-microphone' not found", 5280],
    ['characters, not bytes, are counted', 'é'.repeat(50), 4000],
    ['white space at the ends is not read', `  ${'x'.repeat(50)} \n`, 4000],
    ['an error page keeps the longest time', `Cloud error 500: ${'<p>Internal Server Error</p>\n'.repeat(400)}`, 12000],
  ];
  for (const [name, payload, ms] of cases) {
    await t.test(name, () => assert.equal(toastEventDuration(payload), ms));
  }
});

test('autoLearnToastMarkup', async (t) => {
  const cases = [
    [
      'one correction with a sample',
      { count: 1, app: 'Slack', sample_wrong: 'slak', sample_right: 'Slack' },
      '<strong>Learned 1 correction from Slack</strong><div class="sample">slak → Slack</div>',
    ],
    [
      'plural for zero',
      { count: 0, app: 'Mail', sample_wrong: '', sample_right: '' },
      '<strong>Learned 0 corrections from Mail</strong>',
    ],
    [
      'plural for two, no sample when one side is empty',
      { count: 2, app: 'Mail', sample_wrong: 'teh', sample_right: '' },
      '<strong>Learned 2 corrections from Mail</strong>',
    ],
    [
      'outside texts escaped',
      { count: 3, app: '<App & Co>', sample_wrong: '"a"', sample_right: "<b>'b'</b>" },
      '<strong>Learned 3 corrections from &lt;App &amp; Co&gt;</strong>' +
        '<div class="sample">&quot;a&quot; → &lt;b&gt;&#39;b&#39;&lt;/b&gt;</div>',
    ],
  ];
  for (const [name, payload, expected] of cases) {
    await t.test(name, () => assert.equal(autoLearnToastMarkup(payload), expected));
  }
});
