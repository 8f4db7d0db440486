// Page start-up: arm the 5 s fallback that shows the window whatever happens,
// then render the first screen, which shows the window once it is in place.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { SHOW_FALLBACK_MS, showMainWindow } from "./showWindow";

const fallback = window.setTimeout(showMainWindow, SHOW_FALLBACK_MS);

function onFirstScreen(): void {
  window.clearTimeout(fallback);
  showMainWindow();
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App onReady={onFirstScreen} />
  </StrictMode>,
);
