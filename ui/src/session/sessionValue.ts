// What the IPTV session offers its views (useSession), and the catalogue's
// state as the status badge reads it.
import type { LightIndexes } from "../catalogue/lightIndexes";
import type { Tab } from "../navigation/NavigationProvider";
import { type ProviderCredentials } from "../vault/StorageService";

import type { SettingsContentCounts } from "./contentCounts";

export interface PendingProviderChange {
  from: string;
  to: string;
  creds: ProviderCredentials;
}

export interface SessionValue {
  isLoggedIn: boolean;
  isLoading: boolean;
  isLoadingSavedData: boolean;
  progress: number;
  hasSavedSession: boolean;
  isCheckingSavedSession: boolean;
  credentials: ProviderCredentials | null;
  accountInfo: Record<string, unknown> | null;
  lightIndexes: LightIndexes | null;
  settingsContentCounts: SettingsContentCounts | undefined;
  iptvStatus: "ok" | "warning" | "error";
  homeTab: Tab | null;
  activeProfileId: string | null;
  sourceChanged: boolean;
  pendingProviderChange: PendingProviderChange | null;
  sessionError: string | null;
  login(creds: ProviderCredentials): Promise<void>;
  resumeSession(): Promise<void>;
  refreshSources(): Promise<void>;
  logout(): Promise<void>;
  startFresh(): Promise<void>;
  fullReset(): void;
  updateCredentials(creds: ProviderCredentials): Promise<void>;
  setActiveTabAfterAuth(tab: Tab): void;
  selectProfile(id: string): Promise<void>;
  confirmProviderChange(accept: boolean): void;
  clearSessionError(): void;
  /** Stops a running login from its progress screen: the ingestion is cancelled and the form comes back. */
  cancelLogin(): Promise<void>;
}

export function catalogueStatus(ix: LightIndexes | null, partial: boolean): "ok" | "warning" | "error" {
  if (!ix) return "ok";
  if (ix.movies.size === 0 && ix.series.size === 0 && ix.live.size === 0) return "error";
  return partial ? "warning" : "ok";
}
