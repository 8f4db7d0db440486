// The channels of the chosen category: the header with its count, then the
// channel grid, the guide grid, or an empty state.
import { useMemo } from "react";
import { useTranslation } from "react-i18next";
import { ChannelGrid } from "../../live/ChannelGrid";
import { GuideTv } from "../../live/GuideTv";
import type { LiveViewMode } from "../../live/LiveCategoriesSidebar";
import { channelsOfSelection, FAVORITES, OTHER_CATEGORY_ID, type LiveCategory, type LiveChannel } from "../../live/liveChannels";
import { usePlayer } from "../../player/PlayerProvider";
import { liveTvBookmarksStore } from "../../stores/LiveTvBookmarks";
import { useStore } from "../../stores/store";

export interface LiveTvPageProps {
  categories: readonly LiveCategory[];
  streams: readonly LiveChannel[];
  selectedCategory: string;
  viewMode: LiveViewMode;
}

export function LiveTvPage({ categories, streams, selectedCategory, viewMode }: LiveTvPageProps) {
  const { t } = useTranslation(["tv", "dashboard"]);
  const player = usePlayer();
  const favorites = useStore(liveTvBookmarksStore, (s) => s.favorites);
  const channels = useMemo(() => channelsOfSelection(streams, selectedCategory, favorites), [streams, selectedCategory, favorites]);
  const isFavorites = selectedCategory === FAVORITES;
  const category = categories.find((c) => c.category_id === selectedCategory);
  const title = isFavorites
    ? t("tv:favorites_title")
    : category
      ? category.category_id === OTHER_CATEGORY_ID
        ? t("dashboard:other_category")
        : category.category_name
      : t("tv:channels_default");
  const play = (c: LiveChannel) => void player.play(c);

  let content;
  if (viewMode === "epg") content = <GuideTv channels={channels} onChannelClick={play} />;
  else if (channels.length === 0)
    content = (
      <div className="live-tv-page__empty">
        <span className="live-tv-page__empty-icon" aria-hidden>
          {isFavorites ? "❤️" : "📺"}
        </span>
        <h3>{t(isFavorites ? "tv:empty_favorites_title" : "tv:empty_category_title")}</h3>
        <p>{t(isFavorites ? "tv:empty_favorites_desc" : "tv:empty_category_desc")}</p>
      </div>
    );
  else content = <ChannelGrid channels={channels} onChannelClick={play} />;

  return (
    <section className="live-tv-page" data-view-mode={viewMode}>
      <header className="live-tv-page__header">
        <h1>{title}</h1>
        <span className="live-tv-page__count">{t("tv:channels_count", { count: channels.length })}</span>
      </header>
      <div className="live-tv-page__content">{content}</div>
    </section>
  );
}
