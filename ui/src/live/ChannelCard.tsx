// One channel of the grid: its logo, its name, and what is on air now.
import type { KeyboardEvent, MouseEvent } from "react";
import { sharedTexts } from "../i18n/sharedTexts";
import { Picon } from "../logos/Picon";

export interface ChannelCardProps {
  channelName: string;
  streamIcon: string;
  onClick(): void;
  isFavorite: boolean;
  onToggleFavorite?: () => void;
  epgTitle?: string;
  epgTimeRange?: string;
  epgProgress?: number;
}

// One lookup for every card of the grid or the search's channel row.
const useCardTexts = sharedTexts({ add: "tv:favorite_add", remove: "tv:favorite_remove" });

export function ChannelCard(p: ChannelCardProps) {
  const texts = useCardTexts();
  const favoriteText = p.isFavorite ? texts.remove : texts.add;
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      p.onClick();
    }
  };
  const toggle = (e: MouseEvent) => {
    e.stopPropagation();
    p.onToggleFavorite?.();
  };
  return (
    <div className="channel-card" role="button" tabIndex={0} onClick={p.onClick} onKeyDown={onKey} title={p.channelName}>
      {p.onToggleFavorite && (
        <button
          type="button"
          className={`channel-card__favorite${p.isFavorite ? " channel-card__favorite--active" : ""}`}
          title={favoriteText}
          aria-label={favoriteText}
          onClick={toggle}>
          {p.isFavorite ? "♥" : "♡"}
        </button>
      )}
      <Picon channelName={p.channelName} xtreamIcon={p.streamIcon} size="xxlarge" />
      <div className="channel-card__name">{p.channelName}</div>
      {p.epgTitle && (
        <div className="channel-card__epg">
          <div className="channel-card__epg-title">{p.epgTitle}</div>
          <div className="channel-card__epg-time">{p.epgTimeRange}</div>
          <div className="channel-card__epg-bar">
            <div className="channel-card__epg-fill" style={{ width: `${p.epgProgress ?? 0}%` }} />
          </div>
        </div>
      )}
    </div>
  );
}
