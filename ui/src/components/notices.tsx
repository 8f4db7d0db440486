// The global status line, the opener of external addresses and the dialog
// that shows an address that could not be opened.
import { useEffect, useState } from "react";
import { createPortal } from "react-dom";
import { useTranslation } from "react-i18next";
import { invoke } from "../bridge";
import { createLogger } from "../lib/logger";
import { ConfirmDialog } from "./ConfirmDialog";

export const APP_NOTICE_EVENT = "zoq:app-notice";
export const LINK_FALLBACK_EVENT = "zoq:link-fallback";
const DEFAULT_NOTICE_MS = 4000;

export type AppNoticeDetail = string | { key: string; values?: Record<string, unknown>; ms?: number };

export function showAppNotice(key: string, options: { values?: Record<string, unknown>; ms?: number } = {}): void {
  const detail: AppNoticeDetail = options.values === undefined && options.ms === undefined ? key : { key, ...options };
  window.dispatchEvent(new CustomEvent(APP_NOTICE_EVENT, { detail }));
}

interface StoredNotice {
  key: string;
  values?: Record<string, unknown>;
  ms?: number;
  at: number;
}

export function AppNotice() {
  const { t } = useTranslation("common");
  const [notice, setNotice] = useState<StoredNotice | null>(null);
  useEffect(() => {
    const onNotice = (e: Event) => {
      const detail = (e as CustomEvent<AppNoticeDetail>).detail;
      if (typeof detail === "string") setNotice({ key: detail, at: Date.now() });
      else if (detail && typeof detail.key === "string") setNotice({ ...detail, at: Date.now() });
    };
    window.addEventListener(APP_NOTICE_EVENT, onNotice);
    return () => window.removeEventListener(APP_NOTICE_EVENT, onNotice);
  }, []);
  useEffect(() => {
    if (!notice) return;
    const id = setTimeout(() => setNotice(null), notice.ms ?? DEFAULT_NOTICE_MS);
    return () => clearTimeout(id);
  }, [notice]);
  return createPortal(
    <div className="app-notice" role="status">
      {notice ? t(notice.key, notice.values ?? {}) : ""}
    </div>,
    document.body,
  );
}

const linkLog = createLogger("ExternalLink");

/** Opens an address with the system's handler; never fails. */
export async function openExternalLink(url: string): Promise<void> {
  try {
    await invoke("plugin:opener|open_url", { url });
  } catch (err) {
    linkLog.warn(`Lien non ouvert, adresse affichée : ${url}`, err);
    window.dispatchEvent(new CustomEvent(LINK_FALLBACK_EVENT, { detail: url }));
  }
}

export function LinkFallbackDialog() {
  const { t } = useTranslation("common");
  const [url, setUrl] = useState<string | null>(null);
  useEffect(() => {
    const onFallback = (e: Event) => setUrl(String((e as CustomEvent<string>).detail));
    window.addEventListener(LINK_FALLBACK_EVENT, onFallback);
    return () => window.removeEventListener(LINK_FALLBACK_EVENT, onFallback);
  }, []);
  if (url === null) return null;
  return createPortal(
    <ConfirmDialog
      isOpen
      title={t("common:link_fallback_title")}
      message={t("common:link_fallback_message", { url })}
      cancelText={t("common:close")}
      danger={false}
      onCancel={() => setUrl(null)}
    />,
    document.body,
  );
}
