// The device clock corrected by the hosted service's clock. Every answer of
// the hosted client is an observation; the offset follows them smoothly and
// is replaced only on a jump seen in a freshly issued token.
import { createLogger } from "./logger";

const log = createLogger("sync");

const YEAR_MS = 365 * 24 * 3600 * 1000;
const JUMP_MS = 60_000;

let offset: number | null = null;

export function serverNow(): number {
  return offset === null ? Date.now() : Math.round(Date.now() + offset);
}

/** Observes server time S against device time D; returns whether it was taken. */
export function observeServerTime(server: number, device: number, mayReplace: boolean): boolean {
  if (!Number.isFinite(server) || !Number.isFinite(device) || Math.abs(server - device) > YEAR_MS) return false;
  const d = server - device;
  const jump = offset !== null && Math.abs(d - offset) > JUMP_MS;
  if (jump && !mayReplace) return false;
  if (offset === null || jump) {
    offset = d;
    if (Math.abs(d) > JUMP_MS) {
      log.warn(
        `Horloge de l'appareil décalée de ${Math.round(d / 60_000)} min par rapport au serveur : les modifications synchronisées prennent l'heure du serveur`,
      );
    }
  } else {
    offset = offset + (d - offset) * 0.25;
  }
  return true;
}

export function serverClockOffset(): number | null {
  return offset;
}

/** Test hook. */
export function resetServerClock(): void {
  offset = null;
}
