// The live-TV page's selection, kept for the session across tab changes: the
// chosen category (the favourites at first) and the view mode. The IPTV
// session resets it when it logs out (sign-out, leaving the guest space, a
// lost account session) and when it loads another provider's catalogue.
import { purgeOnPageChange } from "../playback/MemoryPurge";
import { createStore, useStore } from "../stores/store";
import { liveTvBookmarksStore, togglePinnedCategory } from "../stores/LiveTvBookmarks";
import { FAVORITES } from "./liveChannels";
import type { LiveViewMode } from "./LiveCategoriesSidebar";

export const liveSelectionStore = createStore<{ category: string; viewMode: LiveViewMode }>({ category: FAVORITES, viewMode: "grid" });

export function resetLiveSelection(): void {
  liveSelectionStore.setState({ category: FAVORITES, viewMode: "grid" });
}

/** Shows the channel grid or the guide; the web view is trimmed as for a page change. */
export function setLiveViewMode(viewMode: LiveViewMode): void {
  liveSelectionStore.setState((s) => ({ ...s, viewMode }));
  void purgeOnPageChange();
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
