// Views of the main page that are not built yet: each resolves at once and
// does nothing, so the frame and the settings form can start them freely.
export async function refreshDbHealth() {}
export async function refreshMemory() {}
export function renderAccountCard() {}
export async function refreshAppProfiles() {}
export async function refreshSnippets() {}
