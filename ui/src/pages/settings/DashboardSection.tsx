// The dashboard section: the default view, the system rows as chips, the
// Latin-only filter and the genre tiles. The three row preferences are
// written together, then the window hears "carousel_preferences".
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { buttonRoleProps } from "../../components/ZoqButton";
import {
  DASHBOARD_CAROUSELS,
  TMDB_GENRES,
  carouselLabel,
  genreName,
  getCarouselPreferences,
  getDashboardDefaultMode,
  saveCarouselPreferences,
  setDashboardDefaultMode,
  type CarouselPreferences,
} from "../../stores/Preferences";
import { Select, SettingRow, Switch } from "./SettingsControls";

export const CAROUSEL_EVENT = "carousel_preferences";

const toggled = <T,>(list: T[], v: T) => (list.includes(v) ? list.filter((x) => x !== v) : [...list, v]);

export function DashboardSection() {
  const { t } = useTranslation("settings");
  const [mode, setMode] = useState(getDashboardDefaultMode());
  const [prefs, setPrefs] = useState<CarouselPreferences>(getCarouselPreferences);

  useEffect(() => {
    const redraw = () => setPrefs(getCarouselPreferences());
    window.addEventListener(CAROUSEL_EVENT, redraw);
    return () => window.removeEventListener(CAROUSEL_EVENT, redraw);
  }, []);

  const save = (next: CarouselPreferences) => {
    setPrefs(next);
    void saveCarouselPreferences(next).then(() => window.dispatchEvent(new Event(CAROUSEL_EVENT)));
  };

  return (
    <div className="settings-section" data-section="dashboard">
      <h2 className="settings-block__title">{t("dashboard_content_title")}</h2>
      <p className="settings-section__intro">{t("configure_sources_desc")}</p>
      <SettingRow label={t("dashboard_default_mode")} desc={t("dashboard_default_mode_desc")}>
        <Select
          label={t("dashboard_default_mode")}
          value={mode}
          options={[
            { value: "suggestions", label: t("dashboard_mode_suggestions") },
            { value: "films", label: t("dashboard_mode_movies") },
            { value: "series", label: t("dashboard_mode_series") },
          ]}
          onChange={(v) => {
            setMode(v);
            void setDashboardDefaultMode(v);
          }}
        />
      </SettingRow>
      <h3 className="settings-block__subtitle">{t("system_deck")}</h3>
      <div className="settings-chips">
        {DASHBOARD_CAROUSELS.map((c) => {
          const active = !prefs.disabledCarousels.includes(c.id);
          const toggle = () => c.removable && save({ ...prefs, disabledCarousels: toggled(prefs.disabledCarousels, c.id) });
          return (
            <div
              key={c.id}
              className={"settings-chip" + (active ? " active" : "")}
              aria-pressed={active}
              data-carousel={c.id}
              onClick={toggle}
              {...buttonRoleProps(toggle)}>
              {!c.removable && <span aria-hidden="true">🔒 </span>}
              {carouselLabel(c.id)}
            </div>
          );
        })}
      </div>
      <h3 className="settings-block__subtitle">{t("language_filtering")}</h3>
      <SettingRow label={t("latin_only")} desc={t("latin_only_desc")}>
        <Switch label={t("latin_only")} checked={prefs.filterExoticScripts} onChange={(v) => save({ ...prefs, filterExoticScripts: v })} />
      </SettingRow>
      <h3 className="settings-block__subtitle">
        {t("tmdb_genres")}{" "}
        <span className="settings-badge">
          {prefs.enabledGenres.length} {t("activated")}
        </span>
      </h3>
      <div className="settings-genres">
        {TMDB_GENRES.map((g) => {
          const active = prefs.enabledGenres.includes(g.id);
          const toggle = () => save({ ...prefs, enabledGenres: toggled(prefs.enabledGenres, g.id) });
          return (
            <div
              key={g.id}
              className={"settings-genre" + (active ? " active" : "")}
              aria-pressed={active}
              data-genre={g.id}
              onClick={toggle}
              {...buttonRoleProps(toggle)}>
              {genreName(g.id)}
            </div>
          );
        })}
      </div>
    </div>
  );
}
