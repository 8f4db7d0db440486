// The web view's memory level around playback: short trim cycles after a
// page change or a scroll while browsing, the Low level for the whole of a
// playback (page trims refused meanwhile), and a brief in-player cycle after
// a stream starts or a channel changes. Failures only reach the developer log.
import { setMemoryLow, setMemoryNormal, trimMemory, trimMemoryInPlayer } from "../backend/player";
import { errorMessage } from "../lib/logger";
import { devLog } from "../stores/devLog";

const SCROLL_DEBOUNCE_MS = 1000;
let purging = false;
let playerMode = false;
let debounce: ReturnType<typeof setTimeout> | null = null;

const memoryLog = (message: string) => devLog("memory", message);

function cancelDebounce(): void {
  if (debounce !== null) clearTimeout(debounce);
  debounce = null;
}

export async function requestMemoryPurge(source: string): Promise<void> {
  if (playerMode) return memoryLog(`🛡 Purge bloquée (player actif) — source: ${source}`);
  if (purging) return memoryLog(`⏭ Purge ignorée (déjà en cours) — source: ${source}`);
  purging = true;
  memoryLog(`🧹 Purge déclenchée — source: ${source}`);
  try {
    await trimMemory();
    memoryLog(`✅ Purge terminée — source: ${source}`);
  } catch (err) {
    memoryLog(`❌ Erreur purge: ${errorMessage(err)}`);
  } finally {
    purging = false;
  }
}

export function purgeOnPageChange(): Promise<void> {
  cancelDebounce();
  return requestMemoryPurge("page-change");
}

export function schedulePurgeAfterScroll(): void {
  cancelDebounce();
  debounce = setTimeout(() => {
    debounce = null;
    void requestMemoryPurge("scroll-debounce");
  }, SCROLL_DEBOUNCE_MS);
}

export async function enterPlayerMode(): Promise<void> {
  playerMode = true;
  memoryLog("🎬 Player mode ON → set_memory_low (purges classiques bloquées)");
  cancelDebounce();
  try {
    await setMemoryLow();
  } catch (err) {
    memoryLog(`❌ Erreur enterPlayerMode: ${errorMessage(err)}`);
  }
}

export async function exitPlayerMode(): Promise<void> {
  playerMode = false;
  memoryLog("🎬 Player mode OFF → set_memory_normal (purges classiques réactivées)");
  try {
    await setMemoryNormal();
  } catch (err) {
    memoryLog(`❌ Erreur exitPlayerMode: ${errorMessage(err)}`);
  }
  await purgeOnPageChange();
}

export async function purgeInPlayerMode(): Promise<void> {
  memoryLog("📺 In-player purge → trim_memory_in_player");
  try {
    await trimMemoryInPlayer();
  } catch (err) {
    memoryLog(`❌ Erreur purgeInPlayerMode: ${errorMessage(err)}`);
  }
}
