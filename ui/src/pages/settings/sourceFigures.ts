// The figures of the source section written as the section shows them: the
// short count of the guide's programmes, the subscription's state, the
// colour of a TMDB rate and the relative time of the last refresh.

/** "1.2M", "12K", "1.5K", "999": one decimal below 10 000 in thousands, none above, a trailing ".0" dropped. */
export function shortCount(n: number): string {
  const trim = (s: string) => s.replace(/\.0$/, "");
  if (n >= 1_000_000) return trim((n / 1_000_000).toFixed(1)) + "M";
  if (n >= 10_000) return Math.round(n / 1000) + "K";
  if (n >= 1000) return trim((n / 1000).toFixed(1)) + "K";
  return String(n);
}

export type ExpirationState = "active" | "expiring" | "expired";

/** The subscription's state from its expiry in Unix seconds (as text), days left rounded up. */
export function expirationState(expDate: string | null | undefined, now = Date.now()): ExpirationState {
  const seconds = Number(expDate);
  if (!expDate || !Number.isFinite(seconds) || seconds <= 0) return "active";
  const daysLeft = Math.ceil((seconds * 1000 - now) / 86_400_000);
  if (daysLeft < 0) return "expired";
  return daysLeft <= 30 ? "expiring" : "active";
}

export const EXPIRATION_CLASS: Record<ExpirationState, string> = { expired: "danger", expiring: "warning", active: "success" };

/** The colour of a TMDB link rate in percent. */
export function rateColour(rate: number): string {
  if (rate <= 30) return "var(--color-error, #ef4444)";
  if (rate <= 70) return "var(--color-warning, #f59e0b)";
  return "var(--color-success, #22c55e)";
}

/** The part of a rate found from the provider and the part found by title (the title rate capped at the rate). */
export function rateSplit(rate: number, titleRate: number): { provider: number; title: number } | null {
  if (titleRate <= 0) return null;
  const title = Math.min(titleRate, rate);
  return { provider: rate - title, title };
}

/** The time since the last refresh in the language's relative-time words ("now", "5 minutes ago", "2 days ago"). */
export function relativeTime(elapsedMs: number, language: string): string {
  const format = new Intl.RelativeTimeFormat(language, { numeric: "auto" });
  const minutes = Math.max(0, Math.round(elapsedMs / 60_000));
  if (minutes < 1) return format.format(0, "second");
  if (minutes < 60) return format.format(-minutes, "minute");
  const hours = Math.round(minutes / 60);
  if (hours < 48) return format.format(-hours, "hour");
  return format.format(-Math.round(hours / 24), "day");
}
