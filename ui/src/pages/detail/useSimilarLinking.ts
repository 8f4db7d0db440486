// Similar films the catalogue lists without a metadata id: 1500 ms after the
// recommendations are known, and while the page is open, catalogue films whose
// names surely name one of them are linked. The returned count rises when
// any was, so that the similar row is built again.
import { useEffect, useState } from "react";
import type { LightIndexes } from "../../catalogue/lightIndexes";
import { linkSimilarTitles, needsTitleLinking } from "../../metadata/titleLinking";

export const SIMILAR_LINKING_DELAY_MS = 1500;

interface Recommendation {
  id?: number;
  title?: string;
  original_title?: string;
  release_date?: string;
}

export function useSimilarLinking(
  indexes: LightIndexes | null | undefined,
  recommendations: readonly Recommendation[] | undefined,
): number {
  const [linked, setLinked] = useState(0);
  useEffect(() => {
    if (!indexes || !recommendations?.length || !needsTitleLinking(indexes)) return;
    let open = true;
    const timer = setTimeout(() => {
      const candidates = recommendations
        .filter((r) => Number.isInteger(r.id) && (r.id as number) > 0)
        .map((r) => {
          const year = Number.parseInt(String(r.release_date ?? "").slice(0, 4), 10);
          return {
            kind: "movie" as const,
            tmdbId: r.id as number,
            titles: [r.title, r.original_title].filter((t): t is string => typeof t === "string" && t !== ""),
            year: Number.isFinite(year) ? year : undefined,
          };
        });
      void linkSimilarTitles(indexes, candidates, () => open).then((n) => {
        if (n > 0 && open) setLinked((c) => c + n);
      });
    }, SIMILAR_LINKING_DELAY_MS);
    return () => {
      open = false;
      clearTimeout(timer);
    };
  }, [indexes, recommendations]);
  return linked;
}
