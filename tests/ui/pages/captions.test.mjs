// The captions card: what each event shows, and when the card and its
// window go.
import test from 'node:test';
import assert from 'node:assert/strict';
import { openPage } from '../harness.mjs';

async function open() {
  const p = await openPage('/src/captions.html', { clock: true, viewport: { width: 720, height: 110 } });
  await p.settle();
  // From here on the page's time moves only when the test moves it.
  await p.pauseClock();
  return p;
}

const card = (p) =>
  p.page.evaluate(() => {
    const el = document.getElementById('caption-card');
    return { text: document.getElementById('caption-text').textContent, classes: [...el.classList].sort() };
  });

// The show and hide requests for the page's own window, in order.
const windowOps = (p) => p.calls().filter((c) => c.kind === 'op' && c.name.startsWith('window:')).map((c) => c.name);

test('captions card', async (t) => {
  await t.test('partial captions replace each other; a final text takes full colour and goes 500 ms later', async () => {
    const p = await open();
    try {
      assert.deepEqual(await card(p), { text: '', classes: [] });
      await p.emit('transcription://partial', { text: 'hello' });
      await p.emit('transcription://partial', { text: 'hello there' });
      assert.deepEqual(await card(p), { text: 'hello there', classes: ['partial', 'visible'] });
      await p.emit('transcription://final', 'Hello there. <b>not markup</b>');
      assert.deepEqual(await card(p), { text: 'Hello there. <b>not markup</b>', classes: ['final', 'visible'] });
      await p.settle();
      assert.deepEqual(windowOps(p), ['window:show', 'window:show', 'window:show']);

      await p.page.clock.runFor(499);
      assert.deepEqual((await card(p)).classes, ['final', 'visible']);
      await p.page.clock.runFor(1);
      assert.deepEqual((await card(p)).classes, ['final']);
      await p.page.clock.runFor(199);
      await p.settle();
      assert.equal(windowOps(p).includes('window:hide'), false);
      await p.page.clock.runFor(1);
      await p.settle();
      assert.deepEqual(windowOps(p).slice(-1), ['window:hide']);
    } finally {
      await p.close();
    }
  });

  await t.test('Ready soon after the final text replaces the 500 ms hide with one of 120 ms', async () => {
    const p = await open();
    try {
      await p.emit('transcription://final', 'Done.');
      await p.page.clock.runFor(50);
      await p.emit('recording-state', 'Ready');
      await p.page.clock.runFor(119);
      assert.deepEqual((await card(p)).classes, ['final', 'visible']);
      await p.page.clock.runFor(1);
      assert.deepEqual((await card(p)).classes, ['final']);
    } finally {
      await p.close();
    }
  });

  await t.test('a blank final text shows nothing but still hides partial captions', async () => {
    for (const blank of ['', '   \n', null]) {
      const p = await open();
      try {
        await p.emit('transcription://partial', { text: 'half a sentence' });
        await p.emit('transcription://final', blank);
        assert.deepEqual(await card(p), { text: 'half a sentence', classes: ['partial', 'visible'] });
        await p.page.clock.runFor(500);
        assert.deepEqual((await card(p)).classes, ['partial']);
      } finally {
        await p.close();
      }
    }
  });

  await t.test('Recording and Transcribing change nothing; a caption during the fade keeps the window', async () => {
    const p = await open();
    try {
      await p.emit('transcription://partial', { text: 'words' });
      await p.emit('recording-state', 'Recording');
      await p.emit('recording-state', 'Transcribing');
      await p.page.clock.runFor(5000);
      assert.deepEqual((await card(p)).classes, ['partial', 'visible']);

      await p.emit('recording-state', 'Ready');
      await p.page.clock.runFor(150); // fading out
      assert.deepEqual((await card(p)).classes, ['partial']);
      await p.emit('transcription://final', 'Late text.');
      await p.page.clock.runFor(400);
      await p.settle();
      assert.deepEqual((await card(p)).classes, ['final', 'visible']);
      assert.equal(windowOps(p).includes('window:hide'), false);
    } finally {
      await p.close();
    }
  });
});
