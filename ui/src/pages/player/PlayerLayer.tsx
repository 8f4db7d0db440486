// The player's part of the main shell: the black layer while a launch or a
// stop is in progress, the controls overlay while an item plays, and the
// dialog of a launch that failed before anything played.
import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";
import type { LiveTvData } from "../../player/channelSwitcher";
import { PlayerControls } from "./PlayerControls";
import { usePlayer } from "../../player/PlayerProvider";
import { usePlayerOverlay } from "./usePlayerOverlay";

export function PlaybackLaunchErrorModal() {
  const { t } = useTranslation("player");
  const player = usePlayer();
  const error = player.playbackError;
  if (!error || player.currentlyPlaying) return null;
  return (
    <div className="playback-launch-error" role="alertdialog" data-error-kind={error.kind}>
      <div className="playback-launch-error__box">
        <h2>{t(`error_${error.kind}_title`)}</h2>
        <p>{t(`error_${error.kind}_body`, { detail: error.detail ?? t("error_format_unknown") })}</p>
        <button type="button" className="playback-error__retry" onClick={() => void player.retryPlayback()}>
          {t("error_retry_now")}
        </button>
        <button type="button" className="playback-error__close" onClick={player.cancelFailedLaunch}>
          {t("error_close")}
        </button>
      </div>
    </div>
  );
}

/** Whether the main interface is hidden behind the player. */
export function usePlayerCoversInterface(): boolean {
  const player = usePlayer();
  return player.currentlyPlaying !== null || player.isTransitioningToPlayer;
}

export interface PlayerLayerProps {
  /** Wraps the overlay (the shell puts it inside its error boundary). */
  wrapOverlay?: (overlay: ReactNode) => ReactNode;
  /** The live channels the overlay's switcher offers while a live channel plays. */
  liveTvData?: LiveTvData | null;
  /** The TMDB id of the film whose details are open, the overlay's last choice of a TMDB id. */
  selectedMovieTmdbId?: number;
}

export function PlayerLayer({ wrapOverlay = (overlay) => overlay, liveTvData = null, selectedMovieTmdbId }: PlayerLayerProps) {
  const player = usePlayer();
  const overlay = usePlayerOverlay(selectedMovieTmdbId);
  return (
    <>
      {player.isTransitioningToPlayer && !player.currentlyPlaying && <div className="player-transition-overlay" />}
      {overlay && (
        <div className="player-mode">
          {wrapOverlay(
            <PlayerControls
              key={overlay.key}
              title={overlay.title}
              contentId={overlay.contentId}
              tmdbId={overlay.tmdbId}
              isConnected={player.mpvConnected}
              onClose={() => void player.stop()}
              onNextEpisode={overlay.onNextEpisode}
              onPrevEpisode={overlay.onPrevEpisode}
              seriesMetadata={overlay.seriesMetadata}
              liveTvData={liveTvData}
            />,
          )}
        </div>
      )}
      <PlaybackLaunchErrorModal />
    </>
  );
}
