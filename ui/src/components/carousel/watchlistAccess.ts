// What a card needs of My List, handed down by the page that draws the rows
// (views never reach the store themselves).
import { createContext, useContext } from "react";

export type MediaKind = "movie" | "series";

export interface WatchlistAccess {
  isInWatchlist(streamId: number, tmdbId: number, kind: MediaKind): Promise<boolean>;
  /** Toggles and answers the new membership, or null when unknown. */
  toggle(streamId: number, tmdbId: number, kind: MediaKind): Promise<boolean | null>;
  /** The event name the store sends after each change. */
  event: string;
}

export const WatchlistAccessContext = createContext<WatchlistAccess | null>(null);
export const useWatchlistAccess = () => useContext(WatchlistAccessContext);
