// Page start-up: error reporting, the window-show fallback, the texts and the
// platform probe, then the provider tree down to the application root.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./styles/index.css";
import { ErrorBoundary } from "./components/ErrorBoundary";
import { AppNotice, LinkFallbackDialog } from "./components/Notices";
import { setDeviceReset } from "./stores/databaseDamage";
import { ERROR_REPORTING_DSN, RELEASE, REPORT_SCRUB_RULES } from "./config/appConfig";
import { initTexts } from "./i18n";
import { createLogger } from "./lib/logger";
import { initErrorReporting } from "./lib/reporting/errorReporting";
import { probePlatform } from "./platform/platform";
import { installCloudWritersForSync } from "./sync/cloudWriters";
import { App } from "./startup/App";
import { Providers } from "./startup/Providers";
import { SHOW_FALLBACK_MS, showMainWindow } from "./startup/showWindow";

declare global {
  interface Window {
    __hideAppLoader?: () => void;
  }
}

const log = createLogger("Startup");

installCloudWritersForSync();

// The damaged-database notice runs the full reset without options; its module loads on demand.
setDeviceReset(async () => (await import("./session/fullReset")).performFullReset());

/** Finishes the local cleanup of an interrupted account deletion (it restarts the program when one ran). */
async function recoverInterruptedDeletion(): Promise<void> {
  const { resumeInterruptedAccountDeletion } = await import("./session/accountActions");
  await resumeInterruptedAccountDeletion();
}

async function prepare(): Promise<void> {
  await Promise.all([initTexts(), probePlatform()]);
  await recoverInterruptedDeletion();
}

export async function start(): Promise<void> {
  initErrorReporting({ dsn: ERROR_REPORTING_DSN, release: RELEASE, rules: REPORT_SCRUB_RULES });
  window.__hideAppLoader = showMainWindow;
  window.setTimeout(showMainWindow, SHOW_FALLBACK_MS);
  try {
    await prepare();
  } catch (err) {
    log.error("Préparation en échec, démarrage avec les valeurs par défaut :", err);
  }
  createRoot(document.getElementById("root")!).render(
    <StrictMode>
      <ErrorBoundary context="App">
        <Providers>
          <App />
          <AppNotice />
          <LinkFallbackDialog />
        </Providers>
      </ErrorBoundary>
    </StrictMode>,
  );
}

void start();
