// The live categories beside the channel grid: the favourites, the pinned
// categories, then every category, each with its pin button; on the page a
// switch between the channel grid and the guide sits on top.
import type { MouseEvent } from "react";
import { useTranslation } from "react-i18next";
import { FAVORITES, OTHER_CATEGORY_ID, type LiveCategory } from "./liveChannels";

export type LiveViewMode = "grid" | "epg";

export interface LiveCategoriesSidebarProps {
  categories: readonly LiveCategory[];
  selectedCategory: string;
  onSelectCategory(id: string): void;
  pinnedCategoryIds: ReadonlySet<string>;
  onTogglePin(id: string): void;
  totalChannels: number;
  viewMode?: LiveViewMode;
  onViewModeChange?: (mode: LiveViewMode) => void;
}

export function LiveCategoriesSidebar(p: LiveCategoriesSidebarProps) {
  const { t } = useTranslation(["tv", "dashboard"]);
  const nameOf = (c: LiveCategory) => (c.category_id === OTHER_CATEGORY_ID ? t("dashboard:other_category") : c.category_name);
  const pinned = p.categories.filter((c) => p.pinnedCategoryIds.has(c.category_id));
  const entry = (c: LiveCategory, section: string) => {
    const isPinned = p.pinnedCategoryIds.has(c.category_id);
    const pin = (e: MouseEvent) => {
      e.stopPropagation();
      p.onTogglePin(c.category_id);
    };
    return (
      <div
        key={`${section}-${c.category_id}`}
        className={`tv-categories-sidebar__item${p.selectedCategory === c.category_id ? " active" : ""}`}
        role="button"
        tabIndex={0}
        data-category-id={c.category_id}
        onClick={() => p.onSelectCategory(c.category_id)}
        onKeyDown={(e) => (e.key === "Enter" || e.key === " ") && p.onSelectCategory(c.category_id)}>
        <span className="tv-categories-sidebar__name">{nameOf(c)}</span>
        <button
          type="button"
          className={`tv-categories-sidebar__pin${isPinned ? " is-pinned" : ""}`}
          title={t(isPinned ? "tv:unpin" : "tv:pin")}
          aria-label={t(isPinned ? "tv:unpin" : "tv:pin")}
          onClick={pin}>
          {isPinned ? "📌" : "📍"}
        </button>
      </div>
    );
  };
  return (
    <aside className="tv-categories-sidebar">
      <div className="tv-categories-sidebar__header">
        {p.viewMode && p.onViewModeChange ? (
          <div className="tv-categories-sidebar__switch">
            {(["grid", "epg"] as const).map((mode) => (
              <button
                key={mode}
                type="button"
                data-view-mode={mode}
                className={p.viewMode === mode ? "active" : ""}
                onClick={() => p.onViewModeChange!(mode)}>
                {t(mode === "grid" ? "tv:sidebar_title" : "tv:sidebar_guide")}
              </button>
            ))}
          </div>
        ) : (
          <>
            <h2>{t("tv:sidebar_title")}</h2>
            <span className="tv-categories-sidebar__count">{p.totalChannels}</span>
          </>
        )}
      </div>
      <div className="tv-categories-sidebar__fixed">
        <div
          className={`tv-categories-sidebar__item tv-categories-sidebar__favorites${p.selectedCategory === FAVORITES ? " active" : ""}`}
          role="button"
          tabIndex={0}
          data-category-id={FAVORITES}
          onClick={() => p.onSelectCategory(FAVORITES)}
          onKeyDown={(e) => (e.key === "Enter" || e.key === " ") && p.onSelectCategory(FAVORITES)}>
          <span aria-hidden>♥</span> <span className="tv-categories-sidebar__name">{t("tv:sidebar_favorites")}</span>
        </div>
        {pinned.length > 0 && (
          <div className="tv-categories-sidebar__pinned">
            <div className="tv-categories-sidebar__label">{t("tv:sidebar_pinned")}</div>
            {pinned.map((c) => entry(c, "pinned"))}
          </div>
        )}
        <hr className="tv-categories-sidebar__divider" />
      </div>
      <div className="tv-categories-sidebar__scroll">
        <div className="tv-categories-sidebar__label">{t("tv:sidebar_all")}</div>
        {p.categories.map((c) => entry(c, "all"))}
      </div>
    </aside>
  );
}
