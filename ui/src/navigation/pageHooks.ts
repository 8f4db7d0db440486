// Work that other areas attach to page changes: the catalogue swap waits for
// a calm moment, the memory policy purges on a page change, the dashboard
// forgets its remembered view. A click on Home while the dashboard shows
// asks the dashboard to go back to its default view (a window event).
import { createLogger } from "../lib/logger";

export const DASHBOARD_RESET_EVENT = "dashboard-reset-to-default";

type Listener = () => void;
const calmListeners = new Set<Listener>();
const calmLog = createLogger("CalmMoments");

export function onCalmMoment(listener: Listener): () => void {
  calmListeners.add(listener);
  return () => calmListeners.delete(listener);
}

export function notifyCalmMoment(): void {
  for (const listener of [...calmListeners]) {
    try {
      listener();
    } catch (err) {
      calmLog.warn("listener failed:", err);
    }
  }
}

let pagePurge: Listener = () => {};
let dashboardReset: Listener = () => {};

export function setPageChangePurge(fn: Listener): void {
  pagePurge = fn;
}
export function purgeOnPageChange(): void {
  pagePurge();
}
export function setDashboardMemoryReset(fn: Listener): void {
  dashboardReset = fn;
}
export function resetDashboardMemory(): void {
  dashboardReset();
}
