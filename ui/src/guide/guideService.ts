// The programme guide service as the session drives it. Inert for now: the
// guide download from the public XMLTV file, its automatic daily sync and the
// clean-up of ended programmes fill these bodies later, behind the same calls.

/** Stops a running guide download (a new login or a logout must not see it finish). */
export function stopGuideSync(): void {}

/** Deletes the programmes that have ended. */
export async function deleteEndedProgrammes(): Promise<void> {}

/** Starts the automatic guide sync when the guide is enabled. */
export function startAutoGuideSync(): void {}
