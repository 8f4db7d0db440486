// The global status line and the dialog that shows an address that could not
// be opened; both listen for the notices of lib/notices.ts.
import { useEffect, useState } from "react";
import { createPortal } from "react-dom";
import { useTranslation } from "react-i18next";
import { APP_NOTICE_EVENT, LINK_FALLBACK_EVENT, type AppNoticeDetail } from "../lib/notices";
import { ConfirmDialog } from "./ConfirmDialog";

const DEFAULT_NOTICE_MS = 4000;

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
