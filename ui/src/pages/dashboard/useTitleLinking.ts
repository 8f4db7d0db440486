// The dashboard's background title linking: 4 s after the base rows are
// loaded, the catalogue's titles without a metadata id are linked by the
// titles of the dashboard's lists; while the lists were not gathered yet and
// the catalogue still needs linking, again after 8 s and 18 s. Once through,
// a catalogue that needed linking has its week's novelties looked up, and
// `onNewArrivals` redraws the new-this-week rows when any was linked.
import { useEffect, useState } from "react";
import type { LightIndexes } from "../../catalogue/lightIndexes";
import { dashboardListsGathered, linkDashboardTitles, linkNewArrivals, needsTitleLinking } from "../../metadata/titleLinking";

export const TITLE_LINKING_DELAYS_MS = [4000, 8000, 18000] as const;

/** Gives whether the linking is still under way for a catalogue that needs it (its empty rows show skeletons). */
export function useTitleLinking(indexes: LightIndexes | null, rowsLoading: boolean, onNewArrivals: () => void): boolean {
  const [linking, setLinking] = useState(false);
  useEffect(() => {
    if (!indexes || rowsLoading) return;
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const needed = needsTitleLinking(indexes);
    setLinking(needed);
    const finish = async () => {
      if (live) setLinking(false);
      if (!needed || !live) return;
      if ((await linkNewArrivals(indexes, () => live)) > 0 && live) onNewArrivals();
    };
    const attempt = (n: number) => {
      timer = setTimeout(async () => {
        const linked = await linkDashboardTitles(indexes, () => live);
        if (!live) return;
        const retry =
          linked === 0 && needsTitleLinking(indexes) && !dashboardListsGathered(indexes) && n + 1 < TITLE_LINKING_DELAYS_MS.length;
        if (retry) attempt(n + 1);
        else void finish();
      }, TITLE_LINKING_DELAYS_MS[n]);
    };
    attempt(0);
    return () => {
      live = false;
      clearTimeout(timer);
    };
    // onNewArrivals is read when the run ends; a new one does not restart it.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [indexes, rowsLoading]);
  return linking;
}
