// The settings controls of the main page and the shortcut capture.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { openPage, fail } from '../harness.mjs';
import { settingsRecord, startupReplies } from './fixtures.mjs';

const DEFAULT_CAPTURE_TEXT = 'Click a shortcut button, then press the new key combo.';
const HOTKEYS_MUST_DIFFER = 'Hotkeys must be different. Update one of them before saving.';
const TOGGLE_PROMPT = 'Recording toggle hotkey. Press the new combo or Esc to cancel.';

const SAVE_FAILED = 'Save failed. Try again.';
const TAKEN_D = 'Ctrl+Alt+D is already taken by another application. Choose another combination.';

// A core that holds the record it last took. `refuse(settings)` gives the
// error text of a save it refuses (nothing: the save is taken), and
// `onRefusal(held, settings)` what the core holds after that refusal
// (by default what it held before).
function keepingCore(initial, { refuse = () => null, onRefusal = (held) => held } = {}) {
  let held = structuredClone(initial);
  return {
    held: () => structuredClone(held),
    replies: {
      get_settings: () => structuredClone(held),
      save_settings: (args) => {
        const reason = refuse(args.settings);
        if (reason) {
          held = structuredClone(onRefusal(held, args.settings));
          return fail(reason);
        }
        held = structuredClone(args.settings);
        return null;
      },
    },
  };
}

// Opens the main page signed in, with `record` over the stored settings and
// `replies` over the start-up replies; waits until it has loaded
// (a key set to undefined is left out). With `core`, the settings commands
// are answered by a keeping core made with those options (`p.core`).
async function open({ record = {}, replies = {}, core = null, ops = {} } = {}) {
  const stored = Object.fromEntries(Object.entries({ ...settingsRecord(), ...record }).filter(([, v]) => v !== undefined));
  const keeping = core ? keepingCore(stored, core) : null;
  const p = await openPage('/index.html', {
    replies: {
      ...startupReplies(),
      get_settings: stored,
      save_settings: null,
      set_hotkey_capture_active: null,
      ...(keeping ? keeping.replies : {}),
      ...replies,
    },
    ops,
  });
  p.core = keeping;
  const logged = [];
  p.page.on('console', (message) => logged.push(message.text()));
  p.logged = () => [...logged];
  await p.settle();
  return p;
}

async function showSection(p, section) {
  await p.page.click(`.nav-item[data-section="${section}"]`);
  await p.settle();
}

const saves = (p) => p.commands('save_settings').map((args) => args.settings);
// The status lines of the Recording, Settings and Learning sections.
const statusLines = (p) =>
  p.page.evaluate(() =>
    Object.fromEntries(
      ['hotkey-capture-status', 'settings-save-status', 'privacy-save-status'].map((id) => {
        const line = document.getElementById(id);
        return [id, line.classList.contains('hidden') ? null : line.textContent];
      }),
    ),
  );
const lastSave = (p) => saves(p).at(-1);
const captureFlags = (p) => p.commands('set_hotkey_capture_active').map((args) => args.active);

// The shortcut rows as the user sees them.
function shortcutView(p) {
  return p.page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const status = $('hotkey-capture-status');
    const names = ['toggle', 'ptt', 'fixup'];
    return {
      status: status.classList.contains('hidden') ? null : status.textContent,
      buttons: names.map((n) => $(`${n}-hotkey-set`).textContent),
      labels: names.map((n) => $(`${n}-hotkey-text`).textContent),
    };
  });
}

// Under each shortcut: the line that says it does not work (null: hidden),
// and whether its key is shown as not working.
function unavailableView(p) {
  return p.page.evaluate(() =>
    ['toggle', 'ptt', 'fixup'].map((n) => {
      const line = document.getElementById(`${n}-hotkey-unavailable`);
      const shown = !line.classList.contains('hidden');
      const crossed = document.getElementById(`${n}-hotkey-text`).classList.contains('is-unavailable');
      return shown || crossed ? { line: shown ? line.textContent : null, crossed } : null;
    }),
  );
}

const controls = (p) =>
  p.page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const select = (id) => ({
      value: $(id).value,
      options: [...$(id).options].map((o) => [o.value, o.textContent]),
    });
    const checks = ['login-startup', 'start-hidden-on-login', 'prewarm-microphone', 'form-aware-dictation', 'save-transcriptions', 'keep-audio-clips'];
    return {
      mic: select('mic-select'),
      model: select('model-select'),
      cloudLanguage: $('cloud-language').value,
      cloudMode: $('cloud-mode').value,
      checked: Object.fromEntries(checks.map((id) => [id, $(id).checked])),
      startHiddenDisabled: $('start-hidden-on-login').disabled,
      download: [$('download-btn').textContent, $('download-btn').disabled],
      modelDir: [$('model-dir').value, $('model-dir').classList.contains('is-default'), $('reset-model-dir').disabled],
    };
  });

async function startCapture(p, name = 'toggle') {
  await showSection(p, 'recording');
  await p.page.click(`#${name}-hotkey-set`);
  await p.settle();
}

async function until(condition) {
  for (let i = 0; i < 400 && !condition(); i++) await new Promise((r) => setTimeout(r, 5));
  assert.ok(condition(), 'timed out waiting for the page');
}

test('the form shows the stored settings', async (t) => {
  await t.test('defaults: microphones in the core order, shortcut labels, switches and model panel', async () => {
    const p = await open({
      replies: {
        list_microphones: [
          { name: 'USB Headset Mono', is_default: false },
          { name: 'default', is_default: true },
          { name: 'Webcam Mic', is_default: false },
        ],
      },
    });
    const c = await controls(p);
    assert.deepEqual(c.mic, {
      value: 'default',
      options: [['USB Headset Mono', 'USB Headset Mono'], ['default', 'default (default)'], ['Webcam Mic', 'Webcam Mic']],
    });
    assert.equal(c.model.value, 'cloud-indic-v1');
    assert.equal(c.model.options.length, 2);
    assert.deepEqual(c.checked, {
      'login-startup': false,
      'start-hidden-on-login': true,
      'prewarm-microphone': true,
      'form-aware-dictation': true,
      'save-transcriptions': true,
      'keep-audio-clips': false,
    });
    assert.equal(c.startHiddenDisabled, true);
    assert.equal(c.cloudLanguage, 'unknown');
    assert.equal(c.cloudMode, 'transcribe');
    assert.deepEqual(c.download, ['✓', true]);
    assert.deepEqual(c.modelDir, ['/home/asha/.local/share/com.quorvel.app/models', true, true]);
    assert.deepEqual(p.commands('check_model_downloaded'), [{ modelSize: 'cloud-indic-v1' }]);
    assert.deepEqual(await shortcutView(p), {
      status: null,
      buttons: ['Edit', 'Edit', 'Edit'],
      labels: ['Ctrl+Shift+Space', 'Caps Lock', 'Ctrl+Shift+;'],
    });
    assert.equal(p.commands('signin_status').length, 1);
    assert.deepEqual(p.errors(), []);
    await p.close();
  });

  await t.test('missing keys take their defaults', async () => {
    const record = settingsRecord();
    for (const key of ['loginStartup', 'startHiddenOnLogin', 'prewarmMicrophone', 'formAwareDictation', 'saveTranscriptions', 'keepAudioClips', 'cloudLanguage', 'cloudMode']) {
      delete record[key];
    }
    const p = await open({ replies: { get_settings: record } });
    const c = await controls(p);
    assert.deepEqual(c.checked, {
      'login-startup': false,
      'start-hidden-on-login': true,
      'prewarm-microphone': true,
      'form-aware-dictation': true,
      'save-transcriptions': false,
      'keep-audio-clips': false,
    });
    assert.equal(c.cloudLanguage, 'unknown');
    assert.equal(c.cloudMode, 'transcribe');
    await p.close();
  });

  await t.test('a stored microphone that is not listed becomes the first choice and is saved back', async (t) => {
    const listed = [
      { name: 'Built-in Audio Analog Stereo', is_default: true },
      { name: 'USB Headset Mono', is_default: false },
    ];
    for (const [stored, label] of [['default', 'System default'], ['Old Headset', 'Old Headset (not connected)']]) {
      await t.test(stored, async () => {
        const p = await open({ record: { microphone: stored }, replies: { list_microphones: listed } });
        const c = await controls(p);
        assert.deepEqual(c.mic, {
          value: stored,
          options: [[stored, label], ['Built-in Audio Analog Stereo', 'Built-in Audio Analog Stereo (default)'], ['USB Headset Mono', 'USB Headset Mono']],
        });
        await showSection(p, 'recording');
        await p.page.selectOption('#cloud-mode', 'codemix');
        await p.settle();
        assert.equal(lastSave(p).microphone, stored);
        await p.close();
      });
    }
  });

  await t.test('an unknown cloud language shows no choice and saves the empty text; an unknown model saves the fallback', async () => {
    const p = await open({ record: { cloudLanguage: 'xx-YY', whisperModel: 'large-v3' } });
    const c = await controls(p);
    assert.equal(c.cloudLanguage, '');
    assert.equal(c.model.value, 'moonshine-base-en');
    assert.deepEqual(p.commands('check_model_downloaded'), [{ modelSize: 'moonshine-base-en' }]);
    await showSection(p, 'recording');
    await p.page.selectOption('#mic-select', 'USB Headset Mono');
    await p.settle();
    assert.equal(lastSave(p).cloudLanguage, '');
    assert.equal(lastSave(p).whisperModel, 'moonshine-base-en');
    await p.close();
  });

  await t.test('model panel: a chosen folder, a failing folder lookup, a model not downloaded', async () => {
    let p = await open({ record: { modelDir: '  /data/models  ' }, replies: { check_model_downloaded: false } });
    let c = await controls(p);
    assert.deepEqual(c.modelDir, ['/data/models', false, false]);
    assert.deepEqual(c.download, ['Download', false]);
    assert.equal(p.commands('resolved_model_dir').length, 0);
    await p.close();

    p = await open({ record: { modelDir: '   ' }, replies: { resolved_model_dir: fail('no data directory') } });
    c = await controls(p);
    assert.deepEqual(c.modelDir, ['', false, true]);
    assert.equal(p.commands('signin_status').length, 1, 'a failing folder lookup does not stop the start-up');
    await p.close();
  });

  await t.test('equal stored shortcuts are reported at load', async () => {
    const p = await open({ record: { fixupHotkey: 'CmdOrCtrl+Shift+Space' } });
    assert.equal((await shortcutView(p)).status, HOTKEYS_MUST_DIFFER);
    await p.close();
  });
});

test('a failing read at load stops the start-up; nothing is saved and no capture starts', async (t) => {
  for (const command of ['get_settings', 'list_microphones', 'check_model_downloaded']) {
    await t.test(command, async () => {
      const p = await open({ replies: { [command]: fail(`${command} broke`) } });
      assert.equal(p.commands('signin_status').length, 0);
      await showSection(p, 'settings');
      await p.page.click('label[for="prewarm-microphone"]');
      await showSection(p, 'recording');
      await p.page.click('#toggle-hotkey-set');
      await p.settle();
      assert.equal(p.commands('save_settings').length, 0);
      assert.equal(p.commands('set_hotkey_capture_active').length, 0);
      await p.close();
    });
  }
});

test('saves send the whole record with captions off and no silence stop', async (t) => {
  const stored = {
    initialPrompt: 'Acme, Zed, Kubernetes',
    language: 'hi',
    streamingCaptions: true,
    vadSilenceMs: 1500,
    modelDir: '/data/models',
    idTokenExpiresAt: 1767225600,
  };
  // Each control and the key it writes.
  const cases = [
    ['mic-select', 'recording', (p) => p.page.selectOption('#mic-select', 'USB Headset Mono'), { microphone: 'USB Headset Mono' }],
    ['cloud-language', 'recording', (p) => p.page.selectOption('#cloud-language', 'ta-IN'), { cloudLanguage: 'ta-IN' }],
    ['cloud-mode', 'recording', (p) => p.page.selectOption('#cloud-mode', 'verbatim'), { cloudMode: 'verbatim' }],
    ['prewarm-microphone', 'settings', (p) => p.page.click('label[for="prewarm-microphone"]'), { prewarmMicrophone: false }],
    ['form-aware-dictation', 'settings', (p) => p.page.click('label[for="form-aware-dictation"]'), { formAwareDictation: false }],
    ['save-transcriptions', 'learning', (p) => p.page.click('label[for="save-transcriptions"]'), { saveTranscriptions: false }],
    ['keep-audio-clips', 'learning', (p) => p.page.click('label[for="keep-audio-clips"]'), { keepAudioClips: true }],
  ];
  for (const [name, section, change, changed] of cases) {
    await t.test(name, async () => {
      const p = await open({ record: stored });
      await showSection(p, section);
      await change(p);
      await p.settle();
      assert.deepEqual(saves(p), [
        { ...settingsRecord(), ...stored, ...changed, streamingCaptions: false, vadSilenceMs: 0 },
      ]);
      await p.close();
    });
  }
});

test('a refused save', async (t) => {
  // Control, its section, the change, the key, the stored record, the value
  // it returns to, and the status line of its section.
  const select = (id, value) => (p) => p.page.selectOption(`#${id}`, value);
  const click = (id) => (p) => p.page.click(`label[for="${id}"]`);
  const cases = [
    ['mic-select', 'recording', select('mic-select', 'USB Headset Mono'), 'microphone', {}, 'default', 'hotkey-capture-status'],
    ['cloud-language', 'recording', select('cloud-language', 'ta-IN'), 'cloudLanguage', {}, 'unknown', 'hotkey-capture-status'],
    ['cloud-mode', 'recording', select('cloud-mode', 'verbatim'), 'cloudMode', {}, 'transcribe', 'hotkey-capture-status'],
    ['login-startup', 'settings', click('login-startup'), 'loginStartup', {}, false, 'settings-save-status'],
    ['start-hidden-on-login', 'settings', click('start-hidden-on-login'), 'startHiddenOnLogin', { loginStartup: true }, true, 'settings-save-status'],
    ['prewarm-microphone', 'settings', click('prewarm-microphone'), 'prewarmMicrophone', { prewarmMicrophone: undefined }, true, 'settings-save-status'],
    ['form-aware-dictation', 'settings', click('form-aware-dictation'), 'formAwareDictation', { formAwareDictation: false }, false, 'settings-save-status'],
    ['save-transcriptions', 'learning', click('save-transcriptions'), 'saveTranscriptions', {}, true, 'privacy-save-status'],
    ['keep-audio-clips', 'learning', click('keep-audio-clips'), 'keepAudioClips', {}, false, 'privacy-save-status'],
  ];
  const shown = async (p, id) => {
    const c = await controls(p);
    if (id in c.checked) return c.checked[id];
    return { 'mic-select': c.mic.value, 'cloud-language': c.cloudLanguage, 'cloud-mode': c.cloudMode }[id];
  };
  for (const [id, section, change, key, record, held, line] of cases) {
    await t.test(`${id} returns to the value the core holds and its section says why`, async () => {
      const p = await open({ record, core: { refuse: () => 'Permission denied' } });
      await showSection(p, section);
      await change(p);
      await p.settle();
      assert.notEqual(lastSave(p)[key], held, 'the save carried the new value');
      assert.equal(await shown(p, id), held);
      assert.equal((await statusLines(p))[line], `${SAVE_FAILED} Permission denied`);
      assert.ok(p.logged().some((text) => text.startsWith('Failed to save settings:') && text.includes('Permission denied')));
      // Leaving the view and coming back shows the same.
      await showSection(p, 'general');
      await showSection(p, section);
      assert.equal(await shown(p, id), held);
      // The kept record holds the core's value again: the next save sends it,
      // and once a save goes through the line is cleared.
      p.reply('save_settings', null);
      await showSection(p, 'recording');
      if (id === 'cloud-mode') await p.page.selectOption('#cloud-language', 'hi-IN');
      else await p.page.selectOption('#cloud-mode', 'translate');
      await p.settle();
      assert.equal(lastSave(p)[key] ?? held, held);
      if (line === 'hotkey-capture-status') assert.equal((await statusLines(p))[line], null);
      await p.close();
    });
  }

  await t.test('without an answer from the core either, the control returns to its value before the change', async () => {
    for (const [id, section, change, key, record, held] of [cases[2], cases[7]]) {
      const p = await open({ record, replies: { save_settings: fail('Permission denied') } });
      p.reply('get_settings', fail('bridge gone'));
      await showSection(p, section);
      await change(p);
      await p.settle();
      assert.equal(await shown(p, id), held, id);
      p.reply('save_settings', null);
      await showSection(p, 'recording');
      await p.page.selectOption('#cloud-language', 'hi-IN');
      await p.settle();
      assert.equal(lastSave(p)[key], held, id);
      await p.close();
    }
  });

  await t.test('turning on the login start is refused by the core and ends off with start hidden disabled', async () => {
    const p = await open({ core: { refuse: (settings) => (settings.loginStartup ? 'Login startup is only supported on Windows right now' : null) } });
    await showSection(p, 'settings');
    await p.page.click('label[for="login-startup"]');
    await p.settle();
    const c = await controls(p);
    assert.equal(c.checked['login-startup'], false);
    assert.equal(c.startHiddenDisabled, true);
    assert.equal(p.commands('save_settings').length, 1);
    assert.equal((await statusLines(p))['settings-save-status'], `${SAVE_FAILED} Login startup is only supported on Windows right now`);
    // A later change that is taken clears the line.
    await p.page.click('label[for="form-aware-dictation"]');
    await p.settle();
    assert.equal((await statusLines(p))['settings-save-status'], null);
    assert.deepEqual(p.core.held(), lastSave(p));
    await p.close();
  });

  await t.test('puts back only its own control; what the core took stays', async () => {
    const p = await open({ core: { refuse: (settings) => (settings.saveTranscriptions ? null : 'No space left on device') } });
    await showSection(p, 'recording');
    await p.page.selectOption('#cloud-language', 'hi-IN');
    await p.settle();
    await showSection(p, 'learning');
    await p.page.click('label[for="save-transcriptions"]');
    await p.settle();
    const c = await controls(p);
    assert.equal(c.checked['save-transcriptions'], true);
    assert.equal(c.cloudLanguage, 'hi-IN');
    assert.deepEqual(await statusLines(p), {
      'hotkey-capture-status': null,
      'settings-save-status': null,
      'privacy-save-status': `${SAVE_FAILED} No space left on device`,
    });
    assert.equal(p.core.held().cloudLanguage, 'hi-IN');
    assert.equal(p.core.held().saveTranscriptions, true);
    await p.close();
  });

  await t.test('equal shortcuts block every save before anything is sent', async () => {
    const p = await open({ record: { pushToTalkHotkey: 'CmdOrCtrl+Shift+Semicolon' } });
    await showSection(p, 'settings');
    await p.page.click('label[for="form-aware-dictation"]');
    await showSection(p, 'recording');
    await p.page.selectOption('#cloud-mode', 'codemix');
    await p.settle();
    assert.equal(p.commands('save_settings').length, 0);
    assert.deepEqual(await statusLines(p), {
      'hotkey-capture-status': HOTKEYS_MUST_DIFFER,
      'settings-save-status': `${SAVE_FAILED} Hotkeys must be different`,
      'privacy-save-status': null,
    });
    const c = await controls(p);
    assert.equal(c.checked['form-aware-dictation'], true, 'the switch went back');
    assert.equal(c.cloudMode, 'transcribe', 'the select went back');
    await p.close();
  });
});

test('shortcut capture saves the next key combination', async (t) => {
  await t.test('Control, Shift and K become the toggle shortcut', async () => {
    const p = await open({ record: { initialPrompt: 'Acme' } });
    await startCapture(p);
    assert.deepEqual(captureFlags(p), [true]);
    assert.deepEqual(await shortcutView(p), {
      status: TOGGLE_PROMPT,
      buttons: ['Press keys...', 'Set shortcut', 'Set shortcut'],
      labels: ['Ctrl+Shift+Space', 'Caps Lock', 'Ctrl+Shift+;'],
    });
    await p.page.keyboard.press('Control+Shift+KeyK');
    await p.settle();
    assert.deepEqual(saves(p), [{ ...settingsRecord(), initialPrompt: 'Acme', toggleHotkey: 'CmdOrCtrl+Shift+KeyK' }]);
    assert.deepEqual(captureFlags(p), [true, false]);
    assert.deepEqual(await shortcutView(p), {
      status: 'Shortcut saved.',
      buttons: ['Set shortcut', 'Set shortcut', 'Set shortcut'],
      labels: ['Ctrl+Shift+K', 'Caps Lock', 'Ctrl+Shift+;'],
    });
    await p.close();
  });

  await t.test('a letter alone, after a function key and a modifier alone were passed over', async () => {
    const p = await open();
    await startCapture(p, 'fixup');
    await p.page.keyboard.press('F2');
    await p.page.keyboard.press('Shift');
    await p.page.keyboard.press('Control');
    await p.settle();
    assert.equal(p.commands('save_settings').length, 0);
    assert.deepEqual(captureFlags(p), [true]);
    await p.page.keyboard.press('KeyJ');
    await p.settle();
    assert.equal(lastSave(p).fixupHotkey, 'KeyJ');
    assert.deepEqual(captureFlags(p), [true, false]);
    await p.close();
  });

  await t.test('the target own combination is saved again; Space does not press the focused button', async () => {
    const p = await open();
    await startCapture(p, 'toggle');
    await p.page.keyboard.press('Control+Shift+Space');
    await p.settle();
    assert.equal(lastSave(p).toggleHotkey, 'CmdOrCtrl+Shift+Space');
    assert.deepEqual(captureFlags(p), [true, false]);
    assert.equal((await shortcutView(p)).status, 'Shortcut saved.');
    await p.close();
  });

  await t.test('a combination of another action is refused and the capture goes on', async () => {
    const p = await open();
    await startCapture(p, 'toggle');
    await p.page.keyboard.press('Control+Shift+Semicolon');
    await p.settle();
    assert.equal(p.commands('save_settings').length, 0);
    assert.deepEqual(captureFlags(p), [true]);
    assert.equal((await shortcutView(p)).status, 'That shortcut is already used by another action.');
    await p.page.keyboard.press('Alt+Digit7');
    await p.settle();
    assert.equal(lastSave(p).toggleHotkey, 'Alt+Digit7');
    await p.close();
  });

  await t.test('Caps Lock is taken only for push-to-talk', async () => {
    const p = await open({ record: { pushToTalkHotkey: 'CmdOrCtrl+Shift+Enter' } });
    await startCapture(p, 'fixup');
    await p.page.keyboard.press('CapsLock');
    await p.settle();
    assert.equal(p.commands('save_settings').length, 0);
    assert.equal((await shortcutView(p)).status, 'Caps Lock can only be the push-to-talk key.');
    await p.page.keyboard.press('Escape');
    await p.settle();
    await p.page.click('#ptt-hotkey-set');
    await p.settle();
    await p.page.keyboard.press('CapsLock');
    await p.settle();
    assert.equal(lastSave(p).pushToTalkHotkey, 'CapsLock');
    assert.equal((await shortcutView(p)).labels[1], 'Caps Lock');
    await p.close();
  });

  await t.test('a held key repeating into the capture is ignored', async () => {
    const p = await open();
    await showSection(p, 'recording');
    await p.page.keyboard.down('KeyJ');
    await p.page.click('#toggle-hotkey-set');
    await p.settle();
    await p.page.keyboard.down('KeyJ'); // auto-repeat
    await p.page.keyboard.down('KeyJ');
    await p.settle();
    assert.equal(p.commands('save_settings').length, 0);
    assert.deepEqual(captureFlags(p), [true]);
    await p.page.keyboard.up('KeyJ');
    await p.page.keyboard.press('KeyL');
    await p.settle();
    assert.equal(lastSave(p).toggleHotkey, 'KeyL');
    await p.close();
  });

  await t.test('a key pressed before the core confirmed the capture is already taken', async () => {
    const p = await open();
    await showSection(p, 'recording');
    let confirm;
    const confirmed = new Promise((resolve) => (confirm = resolve));
    p.reply('set_hotkey_capture_active', (args) => (args.active ? confirmed.then(() => null) : null));
    await p.page.click('#toggle-hotkey-set');
    await until(() => captureFlags(p).length === 1);
    await p.page.keyboard.press('Control+KeyM');
    await until(() => p.commands('save_settings').length === 1);
    confirm();
    await p.settle();
    assert.equal(lastSave(p).toggleHotkey, 'CmdOrCtrl+KeyM');
    assert.deepEqual(captureFlags(p), [true, false]);
    const names = p.calls().filter((c) => c.kind === 'cmd' && ['save_settings', 'set_hotkey_capture_active'].includes(c.name)).map((c) => c.name);
    assert.deepEqual(names, ['set_hotkey_capture_active', 'save_settings', 'set_hotkey_capture_active']);
    assert.deepEqual(await shortcutView(p), {
      status: 'Shortcut saved.',
      buttons: ['Set shortcut', 'Set shortcut', 'Set shortcut'],
      labels: ['Ctrl+M', 'Caps Lock', 'Ctrl+Shift+;'],
    });
    await p.close();
  });

  await t.test('a refused save ends the capture, says why, and the page and the core agree on the shortcuts', async () => {
    // The system refuses the new toggle: the core keeps the shortcuts it has
    // registered and the other settings of the save. Its sentence says what
    // to do, so the line does not ask to try again.
    const p = await open({
      core: {
        refuse: (settings) => (settings.toggleHotkey === 'CmdOrCtrl+Alt+KeyD' ? TAKEN_D : null),
        onRefusal: (held, settings) => ({
          ...settings,
          toggleHotkey: held.toggleHotkey,
          pushToTalkHotkey: held.pushToTalkHotkey,
          fixupHotkey: held.fixupHotkey,
        }),
      },
    });
    await startCapture(p, 'toggle');
    await p.page.keyboard.press('Control+Alt+KeyD');
    await p.settle();
    assert.deepEqual(captureFlags(p), [true, false]);
    assert.equal(lastSave(p).toggleHotkey, 'CmdOrCtrl+Alt+KeyD');
    const view = await shortcutView(p);
    assert.equal(view.status, TAKEN_D);
    assert.deepEqual(view.labels, ['Ctrl+Shift+Space', 'Caps Lock', 'Ctrl+Shift+;']);
    assert.equal(p.core.held().toggleHotkey, 'CmdOrCtrl+Shift+Space');
    assert.ok(p.logged().some((line) => line.startsWith('Failed to save hotkey:')));
    // The next save sends what the core holds, and both hold the same.
    await p.page.selectOption('#cloud-mode', 'translit');
    await p.settle();
    assert.equal(lastSave(p).toggleHotkey, 'CmdOrCtrl+Shift+Space');
    assert.deepEqual(p.core.held(), lastSave(p));
    await p.close();
  });

  await t.test('a refused save with the core out of reach shows the shortcut it had before', async () => {
    const p = await open({ replies: { save_settings: fail('bridge gone') } });
    await startCapture(p, 'fixup');
    p.reply('get_settings', fail('bridge gone'));
    await p.page.keyboard.press('Control+Alt+KeyD');
    await p.settle();
    const view = await shortcutView(p);
    assert.equal(view.status, 'Save failed. Try again. bridge gone');
    assert.equal(view.labels[2], 'Ctrl+Shift+;');
    p.reply('save_settings', null);
    await p.page.selectOption('#cloud-mode', 'translit');
    await p.settle();
    assert.equal(lastSave(p).fixupHotkey, 'CmdOrCtrl+Shift+Semicolon');
    await p.close();
  });
});

test('a shortcut the system refused is named under it for as long as it is not registered', async (t) => {
  const TAKEN_J = 'Ctrl+Alt+J is already taken by another application. Choose another combination.';
  const heldJ = { action: 'toggle', accelerator: 'CmdOrCtrl+Alt+KeyJ', message: TAKEN_J };
  const refusedLine = (message) => ({ line: message, crossed: true });

  await t.test('refused at start-up: named after the page loads, gone once a save registers it', async () => {
    const p = await open({ record: { toggleHotkey: 'CmdOrCtrl+Alt+KeyJ' }, replies: { get_shortcut_status: [heldJ] } });
    await showSection(p, 'recording');
    assert.deepEqual(await unavailableView(p), [refusedLine(TAKEN_J), null, null]);
    assert.equal((await shortcutView(p)).status, null, 'the status line stays for the capture');
    // A save while it is still refused: still named.
    await p.page.selectOption('#cloud-mode', 'translit');
    await p.settle();
    assert.deepEqual(await unavailableView(p), [refusedLine(TAKEN_J), null, null]);
    // The other program let go; the next save registered it.
    p.reply('get_shortcut_status', []);
    await p.page.selectOption('#cloud-mode', 'codemix');
    await p.settle();
    assert.deepEqual(await unavailableView(p), [null, null, null]);
    assert.equal(p.commands('get_shortcut_status').length, 3);
    await p.close();
  });

  await t.test('taken by another program during a capture: named once the capture ends', async () => {
    const p = await open();
    await startCapture(p, 'ptt');
    p.reply('get_shortcut_status', [{ action: 'fix-up', accelerator: 'CmdOrCtrl+Shift+Semicolon', message: 'Ctrl+Shift+; is already taken by another application. Choose another combination.' }]);
    await p.page.keyboard.press('Escape');
    await p.settle();
    assert.deepEqual(await unavailableView(p), [
      null,
      null,
      refusedLine('Ctrl+Shift+; is already taken by another application. Choose another combination.'),
    ]);
    await p.close();
  });

  await t.test('a refused new shortcut: the line names the held one, which still does not work', async () => {
    const p = await open({
      record: { toggleHotkey: 'CmdOrCtrl+Alt+KeyJ' },
      replies: { get_shortcut_status: [heldJ] },
      core: {
        refuse: (settings) => (settings.toggleHotkey === 'CmdOrCtrl+Alt+KeyD' ? TAKEN_D : null),
        onRefusal: (held, settings) => ({ ...settings, toggleHotkey: held.toggleHotkey }),
      },
    });
    await startCapture(p, 'toggle');
    await p.page.keyboard.press('Control+Alt+KeyD');
    await p.settle();
    const view = await shortcutView(p);
    assert.equal(view.status, TAKEN_D);
    assert.equal(view.labels[0], 'Ctrl+Alt+J');
    assert.deepEqual(await unavailableView(p), [refusedLine(TAKEN_J), null, null]);
    await p.close();
  });

  await t.test('the line follows a change of keyboard layout', async () => {
    const p = await open({ record: { fixupHotkey: 'CmdOrCtrl+Alt+Semicolon' } });
    const named = (key) => [{ action: 'fix-up', accelerator: 'CmdOrCtrl+Alt+Semicolon', message: `Ctrl+Alt+${key} is already taken by another application. Choose another combination.` }];
    p.reply('get_shortcut_status', named('Ö'));
    p.op('keyboard:key_labels', { Semicolon: 'Ö' });
    assert.equal(await p.emit('keyboard://layout-changed'), true);
    await p.settle();
    assert.deepEqual(await unavailableView(p), [null, null, refusedLine(named('Ö')[0].message)]);
    assert.equal((await shortcutView(p)).labels[2], 'Ctrl+Alt+Ö');
    await p.close();
  });

  await t.test('what the core says of another combination than the one shown, or nothing at all, names none', async () => {
    const other = await open({ replies: { get_shortcut_status: [{ ...heldJ }] } });
    assert.deepEqual(await unavailableView(other), [null, null, null]);
    await other.close();
    const failing = await open({ replies: { get_shortcut_status: fail('bridge gone') } });
    assert.deepEqual(await unavailableView(failing), [null, null, null]);
    assert.ok(failing.logged().some((line) => line.startsWith('get_shortcut_status failed:')));
    assert.deepEqual((await shortcutView(failing)).labels, ['Ctrl+Shift+Space', 'Caps Lock', 'Ctrl+Shift+;'], 'the page loaded');
    assert.equal(failing.commands('signin_status').length, 1);
    await failing.close();
  });
});

test('what the shell sees of a capture: a combination another program holds, a modifier shortcuts cannot hold', async (t) => {
  const cases = [
    ['another program holds the combination', 'shortcut-capture://held-elsewhere', { accelerator: 'CmdOrCtrl+Alt+KeyJ' },
      'Ctrl+Alt+J is already taken by another application. Press another combination or Esc to cancel.'],
    ['another program holds keys the shell could not read', 'shortcut-capture://held-elsewhere', { accelerator: null },
      'That combination is already taken by another application. Press another combination or Esc to cancel.'],
    ['a key with Super held', 'shortcut-capture://unexpressible-modifier', { modifier: 'Super' },
      'Super cannot be part of a shortcut. Use Ctrl, Shift or Alt with a key, or press Esc to cancel.'],
    ['a key with AltGr held', 'shortcut-capture://unexpressible-modifier', { modifier: 'AltGr' },
      'AltGr cannot be part of a shortcut. Use Ctrl, Shift or Alt with a key, or press Esc to cancel.'],
  ];
  for (const [name, event, payload, status] of cases) {
    await t.test(name, async () => {
      const p = await open();
      await startCapture(p, 'toggle');
      assert.equal(await p.emit(event, payload), true);
      await p.settle();
      assert.deepEqual(await shortcutView(p), {
        status,
        buttons: ['Press keys...', 'Set shortcut', 'Set shortcut'],
        labels: ['Ctrl+Shift+Space', 'Caps Lock', 'Ctrl+Shift+;'],
      });
      assert.deepEqual(captureFlags(p), [true], 'the capture goes on');
      assert.equal(p.commands('save_settings').length, 0);
      // The next combination is still taken.
      await p.page.keyboard.press('Control+Alt+KeyK');
      await p.settle();
      assert.equal(lastSave(p).toggleHotkey, 'CmdOrCtrl+Alt+KeyK');
      assert.deepEqual(captureFlags(p), [true, false]);
      // Outside a capture the shell's word changes nothing.
      await p.emit(event, payload);
      await p.settle();
      assert.equal((await shortcutView(p)).status, 'Shortcut saved.');
      await p.close();
    });
  }
});

test('shortcut labels name the keys of the user layout', async () => {
  const german = { KeyK: 'K', Semicolon: 'Ö', Quote: 'Ä', Backquote: '^' };
  const p = await open({ ops: { 'keyboard:key_labels': german } });
  assert.deepEqual((await shortcutView(p)).labels, ['Ctrl+Shift+Space', 'Caps Lock', 'Ctrl+Shift+Ö']);
  // What a capture stores is the key position pressed.
  await startCapture(p, 'toggle');
  await p.page.keyboard.press('Control+Shift+Quote');
  await p.settle();
  assert.equal(lastSave(p).toggleHotkey, 'CmdOrCtrl+Shift+Quote');
  assert.deepEqual((await shortcutView(p)).labels, ['Ctrl+Shift+Ä', 'Caps Lock', 'Ctrl+Shift+Ö']);
  // The user switches to a French layout: the labels follow.
  p.op('keyboard:key_labels', { Semicolon: 'M', Quote: 'Ù' });
  assert.equal(await p.emit('keyboard://layout-changed'), true);
  await p.settle();
  assert.deepEqual((await shortcutView(p)).labels, ['Ctrl+Shift+Ù', 'Caps Lock', 'Ctrl+Shift+M']);
  // A failed answer keeps the labels last known.
  p.op('keyboard:key_labels', fail('no X display'));
  await p.emit('keyboard://layout-changed');
  await p.settle();
  assert.deepEqual((await shortcutView(p)).labels, ['Ctrl+Shift+Ù', 'Caps Lock', 'Ctrl+Shift+M']);
  assert.ok(p.logged().some((line) => line.startsWith('reading the keyboard layout failed:')));
  await p.close();
});

test('every way out of a capture tells the core', async (t) => {
  const exits = [
    ['Escape', (p) => p.page.keyboard.press('Escape')],
    ['the window losing the focus', async (p) => {
      assert.equal(await p.emit('window://focus'), true);
      await p.settle();
      assert.deepEqual(captureFlags(p), [true], 'gaining the focus does not end it');
      assert.equal(await p.emit('window://blur'), true);
    }],
    ['the page losing the focus', (p) => p.page.evaluate(() => window.dispatchEvent(new Event('blur')))],
    ['a section switch', (p) => p.page.click('.nav-item[data-section="settings"]')],
    ['its own shortcut button', (p) => p.page.click('#toggle-hotkey-set')],
    ['another shortcut button', (p) => p.page.click('#fixup-hotkey-set')],
  ];
  for (const [name, leave] of exits) {
    await t.test(name, async () => {
      const p = await open();
      await startCapture(p, 'toggle');
      await leave(p);
      await p.settle();
      assert.deepEqual(captureFlags(p), [true, false]);
      assert.deepEqual(await shortcutView(p), {
        status: DEFAULT_CAPTURE_TEXT,
        buttons: ['Set shortcut', 'Set shortcut', 'Set shortcut'],
        labels: ['Ctrl+Shift+Space', 'Caps Lock', 'Ctrl+Shift+;'],
      });
      // No capture runs any more: keys reach the page again.
      await p.page.keyboard.press('KeyQ');
      await p.settle();
      assert.equal(p.commands('save_settings').length, 0);
      await p.close();
    });
  }

  await t.test('a failure to clear the flag still ends the capture', async () => {
    const p = await open({ replies: { set_hotkey_capture_active: (args) => (args.active ? null : fail('bridge gone')) } });
    await startCapture(p, 'toggle');
    await p.page.keyboard.press('Escape');
    await p.settle();
    assert.ok(p.logged().some((line) => line.startsWith('Failed to disable capture mode:')));
    assert.equal((await shortcutView(p)).status, DEFAULT_CAPTURE_TEXT);
    await p.page.click('#ptt-hotkey-set');
    await p.settle();
    assert.deepEqual(captureFlags(p), [true, false, true], 'the next click starts a new capture');
    await p.close();
  });

  await t.test('a refused capture flag starts no capture', async () => {
    const p = await open({ replies: { set_hotkey_capture_active: fail('bridge gone') } });
    await startCapture(p, 'toggle');
    assert.deepEqual(await shortcutView(p), {
      status: 'Unable to enter shortcut capture mode.',
      buttons: ['Edit', 'Edit', 'Edit'],
      labels: ['Ctrl+Shift+Space', 'Caps Lock', 'Ctrl+Shift+;'],
    });
    await p.page.keyboard.press('Control+KeyB');
    await p.settle();
    assert.equal(p.commands('save_settings').length, 0);
    assert.ok(p.logged().some((line) => line.startsWith('Failed to start hotkey capture:')));
    await p.close();
  });
});
