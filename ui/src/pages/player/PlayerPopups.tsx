// The pop-ups of the player's overlay: the error screen with its automatic
// retries, the next-episode offer and its countdown, and the statistics.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { useNextEpisodeArt } from "./nextEpisodeArt";
import type { PlaybackError } from "../../player/PlaybackErrorBus";
import { usePlaybackRetryCountdown } from "./playerControlsHooks";
import type { NextEpisode, SeriesMetadata } from "../../playback/playable";
import type { GeekStats } from "./useMpvObserver";

export function formatTime(seconds: number): string {
  if (!(seconds > 0)) return "0:00";
  const s = Math.floor(seconds);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = String(s % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${sec}` : `${m}:${sec}`;
}

export function bitrateText(value: number): string {
  if (!(value > 0)) return "N/A";
  return value >= 1_000_000 ? `${(value / 1_000_000).toFixed(1)} Mbps` : `${Math.round(value / 1000)} Kbps`;
}

export function ErrorScreen({
  error,
  retryCount,
  onRetry,
  onClose,
}: {
  error: PlaybackError;
  retryCount: number;
  onRetry(): Promise<void>;
  onClose(): void;
}) {
  const { t } = useTranslation("player");
  const countdown = usePlaybackRetryCountdown(error, retryCount, onRetry);
  const detail = error.detail ?? t("error_format_unknown");
  const footer = [error.httpStatus !== undefined ? `HTTP ${error.httpStatus}` : null, "MPV"].filter(Boolean).join(" · ");
  return (
    <div
      className={`playback-error${error.kind === "engine_stopped" ? " playback-error--opaque" : ""}`}
      role="alertdialog"
      aria-live="assertive"
      data-error-kind={error.kind}>
      <h2 className="playback-error__title">{t(`error_${error.kind}_title`)}</h2>
      <p className="playback-error__body">{t(`error_${error.kind}_body`, { detail })}</p>
      {countdown.secondsLeft !== null && (
        <p className="playback-error__countdown">
          {t("error_retry_countdown", { seconds: countdown.secondsLeft, attempt: countdown.attempt, max: countdown.maxAttempts })}
        </p>
      )}
      {countdown.exhausted && <p className="playback-error__exhausted">{t("error_retry_exhausted")}</p>}
      <div className="playback-error__buttons">
        <button type="button" className="playback-error__retry" onClick={countdown.retryNow}>
          {t("error_retry_now")}
        </button>
        {countdown.secondsLeft !== null && (
          <button type="button" className="playback-error__cancel" onClick={countdown.cancel}>
            {t("error_retry_cancel")}
          </button>
        )}
        <button type="button" className="playback-error__close" onClick={onClose}>
          {t("error_close_player")}
        </button>
      </div>
      <p className="playback-error__footer">{footer}</p>
    </div>
  );
}

export function BingePopup({
  countdown,
  length,
  next,
  series,
  onPlay,
  onCancel,
}: {
  countdown: number;
  length: number;
  next: NextEpisode;
  series: SeriesMetadata;
  onPlay(): void;
  onCancel(): void;
}) {
  const { t } = useTranslation("player");
  const art = useNextEpisodeArt({
    seriesTmdbId: series.tmdbId,
    season: next.seasonNumber,
    episodeNumber: next.episodeNumber,
    title: next.episodeTitle,
    cover: next.episodeCover,
    seriesCover: series.seriesCover,
  });
  const [broken, setBroken] = useState<string | null>(null);
  const circumference = 2 * Math.PI * 18;
  const share = Math.min(1, Math.max(0, countdown / length));
  const code = `S${String(next.seasonNumber).padStart(2, "0")}E${String(next.episodeNumber).padStart(2, "0")}`;
  return (
    <div className="binge-popup" role="dialog">
      {art.image && broken !== art.image ? (
        <img className="binge-popup__image" src={art.image} alt="" onError={() => setBroken(art.image)} />
      ) : (
        <div className="binge-popup__image binge-popup__image--placeholder" aria-hidden="true">
          ▶
        </div>
      )}
      <div className="binge-popup__text">
        <span className="binge-popup__label">{t("binge_next_episode")}</span>
        <span className="binge-popup__code">{code}</span>
        <span className="binge-popup__name">{art.name}</span>
      </div>
      <svg className="binge-popup__ring" width="44" height="44" viewBox="0 0 44 44">
        <circle cx="22" cy="22" r="18" fill="none" stroke="rgba(255,255,255,0.2)" strokeWidth="3" />
        <circle
          cx="22"
          cy="22"
          r="18"
          fill="none"
          stroke="#fff"
          strokeWidth="3"
          strokeDasharray={`${circumference * share} ${circumference}`}
          transform="rotate(-90 22 22)"
        />
        <text x="22" y="26" textAnchor="middle" fill="#fff" fontSize="12">
          {countdown}
        </text>
      </svg>
      <span className="binge-popup__seconds">{t("binge_seconds", { count: countdown })}</span>
      <button type="button" className="binge-popup__play" onClick={onPlay}>
        {t("binge_play_now")}
      </button>
      <button type="button" className="binge-popup__cancel" title={t("binge_cancel")} onClick={onCancel}>
        ✕
      </button>
    </div>
  );
}

export function GeekStatsOverlay({ stats, onClose }: { stats: GeekStats; onClose(): void }) {
  const { t } = useTranslation("player");
  const na = (v: string | number) => (v === "" || v === 0 ? "N/A" : String(v));
  const rows: Array<[string, string, string, string?]> = [
    [
      "section_video",
      "resolution",
      stats.height > 0 ? `${stats.width}×${stats.height}` : "N/A",
      stats.height >= 1080 ? "stat-good" : stats.height >= 720 ? "stat-warning" : stats.height > 0 ? "stat-danger" : undefined,
    ],
    ["section_video", "video_codec", na(stats.videoCodec), undefined],
    ["section_video", "fps", stats.fps > 0 ? String(Math.round(stats.fps)) : "N/A", undefined],
    ["section_video", "video_bitrate", bitrateText(stats.videoBitrate), undefined],
    ["section_video", "pixel_format", na(stats.pixelFormat), undefined],
    [
      "section_video",
      "hw_decode",
      stats.hwdec || "sw",
      stats.hwdec && stats.hwdec !== "sw" && stats.hwdec !== "no" ? "stat-good" : "stat-warning",
    ],
    ["section_audio", "audio_codec", na(stats.audioCodec), undefined],
    ["section_audio", "audio_bitrate", bitrateText(stats.audioBitrate), undefined],
    ["section_audio", "audio_channels", stats.audioChannels || "N/A", undefined],
    ["section_network", "dns_video", t("dns_video_system"), undefined],
    [
      "section_network",
      "buffer",
      stats.bufferSeconds > 0 ? `${stats.bufferSeconds.toFixed(1)}s` : "0s",
      stats.bufferSeconds >= 3 ? "stat-good" : stats.bufferSeconds >= 1 ? "stat-warning" : "stat-danger",
    ],
    [
      "section_network",
      "dropped_frames",
      String(stats.dropFrames),
      stats.dropFrames === 0 ? "stat-good" : stats.dropFrames <= 10 ? "stat-warning" : "stat-danger",
    ],
  ];
  const sections = [...new Set(rows.map((r) => r[0]))];
  return (
    <div className="geek-stats">
      <div className="geek-stats__header">
        <span>{t("geek_stats")}</span>
        <button type="button" title={t("error_close")} onClick={onClose}>
          ✕
        </button>
      </div>
      {sections.map((section) => (
        <div key={section} className="geek-stats__section">
          <h3>{t(section)}</h3>
          {rows
            .filter((r) => r[0] === section)
            .map(([, key, value, state]) => (
              <div key={key} className="geek-stats__row">
                <span>{t(key)}</span>
                <span className={state}>{value}</span>
              </div>
            ))}
        </div>
      ))}
    </div>
  );
}
