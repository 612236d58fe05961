// The main window's page: wires the frame and the views, then loads the
// settings form and the sign-in state.
import { wireFrame, refreshSigninState, showToast, start, listenTo } from './main/frame.js';
import { autoLearnToastMarkup } from './main/util.js';
import { refreshDbHealth, refreshMemory, renderAccountCard, wireLearning } from './main/learning.js';
import { refreshAppProfiles, refreshSnippets, wireEditors } from './main/editors.js';
import { wireSettings, loadSettingsForm, endHotkeyCapture, captureTarget } from './main/settings.js';
import { wireDashboard, refreshDashboard } from './main/dashboard.js';

// Start-up marks, read by the shell measurement (scripts/measure-shell.mjs).
performance.mark('quorvel:script-start');

// The web fonts come from an outside service: late, or never when offline.
// Their sheet loads as "print" so that it holds up neither this script nor
// the first paint, and applies to the screen from here on (the fonts swap
// in when they arrive).
const webFonts = document.getElementById('web-fonts');
if (webFonts) webFonts.media = 'all';

// The first refresh of every view, started by the settings form.
function refreshAll() {
  start(refreshDbHealth, 'db health refresh failed:');
  start(refreshDashboard, 'dashboard refresh failed:');
  start(refreshAppProfiles, 'app profiles refresh failed:');
  start(refreshMemory, 'memory refresh failed:');
  start(refreshSnippets, 'snippets refresh failed:');
}

// The store changed: redraw the views that depend on it (not the snippets).
function onLearningChanged() {
  start(refreshDbHealth, 'db health refresh failed:');
  start(refreshDashboard, 'dashboard refresh failed:');
  start(refreshMemory, 'memory refresh failed:');
  start(refreshAppProfiles, 'app profiles refresh failed:');
}

async function startPage() {
  const framed = wireFrame({
    captureActive: () => captureTarget() !== null,
    endCapture: () => endHotkeyCapture(),
    refreshers: {
      general: [refreshDashboard],
      learning: [refreshDbHealth, refreshMemory],
      apps: [refreshAppProfiles],
      snippets: [refreshSnippets],
    },
    renderAccountCard,
  });
  wireSettings({ refreshAll });
  wireDashboard();
  wireEditors();
  wireLearning();
  await Promise.all([
    framed,
    listenTo('learning://changed', onLearningChanged),
    listenTo('auto-learn://applied', ({ payload }) => showToast(autoLearnToastMarkup(payload))),
  ]);

  try {
    await loadSettingsForm();
  } catch (error) {
    console.error('loading the settings failed:', error);
    return;
  }
  performance.mark('quorvel:settings-rendered');
  await refreshSigninState();
}

// Once the start-up has run, whatever its outcome, the page says so on its
// root element: a script that changes the page afterwards (a check driving
// the real program) is not undone by the start-up's own steps.
startPage()
  .catch((error) => console.error('main page start-up failed:', error))
  .finally(() => {
    performance.mark('quorvel:started');
    document.documentElement.dataset.started = 'true';
  });
