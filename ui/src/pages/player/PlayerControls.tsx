// The layer drawn over the video while an item plays: title and close at
// the top, the progress bar and the transport, volume, track, speed, aspect,
// statistics and fullscreen controls at the bottom, and playback's pop-ups
// (PlayerPopups.tsx: the error screen with automatic retries, the
// next-episode popup, the statistics). It hides after 3 s without movement and answers the keyboard,
// the wheel, clicks and touch. For a live channel it also holds the channel
// switcher (opened by its "TV Channels" button) and the guide banner.
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { LineIcon } from "../../components/LineIcon";
import { logAsyncFailure } from "../../lib/logger";
import { getBingeCountdown, getGeekStatsEnabled } from "../../stores/Preferences";
import { ChannelSwitcher } from "./ChannelSwitcher";
import { useChannelSwitcher, type LiveTvData } from "../../player/channelSwitcher";
import { EpisodeSwitcher } from "./EpisodeSwitcher";
import { useEpisodeSwitcher } from "./episodeSwitcher";
import { useChannelEpg } from "./guideBanner";
import { usePeriodicSave } from "./usePeriodicSave";
import { useBrokenStreamWatchdog, useLiveEndReconnect, usePlaybackRecovery, useStallWatchdog } from "./LiveEndWatchdog";
import { PlayerEpgBanner } from "./PlayerEpgBanner";
import {
  INTERACTIVE,
  useControlsAutoHide,
  usePlayerActions,
  useProgressScrub,
  useTouchTaps,
  type AspectMode,
  type TapZone,
} from "./playerControlsHooks";
import type { EpisodeRecord, PlayerSeries, SeriesMetadata } from "../../playback/playable";
import { usePlayer } from "../../player/PlayerProvider";
import { usePlayerPreferences } from "./usePlayerPreferences";
import { useMpvObserver } from "./useMpvObserver";
import { BingePopup, ErrorScreen, formatTime, GeekStatsOverlay } from "./PlayerPopups";
import "./player.css";

const SPEEDS = [0.5, 0.75, 1, 1.25, 1.5, 2];
const FLASH_MS = 500;
const CLICK_DELAY_MS = 250;

export interface PlayerControlsProps {
  title: string;
  contentId?: string | number | null;
  tmdbId?: number;
  isConnected: boolean;
  onClose(): void;
  onNextEpisode?: () => Promise<void> | void;
  onPrevEpisode?: () => Promise<void> | void;
  seriesMetadata?: SeriesMetadata | null;
  /** Present while a live channel plays: the channel switcher's categories and channels. */
  liveTvData?: LiveTvData | null;
}

// The switcher's panels and the episode list scroll under the wheel instead of changing the volume.
/**
 * A mouse click while the controls are hidden lands on the overlay itself
 * (the hidden layer takes no pointer): where it falls on a hidden button (the
 * close button above all) that button is pressed, and on the rest of a bar it
 * only brings the controls back, as the user aimed at them. True when the
 * click was taken that way.
 */
function hiddenControlAt(overlay: Element, x: number, y: number): boolean {
  const inside = (el: Element) => {
    const r = el.getBoundingClientRect();
    return r.width > 0 && x >= r.left && x <= r.right && y >= r.top && y <= r.bottom;
  };
  const layer = overlay.querySelector(".player-layer.hidden");
  if (!layer) return false;
  const button = Array.from(layer.querySelectorAll<HTMLButtonElement>("button")).find(inside);
  if (button) {
    button.click();
    return true;
  }
  return Array.from(layer.querySelectorAll(".player-top-bar, .player-bottom-bar")).some(inside);
}

const SWITCHER_PANELS = ".channel-switcher__sidebar, .channel-switcher__grid, .episode-switcher-overlay";

export function PlayerControls(props: PlayerControlsProps) {
  const { t } = useTranslation("player");
  const { title, contentId, tmdbId, isConnected, onClose, onNextEpisode, onPrevEpisode, seriesMetadata } = props;
  const liveTvData = props.liveTvData ?? null;
  const playerCtx = usePlayer();
  const [showVolumeSlider, setShowVolumeSlider] = useState(false);
  const [showAudioSubMenu, setShowAudioSubMenu] = useState(false);
  const [showSpeedMenu, setShowSpeedMenu] = useState(false);
  const [showGeekStats, setShowGeekStats] = useState(false);
  const [flash, setFlash] = useState<{ icon: "play" | "pause"; n: number } | null>(null);
  const progressBar = useRef<HTMLDivElement | null>(null);
  const savingRef = useRef<() => Promise<void>>(async () => {});

  const handleNextEpisode = useCallback(async () => {
    await savingRef.current().catch(() => {});
    await onNextEpisode?.();
  }, [onNextEpisode]);
  const handlePrevEpisode = useCallback(async () => {
    await savingRef.current().catch(() => {});
    await onPrevEpisode?.();
  }, [onPrevEpisode]);

  const observer = useMpvObserver(isConnected, seriesMetadata, () => void handleNextEpisode(), showGeekStats);
  const prefs = usePlayerPreferences({
    isConnected,
    contentId,
    tmdbId,
    duration: observer.duration,
    currentTimeRef: observer.currentTimeRef,
    durationRef: observer.durationRef,
    seriesMetadata,
    syncFromMpv: observer.syncFromMpv,
    setIsSeeking: observer.setIsSeeking,
    trackListRevision: observer.trackListRevision,
  });
  savingRef.current = prefs.savePlaybackPosition;
  usePeriodicSave(contentId, isConnected, observer.duration, observer.currentTime);
  const switcher = useChannelSwitcher(liveTvData);
  const episodeList = useEpisodeSwitcher();
  const hide = useControlsAutoHide(showAudioSubMenu || showVolumeSlider || showSpeedMenu || switcher.isOpen || episodeList.isOpen);
  const epg = useChannelEpg(liveTvData ? playerCtx.currentlyPlaying : null, liveTvData !== null, hide.isVisible);
  const actions = usePlayerActions(observer, prefs.savePlaybackPosition, onClose, progressBar);
  const scrub = useProgressScrub(progressBar, observer.durationRef, actions.handleSeek, hide.resetHideTimer);

  const live = playerCtx.currentlyPlaying?.stream_type === "live";
  const errorShown = playerCtx.playbackError !== null && !actions.isClosing;
  const watched = isConnected && !actions.isClosing;
  useStallWatchdog(observer.isBuffering, observer.isPaused, watched);
  useBrokenStreamWatchdog(observer.isEndOfFile, live, watched, observer.isBuffering, observer.currentTimeRef.current, observer.duration);
  useLiveEndReconnect(observer.isEndOfFile, live, watched, playerCtx.retryAttempt, errorShown ? null : playerCtx.retryPlayback);
  usePlaybackRecovery(observer.currentTime, playerCtx.retryAttempt, errorShown, playerCtx.confirmPlaybackRecovered);

  const geekEnabled = getGeekStatsEnabled();
  const pausedRef = useRef(observer.isPaused);
  pausedRef.current = observer.isPaused;
  const flashToggle = useCallback(() => {
    setFlash((f) => ({ icon: pausedRef.current ? "play" : "pause", n: (f?.n ?? 0) + 1 }));
    void actions.togglePlayPause();
  }, [actions]);
  useEffect(() => {
    if (!flash) return;
    const timer = setTimeout(() => setFlash(null), FLASH_MS);
    return () => clearTimeout(timer);
  }, [flash]);

  // Keyboard: space in the capture phase, before any other handler.
  const latest = useRef({ actions, observer, locked: hide.isLocked, geekEnabled });
  latest.current = { actions, observer, locked: hide.isLocked, geekEnabled };
  useEffect(() => {
    const inField = (target: EventTarget | null) => target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement;
    const onSpace = (e: KeyboardEvent) => {
      if (e.key !== " " || inField(e.target) || latest.current.locked) return;
      e.preventDefault();
      e.stopImmediatePropagation();
      void latest.current.actions.togglePlayPause();
    };
    const onKey = (e: KeyboardEvent) => {
      if (inField(e.target) || latest.current.locked) return;
      const { actions: a, observer: o } = latest.current;
      const keys: Record<string, () => void> = {
        k: () => void a.togglePlayPause(),
        arrowleft: () => void a.skip(-10),
        arrowright: () => void a.skip(10),
        arrowup: () => void a.setVolume(o.volumeRef.current + 5),
        arrowdown: () => void a.setVolume(o.volumeRef.current - 5),
        m: () => void a.toggleMute(),
        f: () => void a.toggleFullscreen(),
        i: () => {
          if (latest.current.geekEnabled) setShowGeekStats((s) => !s);
        },
      };
      const run = keys[e.key.toLowerCase()];
      if (!run) return;
      e.preventDefault();
      run();
    };
    window.addEventListener("keydown", onSpace, true);
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("keydown", onSpace, true);
      window.removeEventListener("keydown", onKey);
    };
  }, []);

  // A click toggles pause after 250 ms; a double click toggles fullscreen instead.
  // Touch has its own taps, so the click a touch leaves behind is not one.
  const clickTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const pressType = useRef("mouse");
  const onSurfaceClick = (e: React.MouseEvent) => {
    if (pressType.current === "touch" || hide.isLocked || (e.target as HTMLElement).closest(INTERACTIVE)) return;
    if (!hide.isVisible && hiddenControlAt(e.currentTarget, e.clientX, e.clientY)) return hide.resetHideTimer();
    if (clickTimer.current !== null) clearTimeout(clickTimer.current);
    clickTimer.current = setTimeout(() => {
      clickTimer.current = null;
      flashToggle();
    }, CLICK_DELAY_MS);
  };
  const onSurfaceDoubleClick = (e: React.MouseEvent) => {
    if (pressType.current === "touch" || hide.isLocked || (e.target as HTMLElement).closest(INTERACTIVE)) return;
    if (clickTimer.current !== null) clearTimeout(clickTimer.current);
    clickTimer.current = null;
    void actions.toggleFullscreen();
  };
  const doubleTap: Record<TapZone, () => void> = {
    left: () => void actions.skip(-10),
    middle: flashToggle,
    right: () => void actions.skip(10),
  };
  const tap = useTouchTaps(hide.isLocked, hide.toggleVisibility, (zone) => doubleTap[zone]());
  const onSurfacePointerUp = (e: React.PointerEvent<HTMLElement>) => {
    if (e.pointerType !== "touch" || (e.target as HTMLElement).closest(INTERACTIVE)) return;
    tap(e, e.currentTarget.getBoundingClientRect());
  };
  const onWheel = (e: React.WheelEvent) => {
    if (hide.isLocked || showAudioSubMenu || showSpeedMenu || (e.target as HTMLElement).closest(SWITCHER_PANELS)) return;
    void actions.setVolume(observer.volumeRef.current + (e.deltaY < 0 ? 5 : -5));
  };

  // A press outside an open menu closes it.
  useEffect(() => {
    if (!showSpeedMenu && !showAudioSubMenu) return;
    const press = (e: PointerEvent) => {
      if ((e.target as HTMLElement | null)?.closest(".player-menu, .player-menu-button")) return;
      setShowSpeedMenu(false);
      setShowAudioSubMenu(false);
    };
    window.addEventListener("pointerdown", press);
    return () => window.removeEventListener("pointerdown", press);
  }, [showSpeedMenu, showAudioSubMenu]);

  const { currentTime, duration, isPaused, isMuted, volume } = observer;
  const { scrubPercent } = scrub;
  const scrubbing = scrubPercent !== null;
  const percent = scrubbing ? scrubPercent : duration > 0 ? Math.min(100, (currentTime / duration) * 100) : 0;
  const shownTime = scrubbing ? (scrubPercent / 100) * duration : currentTime;
  const topTitle = seriesMetadata
    ? `${seriesMetadata.seriesNameTmdb || seriesMetadata.seriesName || title} - ${t("series_episode_title", { season: seriesMetadata.seasonNumber, episode: seriesMetadata.episodeNumber })}`
    : title;
  const spinner = !errorShown && (observer.isLoading || observer.isSeeking || (observer.isBuffering && !isPaused));
  const nextEpisode = seriesMetadata?.nextEpisode;
  const aspectTitle: Record<AspectMode, string> = { fit: t("aspect_fit"), fill: t("aspect_fill"), stretch: t("aspect_stretch") };
  // Locking also puts the channel list away.
  const lock = () => {
    if (switcher.isOpen) switcher.close();
    hide.handleLock();
  };
  const playing = playerCtx.currentlyPlaying;
  const playsEpisode =
    !!playing && !live && playing.episode_num !== undefined && playing.episode_num !== null && playing.episode_num !== "";
  const toggleEpisodes = () => {
    if (switcher.isOpen) switcher.close();
    episodeList.toggle();
  };
  const toggleChannels = () => {
    episodeList.close();
    switcher.toggle();
  };
  // The position of the episode being left is saved before the chosen one starts from its own saved position.
  const playEpisode = async (episode: EpisodeRecord, series: PlayerSeries) => {
    await savingRef.current().catch(() => {});
    const tmdb = Number(series.tmdb);
    await playerCtx.play(episode, series, 0, {
      seriesId: series.series_id,
      tmdbId: tmdb > 0 ? tmdb : undefined,
      tmdbTitle: series.tmdbTitle,
      posterUrl: series.cover,
    });
  };

  return (
    <div
      className={`player-controls${switcher.isOpen ? " channel-switcher--open" : ""}`}
      style={{ "--switcher-offset": switcher.isOpen ? `${switcher.leftMarginRatio * 100}vw` : "0px" } as React.CSSProperties}
      data-page-state="PlayerControls"
      onPointerDown={(e) => (pressType.current = e.pointerType)}
      onPointerUp={onSurfacePointerUp}
      onClick={onSurfaceClick}
      onDoubleClick={onSurfaceDoubleClick}
      onWheel={onWheel}>
      {flash && (
        <div key={flash.n} className={`player-flash player-flash--${flash.icon}`}>
          {flash.icon === "play" ? "▶" : "❚❚"}
        </div>
      )}
      {spinner && <div className="player-spinner" aria-hidden="true" />}
      {playerCtx.playbackError && !actions.isClosing && (
        <ErrorScreen
          error={playerCtx.playbackError}
          retryCount={playerCtx.retryAttempt}
          onRetry={playerCtx.retryPlayback}
          onClose={() => void actions.handleClose()}
        />
      )}
      {observer.showBingePopup && nextEpisode && (
        <BingePopup
          countdown={observer.bingeCountdown}
          length={getBingeCountdown()}
          next={nextEpisode}
          series={seriesMetadata}
          onPlay={observer.handleBingePlayNow}
          onCancel={observer.handleBingeCancel}
        />
      )}
      {showGeekStats && geekEnabled && <GeekStatsOverlay stats={observer.geekStats} onClose={() => setShowGeekStats(false)} />}
      {liveTvData && playing && (
        <PlayerEpgBanner
          channelName={String(playing.name ?? "")}
          channelIcon={playing.stream_icon}
          nowProgram={epg.nowProgram}
          nextProgram={epg.nextProgram}
          isVisible={epg.isVisible}
        />
      )}
      {(hide.isLocked ? hide.isLockVisible : hide.isVisible) && (
        <button
          type="button"
          className="player-lock"
          title={hide.isLocked ? t("unlock") : t("lock")}
          onClick={hide.isLocked ? hide.handleUnlock : lock}>
          {hide.isLocked ? "🔒" : "🔓"}
        </button>
      )}
      <div className={`player-layer ${hide.isVisible ? "visible" : "hidden"}${hide.isLocked ? " locked" : ""}`}>
        <div className="player-top-bar">
          <span className="player-title">{topTitle}</span>
          <button type="button" className="player-close" onClick={() => void actions.handleClose()}>
            ✕
          </button>
        </div>
        <div className="player-bottom-bar">
          <div className={`player-progress${scrubbing ? " scrubbing" : ""}`} ref={progressBar} {...scrub.barHandlers}>
            <div className="player-progress__fill" style={{ width: `${percent}%` }} />
          </div>
          <div className="player-row">
            <div className="player-row__left">
              <button type="button" className="player-play" onClick={() => void actions.togglePlayPause()}>
                {isPaused ? "▶" : "❚❚"}
              </button>
              <button type="button" title={t("rewind_10s")} onClick={() => void actions.skip(-10)}>
                ⟲10
              </button>
              <button type="button" title={t("forward_10s")} onClick={() => void actions.skip(10)}>
                10⟳
              </button>
              {onPrevEpisode && (
                <button type="button" title={t("prev_episode")} onClick={() => void handlePrevEpisode()}>
                  ⏮
                </button>
              )}
              {onNextEpisode && (
                <button type="button" className="player-next" title={t("next_episode")} onClick={() => void handleNextEpisode()}>
                  ⏭
                </button>
              )}
              <div className="player-volume" onMouseEnter={() => setShowVolumeSlider(true)} onMouseLeave={() => setShowVolumeSlider(false)}>
                <button type="button" onClick={() => void actions.toggleMute()}>
                  {isMuted || volume === 0 ? "🔇" : volume < 50 ? "🔉" : "🔊"}
                </button>
                {showVolumeSlider && (
                  <input
                    type="range"
                    min={0}
                    max={100}
                    value={isMuted ? 0 : volume}
                    onChange={(e) => void actions.setVolume(Number(e.target.value))}
                  />
                )}
              </div>
              <span className="player-time">
                {formatTime(shownTime)} / {formatTime(duration)}
              </span>
            </div>
            {(liveTvData || playsEpisode) && (
              <div className="player-row__centre">
                {playsEpisode && (
                  <button type="button" className="player-episode-list" onClick={toggleEpisodes}>
                    ☰ {t("episodes_list")}
                  </button>
                )}
                {liveTvData && (
                  <button type="button" className="player-channel-list" onClick={toggleChannels}>
                    📺 {t("channel_list")}
                  </button>
                )}
              </div>
            )}
            <div className="player-row__right">
              <button type="button" className="player-menu-button" title={t("playback_speed")} onClick={() => setShowSpeedMenu((s) => !s)}>
                {observer.playbackSpeed}x
              </button>
              {showSpeedMenu && (
                <div className="player-menu player-menu--speed">
                  {SPEEDS.map((s) => (
                    <button
                      key={s}
                      type="button"
                      className={s === observer.playbackSpeed ? "current" : undefined}
                      onClick={() => {
                        void prefs.changeSpeed(s);
                        setShowSpeedMenu(false);
                      }}>
                      {s}x
                    </button>
                  ))}
                </div>
              )}
              <button
                type="button"
                className="player-menu-button"
                title={t("audio_subs_menu")}
                onClick={() => setShowAudioSubMenu((s) => !s)}>
                💬
              </button>
              {showAudioSubMenu && (
                <div className="player-menu player-menu--tracks">
                  <div className="player-menu__column">
                    <h4>{t("header_audio", { count: prefs.audioTracks.length })}</h4>
                    {prefs.audioTracks.length === 0 && <span>{t("no_track")}</span>}
                    {prefs.audioTracks.map((track) => (
                      <button
                        key={track.id}
                        type="button"
                        className={track.id === observer.currentAudioId ? "current" : undefined}
                        onClick={() => void prefs.selectAudioTrack(track.id)}>
                        {track.title || track.lang || t("track_default", { id: track.id })}
                      </button>
                    ))}
                  </div>
                  <div className="player-menu__column">
                    <h4>{t("header_subs", { count: prefs.subTracks.length })}</h4>
                    <button
                      type="button"
                      className={observer.currentSubId === 0 ? "current" : undefined}
                      onClick={() => void prefs.selectSubTrack(0)}>
                      {t("disabled")}
                    </button>
                    {prefs.subTracks.map((track) => (
                      <button
                        key={track.id}
                        type="button"
                        className={track.id === observer.currentSubId ? "current" : undefined}
                        onClick={() => void prefs.selectSubTrack(track.id)}>
                        {track.title || track.lang || t("track_default", { id: track.id })}
                      </button>
                    ))}
                  </div>
                  <div className="player-menu__footer">
                    <span>{t("text_size")}</span>
                    <input
                      type="range"
                      min={0.5}
                      max={2}
                      step={0.25}
                      value={prefs.subtitleScale}
                      onChange={(e) => void prefs.changeSubtitleScale(Number(e.target.value))}
                    />
                    <span>{prefs.subtitleScale === 1 ? t("scale_normal") : `${prefs.subtitleScale}x`}</span>
                  </div>
                </div>
              )}
              {geekEnabled && (
                <button type="button" title={t("geek_stats")} onClick={() => setShowGeekStats((s) => !s)}>
                  ℹ
                </button>
              )}
              <button type="button" title={aspectTitle[actions.aspectMode]} onClick={() => void actions.toggleAspect()}>
                ▭
              </button>
              <button type="button" onClick={() => void actions.toggleFullscreen()}>
                {/* Drawn, not a character: the four-corners sign is missing from common fonts and showed as an empty box. */}
                <LineIcon className="player-icon">
                  <path d="M4 9V4h5M15 4h5v5M20 15v5h-5M9 20H4v-5" />
                </LineIcon>
              </button>
            </div>
          </div>
        </div>
      </div>
      {liveTvData && (
        <ChannelSwitcher
          liveTvData={liveTvData}
          isOpen={switcher.isOpen}
          selectedCategoryId={switcher.selectedCategoryId}
          onSelectCategory={switcher.selectCategory}
          filteredChannels={switcher.filteredChannels}
          activeChannelId={switcher.activeChannelId}
          onChannelClick={(c) => void playerCtx.switchChannel(c)}
          onClose={switcher.close}
        />
      )}
      {playsEpisode && (
        <EpisodeSwitcher
          isOpen={episodeList.isOpen}
          onClose={episodeList.close}
          currentSeries={playerCtx.currentSeries}
          currentlyPlaying={playing}
          onPlayEpisode={(episode, series) => void playEpisode(episode, series).catch(logAsyncFailure("PlayerControls"))}
        />
      )}
    </div>
  );
}
