// Opening an address with the system's handler (the shell's opener); an
// address it refuses is shown in a dialog instead.
import { openUrl } from "../backend/plugins";
import { createLogger } from "../lib/logger";
import { showLinkFallback } from "../lib/notices";

const linkLog = createLogger("ExternalLink");

/** Opens an address with the system's handler; never fails. */
export async function openExternalLink(url: string): Promise<void> {
  try {
    await openUrl(url);
  } catch (err) {
    linkLog.warn(`Lien non ouvert, adresse affichée : ${url}`, err);
    showLinkFallback(url);
  }
}
