// The My List button: a plus, or a check mark once the title is in the list
// (the style sheet shows one of the two by the "added" class).
import type { MouseEvent } from "react";

export interface WatchlistButtonProps {
  isAdded: boolean;
  onClick(event: MouseEvent<HTMLButtonElement>): void;
  size?: "sm" | "md";
  title?: string;
  className?: string;
  focusable?: boolean;
}

export function WatchlistButton({ isAdded, onClick, size = "sm", title, className, focusable = true }: WatchlistButtonProps) {
  const classes = ["watchlist-btn", `watchlist-btn--${size}`, isAdded ? "watchlist-btn--added" : "", className ?? ""]
    .filter(Boolean)
    .join(" ");
  return (
    <button
      type="button"
      className={classes}
      title={title}
      aria-label={title}
      aria-pressed={isAdded}
      tabIndex={focusable ? undefined : -1}
      onClick={onClick}>
      <svg className="watchlist-btn__icon watchlist-btn__icon--plus" viewBox="0 0 161.12 161.12" aria-hidden="true">
        <rect x="70.56" y="0" width="20" height="161.12" fill="currentColor" />
        <rect x="0" y="70.56" width="161.12" height="20" fill="currentColor" />
      </svg>
      <svg className="watchlist-btn__icon watchlist-btn__icon--check" viewBox="0 0 174.74 159.46" aria-hidden="true">
        <polyline points="12,86 62,140 163,18" fill="none" stroke="currentColor" strokeWidth="22" />
      </svg>
    </button>
  );
}
