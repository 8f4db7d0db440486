// The guide block of the source section: the guide download with its
// progress, its stop and its clearing, and what the guide holds.
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { ConfirmDialog } from "../../components/ConfirmDialog";
import {
  abortGuideSync,
  cancelGuideAbort,
  clearGuideData,
  isGuideSyncRunning,
  listenGuideProgress,
  startGuideSync,
  waitForGuideSync,
  type GuideProgress,
} from "../../guide/guideService";
import { createLogger } from "../../lib/logger";
import { devLog } from "../../stores/devLog";
import { getEpgEnabled, setEpgEnabled } from "../../stores/Preferences";
import { SettingRow, Switch } from "./SettingsControls";
import { guideCounts } from "./settingsData";
import { shortCount } from "./sourceFigures";

const log = createLogger("Settings");

const PHASE_KEYS: Record<string, string> = {
  download: "epg_syncing_download",
  parse: "epg_syncing_parse",
  insert: "epg_syncing_insert",
  mapping: "epg_syncing_mapping",
};

export function GuideBlock() {
  const { t } = useTranslation("settings");
  const [enabled, setEnabled] = useState(getEpgEnabled());
  const [syncing, setSyncing] = useState(isGuideSyncRunning());
  const [phase, setPhase] = useState<GuideProgress>({ phase: "download", progress: 0, count: 0 });
  const [error, setError] = useState<string | null>(null);
  const [deleting, setDeleting] = useState(false);
  const [counts, setCounts] = useState<{ programmes: number; matched: number } | null>(null);
  const [confirmOff, setConfirmOff] = useState(false);

  const recount = useCallback(async () => {
    try {
      const c = await guideCounts();
      setCounts(c.programmes > 0 ? c : null);
    } catch (err) {
      log.warn("Comptes du guide illisibles :", err);
    }
  }, []);
  useEffect(() => {
    if (enabled) void recount();
  }, [enabled, recount]);

  const onProgress = useCallback(
    (p: GuideProgress) => {
      if (p.phase === "done") {
        setSyncing(false);
        setPhase({ phase: "download", progress: 0, count: 0 });
        void recount();
      } else {
        setSyncing(true);
        setPhase(p);
      }
    },
    [recount],
  );

  // A download this block did not start (an automatic one) may end without a
  // "done" step when it fails: its end, not its steps, ends the syncing state.
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  const followRunningSync = useCallback(() => {
    setSyncing(true);
    void waitForGuideSync().then(() => {
      if (!mounted.current) return;
      setSyncing(false);
      void recount();
    });
  }, [recount]);
  useEffect(() => {
    if (isGuideSyncRunning()) followRunningSync();
  }, [followRunningSync]);

  // While the guide is on, every download reports here, the automatic ones
  // included, so the line follows a sync that was running before the page opened.
  useEffect(() => {
    if (!enabled) return;
    let stop: (() => void) | null = null;
    let gone = false;
    listenGuideProgress(onProgress).then(
      (unlisten) => (gone ? unlisten() : (stop = unlisten)),
      (err) => log.warn("Progression du guide inaudible :", err),
    );
    return () => {
      gone = true;
      stop?.();
    };
  }, [enabled, onProgress]);

  const turnOn = async () => {
    if (deleting) return;
    setEnabled(true);
    setError(null);
    await setEpgEnabled(true);
    if (isGuideSyncRunning()) {
      cancelGuideAbort();
      followRunningSync();
      return;
    }
    for (let attempt = 1; attempt <= 2; attempt++) {
      setSyncing(true);
      setPhase({ phase: "download", progress: 0, count: 0 });
      devLog("epg", `Synchronisation du guide (essai ${attempt})`);
      try {
        // The block's own listener shows the progress; a callback here would report each step twice.
        await startGuideSync();
        // The "done" step normally ends the syncing state; a download whose
        // steps were not heard (the listener still subscribing) ends it here.
        setSyncing(false);
        await recount();
        return;
      } catch (err) {
        devLog("epg", "Synchronisation du guide en échec", err);
      }
    }
    setError(t("epg_sync_error"));
    setEnabled(false);
    await setEpgEnabled(false);
    setSyncing(false);
  };

  const turnOff = async () => {
    setConfirmOff(false);
    if (syncing) {
      abortGuideSync();
      setSyncing(false);
    }
    setDeleting(true);
    try {
      await clearGuideData();
    } catch (err) {
      log.warn("Guide non effacé :", err);
    }
    await setEpgEnabled(false);
    setEnabled(false);
    setDeleting(false);
    setCounts(null);
    setError(null);
  };

  const status = deleting
    ? t("epg_purging")
    : syncing
      ? PHASE_KEYS[phase.phase]
        ? t(PHASE_KEYS[phase.phase], { progress: phase.progress, count: phase.progress })
        : t("epg_syncing")
      : error
        ? "⚠ " + error
        : counts
          ? "✓ " +
            t("epg_sync_done", { total: shortCount(counts.programmes) }) +
            (counts.matched > 0 ? " • " + t("epg_matched_channels", { count: counts.matched }) : "")
          : t("epg_never_synced");

  return (
    <div className="settings-guide" data-block="guide">
      <h3 className="settings-block__subtitle">{"📡 " + t("epg_title")}</h3>
      <SettingRow label={t("epg_toggle_label")} desc={t("epg_toggle_desc")}>
        <Switch label={t("epg_toggle_label")} checked={enabled} onChange={(v) => (v ? void turnOn() : setConfirmOff(true))} />
      </SettingRow>
      <p className="settings-guide__status">{status}</p>
      <ConfirmDialog
        isOpen={confirmOff}
        title={t("epg_disable_title")}
        message={t("epg_disable_message")}
        confirmText={t("epg_disable_confirm")}
        onConfirm={() => void turnOff()}
        onCancel={() => setConfirmOff(false)}
      />
    </div>
  );
}
