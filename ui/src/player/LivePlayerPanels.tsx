// The live channel's panels over the playing picture: the channel switcher
// (with its "TV Channels" button) and the now/next banner. Present only while
// a live channel plays; a chosen channel replaces the stream in place.
import { useMemo } from "react";
import { useTranslation } from "react-i18next";
import { liveChannelList, OTHER_CATEGORY_ID, visibleLiveCategories } from "../live/liveChannels";
import { useLiveCategorySelection } from "../live/liveSelection";
import { useSession } from "../session/SessionProvider";
import { hiddenCategoriesStore } from "../stores/HiddenCategories";
import { liveTvBookmarksStore } from "../stores/LiveTvBookmarks";
import { useStore } from "../stores/store";
import { ChannelSwitcher } from "./ChannelSwitcher";
import { useChannelSwitcher, type LiveTvData } from "./channelSwitcher";
import { useChannelEpg } from "./guideBanner";
import { PlayerEpgBanner } from "./PlayerEpgBanner";
import { usePlayer } from "./PlayerProvider";

export function LivePlayerPanels({ controlsVisible = false }: { controlsVisible?: boolean }) {
  const { t } = useTranslation("player");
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

  const liveTvData = useMemo<LiveTvData | null>(() => {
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

  const switcher = useChannelSwitcher(liveTvData);
  const epg = useChannelEpg(item, isLive, controlsVisible);
  if (!liveTvData || !item) return null;
  return (
    <div className="live-player-panels">
      <button
        type="button"
        className="live-player-panels__toggle"
        onClick={switcher.toggle}
        style={{ left: `calc(${switcher.leftMarginRatio * 100}vw + 1rem)` }}>
        📺 {t("channel_list")}
      </button>
      <ChannelSwitcher
        liveTvData={liveTvData}
        isOpen={switcher.isOpen}
        selectedCategoryId={switcher.selectedCategoryId}
        onSelectCategory={switcher.selectCategory}
        filteredChannels={switcher.filteredChannels}
        activeChannelId={switcher.activeChannelId}
        onChannelClick={(c) => void player.switchChannel(c)}
        onClose={switcher.close}
      />
      <PlayerEpgBanner
        channelName={String(item.name ?? "")}
        channelIcon={item.stream_icon}
        nowProgram={epg.nowProgram}
        nextProgram={epg.nextProgram}
        isVisible={epg.isVisible}
      />
    </div>
  );
}
