// The live-TV page's selection, kept for the session across tab changes: the
// chosen category (the favourites at first) and the view mode. Sign-out
// resets it with the other session state.
import { createStore, useStore } from "../stores/store";
import { liveTvBookmarksStore, togglePinnedCategory } from "../stores/LiveTvBookmarks";
import { FAVORITES } from "./liveChannels";
import type { LiveViewMode } from "./LiveCategoriesSidebar";

export const liveSelectionStore = createStore<{ category: string; viewMode: LiveViewMode }>({ category: FAVORITES, viewMode: "grid" });

export function resetLiveSelection(): void {
  liveSelectionStore.setState({ category: FAVORITES, viewMode: "grid" });
}

export function useLiveCategorySelection() {
  const selectedCategory = useStore(liveSelectionStore, (s) => s.category);
  const pinnedCategoryIds = useStore(liveTvBookmarksStore, (s) => s.pinned);
  return {
    selectedCategory,
    setSelectedCategory: (category: string) => liveSelectionStore.setState((s) => ({ ...s, category })),
    pinnedCategoryIds,
    togglePin: (id: string) => void togglePinnedCategory(id),
  };
}
