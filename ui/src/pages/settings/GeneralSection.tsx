// The general section: interface language and home page, secure DNS, the
// player's switches, and the hardware acceleration behind its restart dialog.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { ConfirmDialog } from "../../components/ConfirmDialog";
import { interfaceLanguage } from "../../i18n";
import { createLogger } from "../../lib/logger";
import { readHardwareAcceleration, restartApplication, writeHardwareAcceleration } from "../../platform/appSettings";
import {
  getBingeCountdown,
  getBingeMode,
  getDnsProvider,
  getGeekStatsEnabled,
  getHomePage,
  setBingeCountdown,
  setBingeMode,
  setDnsProvider,
  setGeekStatsEnabled,
  setHomePage,
} from "../../stores/Preferences";
import { chooseInterfaceLanguage } from "./languageChoice";
import { Select, SettingRow, Switch } from "./SettingsControls";

const log = createLogger("SettingsPreferences");
const COUNTDOWNS = [5, 10, 15, 20, 30];

export function GeneralSection() {
  const { t } = useTranslation("settings");
  const [language, setLanguage] = useState(interfaceLanguage());
  const [homePage, setHome] = useState(getHomePage());
  const [dns, setDns] = useState(getDnsProvider());
  const [binge, setBinge] = useState(getBingeMode());
  const [countdown, setCountdown] = useState(getBingeCountdown());
  const [geek, setGeek] = useState(getGeekStatsEnabled());
  const [hwAccel, setHwAccel] = useState<boolean | null>(null);
  const [hwPending, setHwPending] = useState<boolean | null>(null);

  useEffect(() => {
    let live = true;
    readHardwareAcceleration().then(
      (v) => live && setHwAccel(v),
      (err) => {
        log.error("hardware_acceleration illisible :", err);
        if (live) setHwAccel(true);
      },
    );
    return () => {
      live = false;
    };
  }, []);

  const restart = async () => {
    if (hwPending === null) return;
    try {
      await writeHardwareAcceleration(hwPending);
    } catch (err) {
      log.error("hardware_acceleration non enregistré :", err);
      return;
    }
    setHwAccel(hwPending);
    setHwPending(null);
    await restartApplication().catch((err) => log.error("Redémarrage impossible :", err));
  };

  return (
    <div className="settings-section" data-section="general">
      <h2 className="settings-block__title">{t("interface_title")}</h2>
      <SettingRow label={t("language")} desc={t("language_desc")}>
        <Select
          label={t("language")}
          value={language}
          options={[
            { value: "fr", label: "Français" },
            { value: "en", label: "English" },
          ]}
          onChange={(v) => {
            setLanguage(v);
            void chooseInterfaceLanguage(v).catch((err) => log.error("Langue non changée :", err));
          }}
        />
      </SettingRow>
      <SettingRow label={t("homepage")} desc={t("homepage_desc")}>
        <Select
          label={t("homepage")}
          value={homePage}
          options={[
            { value: "dashboard", label: t("homepage_dashboard") },
            { value: "live", label: t("homepage_live") },
            { value: "watchlist", label: t("homepage_watchlist") },
          ]}
          onChange={(v) => {
            setHome(v);
            void setHomePage(v);
          }}
        />
      </SettingRow>
      <hr className="settings-rule" />
      <h2 className="settings-block__title">{t("network_title")}</h2>
      <SettingRow label={t("dns_provider")} desc={t("dns_description")}>
        <Select
          label={t("dns_provider")}
          value={dns}
          options={[
            { value: "system", label: t("dns_system") },
            { value: "cloudflare", label: t("dns_cloudflare") },
            { value: "quad9", label: "Quad9 (9.9.9.9)" },
          ]}
          onChange={(v) => {
            setDns(v);
            void setDnsProvider(v);
          }}
        />
      </SettingRow>
      <hr className="settings-rule" />
      <h2 className="settings-block__title">{t("player_title")}</h2>
      <SettingRow label={t("binge_mode")} desc={t("binge_description")}>
        <Switch
          label={t("binge_mode")}
          checked={binge}
          onChange={(v) => {
            setBinge(v);
            void setBingeMode(v);
          }}
        />
      </SettingRow>
      {binge && (
        <SettingRow label={t("binge_countdown")} desc={t("binge_countdown_desc")}>
          <Select
            label={t("binge_countdown")}
            value={String(COUNTDOWNS.includes(countdown) ? countdown : 15)}
            options={COUNTDOWNS.map((s) => ({ value: String(s), label: t("binge_seconds", { count: s }) }))}
            onChange={(v) => {
              setCountdown(Number(v));
              void setBingeCountdown(Number(v));
            }}
          />
        </SettingRow>
      )}
      <SettingRow label={t("tech_info")} desc={t("tech_info_desc")}>
        <Switch
          label={t("tech_info")}
          checked={geek}
          onChange={(v) => {
            setGeek(v);
            void setGeekStatsEnabled(v);
          }}
        />
      </SettingRow>
      <hr className="settings-rule" />
      <h2 className="settings-block__title">{t("advanced_title")}</h2>
      <SettingRow label={t("hardware_acceleration")} desc={t("hardware_acceleration_desc")}>
        <Switch
          label={t("hardware_acceleration")}
          checked={hwAccel ?? true}
          disabled={hwAccel === null}
          onChange={(v) => setHwPending(v)}
        />
      </SettingRow>
      <ConfirmDialog
        isOpen={hwPending !== null}
        danger={false}
        title={t("hardware_acceleration_restart_title")}
        message={t("hardware_acceleration_restart_msg")}
        confirmText={t("btn_restart")}
        cancelText={t("btn_later")}
        onConfirm={() => void restart()}
        onCancel={() => setHwPending(null)}
      />
    </div>
  );
}
