// The overlay button: what a click sends and when the next click is taken,
// how the core's class scripts and the page's click pop get along, and the
// button's looks by state.
import test from 'node:test';
import assert from 'node:assert/strict';
import { openPage, fail } from '../harness.mjs';

const CENTRE = [24, 24];
// Inside the 48×48 window but outside the 32×32 button.
const AWAY = [1, 1];
const BUSY = 'Currently transcribing, please wait';

function deferred() {
  let resolve;
  const promise = new Promise((res) => {
    resolve = res;
  });
  return { promise, resolve };
}

async function open({ replies = { toggle_recording: 'recording' } } = {}) {
  const p = await openPage('/src/overlay.html', { clock: true, viewport: { width: 48, height: 48 }, replies });
  const logged = [];
  p.page.on('console', (message) => logged.push(`${message.type()}: ${message.text()}`));
  p.logged = () => [...logged];
  await p.settle();
  // From here on the page's time moves only when the test moves it.
  await p.pauseClock();
  return p;
}

// The scripts the core evaluates in every overlay page.
const setState = (p, className) =>
  p.page.evaluate((c) => {
    document.getElementById('mic').className = c;
  }, className);
const setArming = (p, on) =>
  p.page.evaluate((on) => {
    const mic = document.getElementById('mic');
    if (mic) mic.classList[on ? 'add' : 'remove']('is-arming');
  }, on);

const className = (p) => p.page.evaluate(() => document.getElementById('mic').className);
// Whether the button's style asks for the pop (the animation itself runs on
// the real clock and may have ended already).
const popping = (p) => p.page.evaluate(() => getComputedStyle(document.getElementById('mic')).animationName === 'clickPop');

const click = (p, [x, y] = CENTRE) => p.page.mouse.click(x, y);

// The toggles sent so far. The round trip through the page lets every call
// the page has made reach the stub first, also while a reply stays pending.
async function toggles(p) {
  await p.page.evaluate(() => 0);
  return p.commands('toggle_recording').length;
}

test('click', async (t) => {
  await t.test('a click toggles and pops in every state but transcribing', async () => {
    const cases = [
      { state: 'mic', taken: true },
      { state: 'mic recording', taken: true },
      { state: 'mic is-arming', taken: true },
      { state: 'mic transcribing', taken: false },
    ];
    for (const { state, taken } of cases) {
      const p = await open();
      try {
        await setState(p, state);
        await click(p);
        await p.settle();
        assert.equal(await toggles(p), taken ? 1 : 0, state);
        assert.equal(await className(p), taken ? `${state} is-clicking` : state, state);
        assert.equal(await popping(p), taken, state);
        await p.page.clock.runFor(420);
        assert.equal(await className(p), state, state);
        assert.deepEqual(p.logged(), [], state);
      } finally {
        await p.close();
      }
    }
  });

  await t.test('clicks are taken again 180 ms after the command settled, whether it succeeded or failed', async () => {
    const outcomes = [
      { name: 'succeeded', answer: 'recording', logged: [] },
      { name: 'failed', answer: fail(BUSY), logged: [`error: [quorvel] Overlay toggle failed: ${BUSY}`] },
    ];
    for (const { name, answer, logged } of outcomes) {
      const first = deferred();
      const p = await open({ replies: { toggle_recording: (_args, n) => (n === 0 ? first.promise : 'Second text.') } });
      try {
        await p.page.mouse.dblclick(...CENTRE);
        assert.equal(await toggles(p), 1, `${name}: a double click sends one toggle`);

        // The pop ends on time although the command still runs, and clicks
        // stay blocked for as long as it runs.
        await p.page.clock.runFor(420);
        assert.equal(await className(p), 'mic', name);
        await p.page.clock.runFor(10_000);
        await click(p);
        assert.equal(await toggles(p), 1, name);
        assert.equal(await className(p), 'mic', name);

        first.resolve(answer);
        await p.settle();
        assert.deepEqual(p.logged(), logged, name);
        assert.equal(await className(p), 'mic', `${name}: the page never sets a state class`);

        await p.page.clock.runFor(179);
        await click(p);
        await p.settle();
        assert.equal(await toggles(p), 1, `${name}: 179 ms after`);
        assert.equal(await className(p), 'mic', name);
        await p.page.clock.runFor(1);
        await click(p);
        await p.settle();
        assert.equal(await toggles(p), 2, `${name}: 180 ms after`);
        assert.equal(await className(p), 'mic is-clicking', name);
      } finally {
        await p.close();
      }
    }
  });

  await t.test('the core\'s class scripts during the pop are kept; the pop\'s end removes only its own class', async () => {
    const cases = [
      // The click started a recording and the core replaced the attribute.
      { script: (p) => setState(p, 'mic recording'), during: 'mic recording', after: 'mic recording', pops: false },
      // Caps Lock went down just after the click.
      { script: (p) => setArming(p, true), during: 'mic is-clicking is-arming', after: 'mic is-arming', pops: true },
    ];
    for (const { script, during, after, pops } of cases) {
      const command = deferred();
      const p = await open({ replies: { toggle_recording: () => command.promise } });
      try {
        await click(p);
        await p.page.clock.runFor(100);
        await script(p);
        assert.equal(await className(p), during);
        assert.equal(await popping(p), pops, during);
        await p.page.clock.runFor(320);
        assert.equal(await className(p), after);
        assert.equal(await popping(p), false, after);
        command.resolve('recording');
        await p.settle();
        await p.page.clock.runFor(1000);
        assert.equal(await className(p), after);
        assert.deepEqual(p.errors(), []);
      } finally {
        await p.close();
      }
    }
  });

  await t.test('a second click soon after a quick command plays a whole pop of its own', async () => {
    const p = await open();
    try {
      await click(p);
      await p.settle();
      await p.page.clock.runFor(200);
      await click(p);
      await p.settle();
      assert.equal(await toggles(p), 2);
      // The first click's removal would have come at 420 ms.
      await p.page.clock.runFor(300);
      assert.equal(await className(p), 'mic is-clicking');
      await p.page.clock.runFor(120);
      assert.equal(await className(p), 'mic');
    } finally {
      await p.close();
    }
  });

  await t.test('the whole 32 px square takes clicks, the arming arc and the enlarged glyph around it do not', async () => {
    // The button spans 8 to 40 and shrinks to .94 while pressed: the
    // corners below lie within it either way, where the glyph draws nothing.
    // The glyph's box, scaled up while arming or recording, reaches a
    // little past the button's edges (to 6.6 while recording).
    const points = [
      { at: [10, 10], taken: true },
      { at: [38, 38], taken: true },
      { at: [10, 38], taken: true },
      { at: [24, 6], taken: false },
      { at: [24, 7], taken: false },
      { at: [42, 24], taken: false },
    ];
    for (const state of ['mic is-arming', 'mic recording']) {
      const p = await open();
      try {
        for (const { at, taken } of points) {
          await setState(p, state);
          // Every animation and transition of the look at its end state.
          await p.page.evaluate(() => {
            for (const a of document.getAnimations()) {
              if (Number.isFinite(a.effect.getComputedTiming().endTime)) a.finish();
            }
          });
          const before = await toggles(p);
          await click(p, at);
          await p.settle();
          assert.equal((await toggles(p)) - before, taken ? 1 : 0, `${state}: click at ${at}`);
          await p.page.clock.runFor(500);
        }
      } finally {
        await p.close();
      }
    }
  });
});

// The button's computed looks once every transition has ended (the running
// CSS animations are left alone).
function looks(p) {
  return p.page.evaluate(() => {
    const mic = document.getElementById('mic');
    const glyph = mic.querySelector('.typewriter');
    getComputedStyle(mic).color; // starts the transitions of the last change
    for (const a of document.getAnimations()) if (a instanceof CSSTransition) a.finish();
    const m = getComputedStyle(mic);
    const g = getComputedStyle(glyph);
    return {
      color: m.color,
      opacity: m.opacity,
      buttonScale: m.scale,
      glyphScale: g.scale,
      glyphFilter: g.filter,
      sheetFill: getComputedStyle(mic.querySelector('.tw-paper-sheet')).fill,
      lineOpacity: [...mic.querySelectorAll('.tw-paper-line')].map((l) => getComputedStyle(l).opacity),
      hammerOpacity: getComputedStyle(mic.querySelector('.tw-hammer')).opacity,
      arc: getComputedStyle(mic, '::before').content,
    };
  });
}

// Names of the animations running on the glyph's parts, by part.
const partAnimations = (p) =>
  p.page.evaluate(() => {
    const names = {};
    for (const a of document.getAnimations()) {
      if (a instanceof CSSTransition) continue;
      const target = a.effect.target;
      const key = (target.id || target.getAttribute('class')) + (a.effect.pseudoElement ?? '');
      (names[key] ??= []).push(a.animationName);
    }
    return names;
  });

// Pauses the named animation at `ms` into its timeline.
const seek = (p, name, ms) =>
  p.page.evaluate(
    ([name, ms]) => {
      for (const a of document.getAnimations()) {
        if (a.animationName === name) {
          a.pause();
          a.currentTime = ms;
        }
      }
    },
    [name, ms],
  );

const LAVENDER = 'rgba(122, 106, 140, 0.82)';
const ACCENT = 'rgb(196, 91, 77)';
const BRASS = 'rgb(201, 168, 107)';
const RED_GLOW = 'rgba(196, 91, 77, 0.55)';
const BRASS_GLOW = 'rgba(201, 168, 107, 0.55)';

test('looks', async (t) => {
  await t.test('colour, opacity, scale and glow by state, with and without the pointer over the button', async () => {
    const cases = [
      { state: 'mic', pointer: AWAY, color: LAVENDER, opacity: '0.9', glyphScale: '1', glow: null, lines: '0.55' },
      { state: 'mic', pointer: CENTRE, color: ACCENT, opacity: '1', glyphScale: '1.08', glow: null, lines: '0.55' },
      { state: 'mic recording', pointer: AWAY, color: ACCENT, opacity: '0.9', glyphScale: '1.16', glow: RED_GLOW },
      { state: 'mic recording', pointer: CENTRE, color: ACCENT, opacity: '1', glyphScale: '1.16', glow: RED_GLOW },
      { state: 'mic transcribing', pointer: AWAY, color: BRASS, opacity: '0.9', glyphScale: '1.04', glow: BRASS_GLOW, lines: '0.92' },
      { state: 'mic transcribing', pointer: CENTRE, color: BRASS, opacity: '1', glyphScale: '1.04', glow: BRASS_GLOW, lines: '0.92' },
    ];
    const p = await open();
    try {
      for (const { state, pointer, color, opacity, glyphScale, glow, lines } of cases) {
        const what = `${state}, pointer at ${pointer}`;
        await p.page.mouse.move(...pointer);
        await setState(p, state);
        const seen = await looks(p);
        assert.deepEqual(
          { color: seen.color, opacity: seen.opacity, glyphScale: seen.glyphScale, buttonScale: seen.buttonScale },
          { color, opacity, glyphScale, buttonScale: '1' },
          what,
        );
        assert.match(seen.glyphFilter, /^drop-shadow\(rgba\(89, 64, 44, 0\.(32|4)\) 0px 1px 2px\)/, what);
        assert.equal(seen.glyphFilter.includes('rgba(196, 91, 77') || seen.glyphFilter.includes('rgba(201, 168, 107'), glow !== null, what);
        if (glow) assert.ok(seen.glyphFilter.includes(glow), what);
        assert.equal(seen.sheetFill, state === 'mic recording' ? 'rgba(251, 246, 233, 0.78)' : 'rgba(251, 246, 233, 0.55)', what);
        if (lines) assert.deepEqual(seen.lineOpacity, [lines, lines, lines], what);
        if (state !== 'mic recording') assert.equal(seen.hammerOpacity, '0', what);
        assert.equal(seen.arc, 'none', what);
      }
    } finally {
      await p.close();
    }
  });

  await t.test('pressing shrinks the button with quick transitions', async () => {
    const p = await open();
    try {
      await p.page.mouse.move(...CENTRE);
      await p.page.mouse.down();
      assert.equal((await looks(p)).buttonScale, '0.94');
      assert.equal(
        await p.page.evaluate(() => getComputedStyle(document.getElementById('mic')).transitionDuration),
        '0.09s',
      );
      // Let go outside: no click.
      await p.page.mouse.move(...AWAY);
      await p.page.mouse.up();
      await p.settle();
      assert.equal(await toggles(p), 0);
    } finally {
      await p.close();
    }
  });

  await t.test('the arming arc prints itself clockwise, the glyph settles and dings, and both go at once', async () => {
    const p = await open();
    try {
      await p.page.mouse.move(...AWAY);
      assert.equal((await looks(p)).arc, 'none');
      assert.deepEqual(await partAnimations(p), {});

      await setArming(p, true);
      const arc = () =>
        p.page.evaluate(() => {
          const s = getComputedStyle(document.getElementById('mic'), '::before');
          return { content: s.content, size: [s.width, s.height], fill: s.getPropertyValue('--arm-fill'), events: s.pointerEvents };
        });
      assert.deepEqual(await partAnimations(p), { 'mic::before': ['armFill'], typewriter: ['armSettle', 'armDing'] });
      await seek(p, 'armFill', 250);
      assert.deepEqual(await arc(), { content: '""', size: ['38px', '38px'], fill: '180deg', events: 'none' });
      await seek(p, 'armFill', 500);
      assert.equal((await arc()).fill, '360deg');
      // The layer's own fill angle is not passed on to the button's content.
      assert.equal(await p.page.evaluate(() => getComputedStyle(document.getElementById('mic')).getPropertyValue('--arm-fill')), '0deg');

      await seek(p, 'armSettle', 250);
      await seek(p, 'armDing', 250);
      const settling = await looks(p);
      assert.ok(Number(settling.glyphScale) > 1 && Number(settling.glyphScale) < 1.02, settling.glyphScale);
      assert.match(settling.glyphFilter, /rgba\(196, 91, 77, 0\.\d+\)/);
      await seek(p, 'armSettle', 500);
      await seek(p, 'armDing', 500);
      const dinged = await looks(p);
      assert.equal(dinged.glyphScale, '1.08');
      assert.ok(dinged.glyphFilter.includes('rgba(196, 91, 77, 0.3)'), dinged.glyphFilter);

      // Released before the threshold.
      await setArming(p, false);
      const released = await looks(p);
      assert.equal(released.arc, 'none');
      assert.equal(released.glyphScale, '1');
      assert.deepEqual(await partAnimations(p), {});

      // Held past the threshold: the core's "mic recording" replaces the mark.
      await setArming(p, true);
      await setState(p, 'mic recording');
      const recording = await looks(p);
      assert.equal(recording.arc, 'none');
      assert.equal(recording.glyphScale, '1.16');
    } finally {
      await p.close();
    }
  });

  await t.test('while recording the paper feeds, the lines ink and the hammer strikes; nothing moves otherwise', async () => {
    const p = await open();
    try {
      await p.page.mouse.move(...AWAY);
      await setState(p, 'mic recording');
      assert.deepEqual(await partAnimations(p), {
        'tw-paper-group': ['paperFeed'],
        'tw-paper-line tw-paper-line-1': ['lineInk'],
        'tw-paper-line tw-paper-line-2': ['lineInk'],
        'tw-paper-line tw-paper-line-3': ['lineInk'],
        'tw-hammer': ['hammerStrike'],
      });
      const hammer = () =>
        p.page.evaluate(() => {
          const s = getComputedStyle(document.querySelector('.tw-hammer'));
          return { scale: s.scale, opacity: s.opacity };
        });
      await seek(p, 'hammerStrike', 0);
      assert.deepEqual(await hammer(), { scale: '1 0', opacity: '0' });
      await seek(p, 'hammerStrike', 0.17 * 700);
      assert.deepEqual(await hammer(), { scale: '1', opacity: '1' });
      const paper = () => p.page.evaluate(() => getComputedStyle(document.querySelector('.tw-paper-group')).translate);
      await seek(p, 'paperFeed', 0.6 * 4200);
      assert.equal(await paper(), '0px -1px');
      // Fed up highest, the sheet and its stroke stay inside the glyph's box,
      // which is what a change of look repaints with the shadows around it.
      await seek(p, 'paperFeed', 0.9 * 4200);
      assert.equal(await paper(), '0px -1.5px');
      const room = await p.page.evaluate(() => {
        const glyph = document.querySelector('.typewriter').getBoundingClientRect();
        const sheet = document.querySelector('.tw-paper-sheet').getBoundingClientRect();
        const halfStroke = (1.3 / 2) * 1.16;
        return Math.min(sheet.top - halfStroke - glyph.top, glyph.right - sheet.right, sheet.left - glyph.left);
      });
      assert.ok(room >= 0, `the fed sheet reaches ${-room} px beyond the glyph's box`);

      for (const state of ['mic transcribing', 'mic']) {
        await setState(p, state);
        await looks(p);
        assert.deepEqual(await partAnimations(p), {}, state);
      }
    } finally {
      await p.close();
    }
  });

  await t.test('with reduced motion the arc is whole at once and the recording typewriter stands still', async () => {
    const p = await open();
    try {
      await p.page.emulateMedia({ reducedMotion: 'reduce' });
      await p.page.mouse.move(...AWAY);

      await setArming(p, true);
      const fill = await p.page.evaluate(async () => {
        await Promise.all(document.getAnimations().map((a) => a.finished));
        return getComputedStyle(document.getElementById('mic'), '::before').getPropertyValue('--arm-fill');
      });
      assert.equal(fill, '360deg');

      await setState(p, 'mic recording');
      assert.deepEqual(await partAnimations(p), {});
      const seen = await looks(p);
      assert.deepEqual(seen.lineOpacity, ['1', '1', '1']);
      assert.equal(seen.hammerOpacity, '0');
      assert.equal(seen.glyphScale, '1.16');
      assert.equal(
        await p.page.evaluate(() => getComputedStyle(document.getElementById('mic')).transitionDuration),
        '1e-05s',
      );
    } finally {
      await p.close();
    }
  });
});
