// The channel-logo cache as the session drives it: the stored answers of the
// account database are loaded (and the stale ones dropped) with the other
// local stores when a session starts or resumes.
import { initPiconCache } from "./picons";

export async function initLogoCache(): Promise<void> {
  await initPiconCache();
}
