// What the in-player channel switcher needs while a live channel plays: the
// visible live categories, every channel, the playing one and its category,
// the favourites and the pinned categories. None for anything else.
import { useMemo } from "react";
import { liveChannelList, OTHER_CATEGORY_ID, visibleLiveCategories } from "../live/liveChannels";
import { useLiveCategorySelection } from "../live/liveSelection";
import { useSession } from "../session/SessionProvider";
import { hiddenCategoriesStore } from "../stores/HiddenCategories";
import { liveTvBookmarksStore } from "../stores/LiveTvBookmarks";
import { useStore } from "../stores/store";
import type { LiveTvData } from "./channelSwitcher";
import { usePlayer } from "./PlayerProvider";

export function useLiveTvData(): LiveTvData | null {
  const player = usePlayer();
  const { lightIndexes } = useSession();
  const favorites = useStore(liveTvBookmarksStore, (s) => s.favorites);
  const hidden = useStore(hiddenCategoriesStore);
  const selection = useLiveCategorySelection();
  const item = player.currentlyPlaying;
  const isLive =
    !!item &&
    (item.stream_type === "live" ||
      (!!lightIndexes && lightIndexes.live.has(Number(item.stream_id)) && item.episode_num === undefined && item.series_id === undefined));

  return useMemo<LiveTvData | null>(() => {
    if (!isLive || !item || !lightIndexes) return null;
    const list = liveChannelList(lightIndexes);
    const categories = visibleLiveCategories(lightIndexes);
    const known = list.categories.some((c) => c.category_id === String(item.category_id));
    return {
      categories,
      streams: list.streams,
      currentChannel: item,
      currentCategoryId: known ? String(item.category_id) : OTHER_CATEGORY_ID,
      favorites,
      pinnedCategories: selection.pinnedCategoryIds,
      togglePin: selection.togglePin,
      totalChannels: list.streams.length,
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the hidden set changes the visible categories
  }, [isLive, item, lightIndexes, favorites, selection.pinnedCategoryIds, hidden]);
}
