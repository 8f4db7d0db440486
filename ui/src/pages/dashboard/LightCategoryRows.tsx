// The films and series modes: one row per catalogue category, its first ten
// titles and a "See All" card when it holds more; only rows near the visible
// area exist. A row redraws its cards when the metadata posters of its
// category change.
import { memo, useEffect, useMemo, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import type { CarouselItem } from "../../components/carousel/CarouselCard";
import { LazyCategory, VirtualCarousel } from "../../components/carousel/CarouselRows";
import { rowGeometry } from "../../components/carousel/rowGeometry";
import { catalogIconUrl } from "../../catalogue/lightCatalogue";
import type { LightIndexes, SeriesEntry } from "../../catalogue/lightIndexes";
import { requestShownM3uTitles } from "../../metadata/titleLinking";
import { categoryPosterChanges, subscribeTitlePosters, titlePosterGeneration } from "../../metadata/titleLinks";
import { hiddenCategoriesStore, isCategoryHidden } from "../../stores/HiddenCategories";
import { useStore } from "../../stores/store";
import { CATEGORY_ROW_LIMIT, groupTitlesByCategory, OTHER_CATEGORY_ID, type CategoryRow } from "./dashboardRows";

export interface LightCategoryRowsProps {
  type: "movies" | "series";
  lightIndexes: LightIndexes;
  onItemClick(id: number, tmdbId: number | undefined): void;
  onSeeAll(category: CategoryRow): void;
  gap: number;
}

interface RowProps {
  category: CategoryRow;
  type: "movie" | "series";
  iconPrefixes: readonly string[];
  onItemClick(id: number, tmdbId: number | undefined): void;
  onSeeAll(category: CategoryRow): void;
  gap: number;
  seeAllLabel: string;
  /** Changes when the metadata posters of the row's titles change. */
  postersVersion?: number;
}

function LightCategoryRowView({ category, type, iconPrefixes, onItemClick, onSeeAll, gap, seeAllLabel, postersVersion }: RowProps) {
  const items = useMemo(() => {
    const cards: CarouselItem[] = category.titles.slice(0, CATEGORY_ROW_LIMIT).map((e: SeriesEntry) => ({
      id: e.id,
      title: e.name,
      image: catalogIconUrl(e, iconPrefixes),
      mediaType: type,
      tmdbId: e.tmdbId > 0 ? e.tmdbId : undefined,
      streamId: e.id,
      onClick: () => onItemClick(e.id, e.tmdbId > 0 ? e.tmdbId : undefined),
    }));
    if (category.titles.length > CATEGORY_ROW_LIMIT)
      cards.push({ id: `see-all-${category.id}`, title: seeAllLabel, image: "", isActionButton: true, onClick: () => onSeeAll(category) });
    return cards;
    // The posters change in place on the same entries; their version marks it.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [category, type, iconPrefixes, onItemClick, onSeeAll, seeAllLabel, postersVersion]);
  // A shown row's playlist titles without an id are searched in the home batch.
  useEffect(() => {
    const first = category.titles.slice(0, CATEGORY_ROW_LIMIT).filter((e) => !(e.tmdbId > 0));
    requestShownM3uTitles(first.map((e) => ({ kind: type, id: e.id })));
  }, [category, type]);
  return (
    <section className="iptv-category-section" data-see-all={category.titles.length > CATEGORY_ROW_LIMIT ? "true" : "false"}>
      <h2 className="iptv-category-title">{category.name}</h2>
      <VirtualCarousel items={items} gap={gap} />
    </section>
  );
}

export const LightCategoryRow = memo(LightCategoryRowView);
LightCategoryRow.displayName = "LightCategoryRow";

export function LightCategoryRows({ type, lightIndexes, onItemClick, onSeeAll, gap }: LightCategoryRowsProps) {
  const { t } = useTranslation();
  const hidden = useStore(hiddenCategoriesStore);
  const kind = type === "movies" ? "movie" : "series";
  useSyncExternalStore(subscribeTitlePosters, titlePosterGeneration);
  const otherName = t("dashboard:other_category");
  const rows = useMemo(
    () => groupTitlesByCategory(lightIndexes, kind, (id) => isCategoryHidden(id, kind), otherName),
    // The hidden set is read through isCategoryHidden; its identity marks a change.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [lightIndexes, kind, otherName, hidden],
  );
  if (rows.length === 0) return <div className="iptv-mode-empty">{t("dashboard:no_categories_available")}</div>;
  const rem = parseFloat(getComputedStyle(document.documentElement).fontSize) || 16;
  const height = rowGeometry(rem, window.innerWidth, gap).rowHeight + 3 * rem;
  return (
    <div className="iptv-category-rows">
      {rows.map((c) => (
        <LazyCategory key={c.id} height={height}>
          <LightCategoryRow
            category={c}
            type={kind}
            iconPrefixes={lightIndexes.iconPrefixes}
            onItemClick={onItemClick}
            onSeeAll={onSeeAll}
            gap={gap}
            seeAllLabel={t("dashboard:see_all")}
            postersVersion={c.id === OTHER_CATEGORY_ID ? titlePosterGeneration() : categoryPosterChanges(c.id)}
          />
        </LazyCategory>
      ))}
    </div>
  );
}
