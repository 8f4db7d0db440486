// Whether a detail page's title is in My List, read again whenever the list
// changes, and the toggle of the page's My List button. A title with a TMDB id
// is looked up by that id; one without, by its catalogue number.
import { useCallback, useEffect, useState } from "react";
import { WATCHLIST_UPDATED, isInWatchlist, toggleWatchlistWithNotice } from "../../watchlist/Watchlist";

export function useWatchlistMembership(
  catalogueId: number,
  tmdbId: number,
  kind: "movie" | "series",
): { inList: boolean; toggle: () => void } {
  const [inList, setInList] = useState(false);

  useEffect(() => {
    if (tmdbId <= 0 && catalogueId <= 0) return;
    let live = true;
    const read = () =>
      void isInWatchlist(tmdbId > 0 ? 0 : catalogueId, tmdbId, kind).then(
        (v) => live && setInList(v),
        () => undefined,
      );
    read();
    window.addEventListener(WATCHLIST_UPDATED, read);
    return () => {
      live = false;
      window.removeEventListener(WATCHLIST_UPDATED, read);
    };
  }, [catalogueId, tmdbId, kind]);

  const toggle = useCallback(() => {
    if (tmdbId <= 0 && catalogueId <= 0) return;
    void toggleWatchlistWithNotice(catalogueId, tmdbId > 0 ? tmdbId : 0, kind).then((v) => v !== null && setInList(v));
  }, [catalogueId, tmdbId, kind]);

  return { inList, toggle };
}
