// Work that other areas attach to page changes: the catalogue swap waits for
// a calm moment, the dashboard page (loaded on demand, out of this layer's
// reach) forgets its remembered view. A click on Home while the dashboard
// shows asks the dashboard to go back to its default view (a window event).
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

// Nothing to forget until the dashboard's module has loaded and set its own.
let dashboardReset: Listener = () => {};

export function setDashboardMemoryReset(fn: Listener): void {
  dashboardReset = fn;
}
export function resetDashboardMemory(): void {
  dashboardReset();
}
