// The page's two notices travel as window events, so that any layer can
// raise them and the views of components/Notices.tsx, mounted once at the
// root, show them: the status line, and an address that could not be opened.

export const APP_NOTICE_EVENT = "zoq:app-notice";
export const LINK_FALLBACK_EVENT = "zoq:link-fallback";

export type AppNoticeDetail = string | { key: string; values?: Record<string, unknown>; ms?: number };

export function showAppNotice(key: string, options: { values?: Record<string, unknown>; ms?: number } = {}): void {
  const detail: AppNoticeDetail = options.values === undefined && options.ms === undefined ? key : { key, ...options };
  window.dispatchEvent(new CustomEvent(APP_NOTICE_EVENT, { detail }));
}

/** Shows an address the system could not open, for the user to copy. */
export function showLinkFallback(url: string): void {
  window.dispatchEvent(new CustomEvent(LINK_FALLBACK_EVENT, { detail: url }));
}
