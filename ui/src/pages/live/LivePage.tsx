// The "live" tab: the categories sidebar and the channels of the chosen
// category, from the session's light catalogue.
import { useEffect, useMemo } from "react";
import { ErrorBoundary } from "../../components/ErrorBoundary";
import { LiveCategoriesSidebar } from "../../live/LiveCategoriesSidebar";
import { liveChannelList, visibleLiveCategories } from "../../live/liveChannels";
import { liveSelectionStore, setLiveViewMode, useLiveCategorySelection } from "../../live/liveSelection";
import { useSession } from "../../session/SessionProvider";
import { hiddenCategoriesStore } from "../../stores/HiddenCategories";
import { getEpgEnabled, preferencesStore } from "../../stores/Preferences";
import { useStore } from "../../stores/store";
import { LiveTvPage } from "./LiveTvPage";
import "../../live/live.css";

export default function LivePage() {
  const { lightIndexes } = useSession();
  const selection = useLiveCategorySelection();
  const viewMode = useStore(liveSelectionStore, (s) => s.viewMode);
  const guideEnabled = useStore(preferencesStore, () => getEpgEnabled());
  const hidden = useStore(hiddenCategoriesStore);
  const list = useMemo(() => (lightIndexes ? liveChannelList(lightIndexes) : null), [lightIndexes]);
  // eslint-disable-next-line react-hooks/exhaustive-deps -- the hidden set is what makes the categories change
  const categories = useMemo(() => (lightIndexes ? visibleLiveCategories(lightIndexes) : []), [lightIndexes, hidden]);

  useEffect(() => {
    if (!guideEnabled && viewMode === "epg") liveSelectionStore.setState((s) => ({ ...s, viewMode: "grid" }));
  }, [guideEnabled, viewMode]);

  if (!list || list.streams.length === 0) return null;
  const mode = guideEnabled ? viewMode : "grid";
  return (
    <div className="live-tab">
      <LiveCategoriesSidebar
        categories={categories}
        selectedCategory={selection.selectedCategory}
        onSelectCategory={selection.setSelectedCategory}
        pinnedCategoryIds={selection.pinnedCategoryIds}
        onTogglePin={selection.togglePin}
        totalChannels={list.streams.length}
        viewMode={guideEnabled ? mode : undefined}
        onViewModeChange={guideEnabled ? setLiveViewMode : undefined}
      />
      <ErrorBoundary context="LiveTV">
        <LiveTvPage categories={list.categories} streams={list.streams} selectedCategory={selection.selectedCategory} viewMode={mode} />
      </ErrorBoundary>
    </div>
  );
}
