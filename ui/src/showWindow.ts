// The window "main" is created hidden; the page shows it once, when its first
// screen is in place or when the start-up fallback fires.
import { invoke } from "./bridge";

export const SHOW_FALLBACK_MS = 5000;

let shown = false;

export function showMainWindow(): void {
  if (shown) return;
  shown = true;
  invoke("plugin:window|show", { label: "main" }).catch((err) =>
    console.warn("[Startup] the window could not be shown:", err),
  );
}
