// Replies the main page needs to start: the settings form, the sign-in
// state and the first refresh of every view. Each call returns a fresh
// object, so a test can override entries freely.

// A complete settings record as `get_settings` answers it (tokens emptied).
export function settingsRecord() {
  return {
    microphone: 'default',
    whisperModel: 'cloud-indic-v1',
    modelDir: '',
    toggleHotkey: 'CmdOrCtrl+Shift+Space',
    pushToTalkHotkey: 'CapsLock',
    language: 'en',
    initialPrompt: '',
    saveTranscriptions: true,
    keepAudioClips: false,
    fixupHotkey: 'CmdOrCtrl+Shift+Semicolon',
    streamingCaptions: false,
    vadSilenceMs: 0,
    loginStartup: false,
    startHiddenOnLogin: true,
    prewarmMicrophone: true,
    formAwareDictation: true,
    cloudLanguage: 'unknown',
    cloudMode: 'transcribe',
    googleSub: 'sub-1234567890',
    googleEmail: 'asha@example.com',
    googleGivenName: 'Asha',
    googleFamilyName: 'Rao',
    googleName: 'Asha Rao',
    googlePicture: '',
    idToken: '',
    idTokenExpiresAt: 0,
    refreshToken: '',
  };
}

// A signed-in status as `signin_status` answers it.
export function signedIn() {
  return {
    signed_in: true,
    email: 'asha@example.com',
    google_sub: 'sub-1234567890',
    given_name: 'Asha',
    family_name: 'Rao',
    name: 'Asha Rao',
    picture: null,
  };
}

export function signedOut() {
  return {
    signed_in: false,
    email: null,
    google_sub: null,
    given_name: null,
    family_name: null,
    name: null,
    picture: null,
  };
}

export function startupReplies() {
  return {
    get_settings: settingsRecord(),
    list_microphones: [
      { name: 'default', is_default: true },
      { name: 'USB Headset Mono', is_default: false },
    ],
    check_model_downloaded: true,
    resolved_model_dir: '/home/asha/.local/share/com.quorvel.app/models',
    signin_status: signedIn(),
    // Dashboard.
    usage_window: { words: 0, dictations: 0, duration_ms_total: 0, edited: 0, avg_latency_ms: 0 },
    daily_buckets: [],
    app_breakdown: [],
    // Learning, apps and snippets.
    db_health: { transcriptions: 0, corrections: 0, vocabulary: 0, app_profiles: 0, snippets: 0 },
    list_top_corrections: [],
    list_top_vocabulary: [],
    list_app_profiles: [],
    list_snippets: [],
    // Notices no desktop notification showed.
    take_page_notices: [],
    // Held shortcuts the system refused: none.
    get_shortcut_status: [],
  };
}
