// The data section: the TMDB cache figures, the per-kind reset rows and the
// full-reset button (the dialogs belong to the page).
import { useTranslation } from "react-i18next";
import { ZoqButton } from "../../components/ZoqButton";
import type { TmdbCacheStats } from "../../metadata/TmdbCacheSqlite";

export function DataSection({
  stats,
  onReset,
  onFullReset,
}: {
  stats: TmdbCacheStats | null;
  onReset(kind: "movie" | "series"): void;
  onFullReset(): void;
}) {
  const { t } = useTranslation("settings");
  return (
    <div className="settings-section" data-section="data">
      <h2 className="settings-block__title">
        {t("data_title")} <span className="settings-badge">{stats ? `${stats.total} entrées` : "0 Ko"}</span>
      </h2>
      <div className="settings-figures">
        <Figure value={stats?.movies ?? 0} label={t("movies_matched")} />
        <Figure value={stats?.series ?? 0} label={t("series_matched")} />
        <Figure value={(stats?.movies ?? 0) + (stats?.series ?? 0) + (stats?.seasons ?? 0)} label={t("details_cached")} />
      </div>
      {(["movie", "series"] as const).map((kind) => (
        <div className="settings-row" key={kind}>
          <div className="settings-row__text">
            <div className="settings-row__label">{t(kind === "movie" ? "reset_movies" : "reset_series")}</div>
            <div className="settings-row__desc">{t(kind === "movie" ? "reset_desc_movies" : "reset_desc_series")}</div>
          </div>
          <ZoqButton variant="secondary" size="sm" data-reset={kind} onClick={() => onReset(kind)}>
            {t("btn_reset")}
          </ZoqButton>
        </div>
      ))}
      <ZoqButton color="red" size="md" className="settings-full-reset" onClick={onFullReset}>
        {"🗑️ " + t("btn_clear_cache")}
      </ZoqButton>
    </div>
  );
}

function Figure({ value, label }: { value: number; label: string }) {
  return (
    <div className="settings-figure">
      <div className="settings-figure__value">{value.toLocaleString()}</div>
      <div className="settings-figure__label">{label}</div>
    </div>
  );
}
