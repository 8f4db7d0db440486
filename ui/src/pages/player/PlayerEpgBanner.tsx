// The now/next banner of a live channel.
import { useTranslation } from "react-i18next";
import type { NowNextProgram } from "../../guide/guideService";
import "../../live/live.css";
import { clockTime } from "../../live/liveChannels";
import { Picon } from "../../logos/Picon";

export interface PlayerEpgBannerProps {
  channelName: string;
  channelIcon?: string;
  nowProgram: NowNextProgram | null;
  nextProgram: NowNextProgram | null;
  isVisible: boolean;
}

const range = (p: NowNextProgram) => `${clockTime(p.startTs)} - ${clockTime(p.stopTs)}`;

export function PlayerEpgBanner({ channelName, channelIcon, nowProgram, nextProgram, isVisible }: PlayerEpgBannerProps) {
  const { t } = useTranslation("player");
  if (!nowProgram) return null;
  return (
    <div className={`epg-banner ${isVisible ? "epg-banner--visible" : "epg-banner--hidden"}`}>
      <div className="epg-banner__header">
        <Picon channelName={channelName} xtreamIcon={channelIcon} size="large" />
        <span className="epg-banner__channel">{channelName}</span>
      </div>
      <div className="epg-banner__now">
        <span aria-hidden>▶</span> <span className="epg-banner__title">{nowProgram.title}</span>{" "}
        <span className="epg-banner__time">{range(nowProgram)}</span>
      </div>
      <div className="epg-banner__bar">
        <div className="epg-banner__fill" style={{ width: `${nowProgram.progress}%` }} />
      </div>
      {nowProgram.description && <p className="epg-banner__description">{nowProgram.description}</p>}
      {nextProgram && (
        <>
          <hr className="epg-banner__separator" />
          <div className="epg-banner__next">
            {t("epg_next")} <span className="epg-banner__title">{nextProgram.title}</span>{" "}
            <span className="epg-banner__time">{range(nextProgram)}</span>
          </div>
        </>
      )}
    </div>
  );
}
