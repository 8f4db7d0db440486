// The user's own dashboard rows: continue watching and My List, read again
// on every position or My List change.
import { useCallback, useEffect, useState } from "react";
import { type LightIndexes } from "../../catalogue/lightIndexes";
import { WATCHLIST_UPDATED, getWatchlistItems, type WatchlistItem } from "../../watchlist/Watchlist";
import { createLogger } from "../../lib/logger";
import { subscribeTmdbCache } from "../../metadata/TmdbCacheSqlite";
import { PROGRESS_EVENT } from "../../playback/PlaybackProgress";
import { getContinueWatching, type ContinueWatchingEntry } from "../../playback/SmartContinue";

const log = createLogger("Dashboard");

// The user's lists at module level, so that a remount shows the last ones at once.
let lastContinue: ContinueWatchingEntry[] = [];
let lastWatchlist: WatchlistItem[] = [];

/** Continue watching and My List for the catalogue shown; `dropContinue` takes an entry off at once. */
export function useUserRows(lightIndexes: LightIndexes) {
  const [continueList, setContinue] = useState(lastContinue);
  const [watchlist, setWatchlist] = useState(lastWatchlist);

  // The user's rows.
  useEffect(() => {
    let live = true;
    const readContinue = () =>
      getContinueWatching().then(
        (list) => live && setContinue((lastContinue = list)),
        (err) => log.warn("Failed to load continue watching:", err),
      );
    const readWatchlist = () =>
      getWatchlistItems(lightIndexes).then(
        (list) => live && setWatchlist((lastWatchlist = list)),
        (err) => createLogger("Watchlist").warn("Chargement de Ma liste en échec :", err),
      );
    void readContinue();
    void readWatchlist();
    window.addEventListener(PROGRESS_EVENT, readContinue);
    window.addEventListener(WATCHLIST_UPDATED, readWatchlist);
    // New metadata details give My List items their names and posters.
    const unsubscribe = subscribeTmdbCache(() => void readWatchlist());
    return () => {
      live = false;
      window.removeEventListener(PROGRESS_EVENT, readContinue);
      window.removeEventListener(WATCHLIST_UPDATED, readWatchlist);
      unsubscribe();
    };
  }, [lightIndexes]);

  const dropContinue = useCallback(
    (entry: ContinueWatchingEntry) => setContinue((lastContinue = lastContinue.filter((e) => e !== entry))),
    [],
  );
  return { continueList, watchlist, dropContinue };
}
