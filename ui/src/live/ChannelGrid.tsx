// The virtualised channel grid: only the visible cards (plus two rows of
// overscan) exist, so a category of thousands of channels mounts a few
// dozen cards.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type CSSProperties } from "react";
import { useTranslation } from "react-i18next";
import { FixedSizeGrid, type GridChildComponentProps } from "react-window";
import { getEpgEnabled } from "../stores/Preferences";
import { liveTvBookmarksStore, toggleFavorite } from "../stores/LiveTvBookmarks";
import { preferencesStore } from "../stores/Preferences";
import { useStore } from "../stores/store";
import { ChannelCard } from "./ChannelCard";
import { channelGridGeometry } from "./gridGeometry";
import { clockTime, guideIdOf, type LiveChannel } from "./liveChannels";
import { useNowPrograms } from "./useNowPrograms";
import type { NowProgram } from "../guide/guideService";

export interface ChannelGridProps {
  channels: readonly LiveChannel[];
  onChannelClick(channel: LiveChannel): void;
  showFavorites?: boolean;
  maxColumns?: number;
}

interface CellData {
  channels: readonly LiveChannel[];
  columns: number;
  gap: number;
  favorites: ReadonlySet<number>;
  showFavorites: boolean;
  now: ReadonlyMap<string, NowProgram>;
  onChannelClick(channel: LiveChannel): void;
}

function Cell({ columnIndex, rowIndex, style, data }: GridChildComponentProps<CellData>) {
  const i = rowIndex * data.columns + columnIndex;
  const channel = data.channels[i];
  if (!channel) return <div style={style} />;
  const program = data.now.get(guideIdOf(channel));
  const id = Number(channel.stream_id);
  const cellStyle: CSSProperties = { ...style, padding: data.gap / 2, boxSizing: "border-box" };
  return (
    <div style={cellStyle} data-stream-id={channel.stream_id} className="channel-grid__cell">
      <ChannelCard
        channelName={channel.name}
        streamIcon={channel.stream_icon}
        onClick={() => data.onChannelClick(channel)}
        isFavorite={data.favorites.has(id)}
        onToggleFavorite={data.showFavorites ? () => void toggleFavorite(id) : undefined}
        epgTitle={program?.title}
        epgTimeRange={program ? `${clockTime(program.startTs)} - ${clockTime(program.stopTs)}` : undefined}
        epgProgress={program?.progress}
      />
    </div>
  );
}

export function ChannelGrid({ channels, onChannelClick, showFavorites = true, maxColumns }: ChannelGridProps) {
  const { t } = useTranslation("tv");
  const box = useRef<HTMLDivElement>(null);
  const [size, setSize] = useState<{ width: number; height: number } | null>(null);
  const empty = channels.length === 0;
  const measure = useCallback(() => {
    const el = box.current;
    if (el) setSize({ width: el.clientWidth, height: el.clientHeight });
  }, []);
  useLayoutEffect(measure, [measure]);
  // The window's resizes, and the container's own (its style sheet may land after the first measure).
  useEffect(() => {
    window.addEventListener("resize", measure);
    const ro = typeof ResizeObserver === "undefined" || !box.current ? null : new ResizeObserver(measure);
    if (ro && box.current) ro.observe(box.current);
    return () => {
      window.removeEventListener("resize", measure);
      ro?.disconnect();
    };
  }, [measure, empty]);

  const guideEnabled = useStore(preferencesStore, () => getEpgEnabled());
  const favorites = useStore(liveTvBookmarksStore, (s) => s.favorites);
  const now = useNowPrograms(channels, guideEnabled);
  const g = channelGridGeometry(size ? size.width : null, channels.length, { maxColumns, guideEnabled });

  if (channels.length === 0)
    return (
      <div className="channel-grid__empty">
        <span aria-hidden>📺</span>
        <p>{t("no_channels_category")}</p>
      </div>
    );

  const data: CellData = { channels, columns: g.columns, gap: g.gap, favorites, showFavorites, now, onChannelClick };
  return (
    <div className="channel-grid" ref={box}>
      {size && size.width > 0 && size.height > 0 && (
        <FixedSizeGrid
          className="channel-grid__window"
          columnCount={g.columns}
          rowCount={g.rows}
          columnWidth={g.cardWidth + g.gap}
          rowHeight={g.rowHeight + g.gap}
          width={size.width}
          height={size.height}
          overscanRowCount={2}
          overscanColumnCount={1}
          itemData={data}>
          {Cell}
        </FixedSizeGrid>
      )}
    </div>
  );
}
