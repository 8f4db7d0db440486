import { useTranslation } from "react-i18next";
import logoUrl from "../../assets/logo.svg";
import type { Profile } from "../../accounts/ProfileService";
import { LanguageToggle } from "../../components/LanguageToggle";
import { LocalDbNotice } from "../../components/LocalDbNotice";
import { ZoqButton } from "../../components/ZoqButton";
import { resetDevice, useLocalDatabaseDamaged } from "../../stores/databaseDamage";

const initial = (name: string) => (name ? Array.from(name)[0].toLocaleUpperCase() : "?");

export function ProfileSelectorPage({
  profiles,
  onSelectProfile,
  onSignOut,
}: {
  profiles: Profile[];
  onSelectProfile(id: string): unknown;
  onSignOut(): void;
}) {
  const { t } = useTranslation("common");
  const damaged = useLocalDatabaseDamaged();
  return (
    <div className="profile-selector">
      <LanguageToggle />
      <div className={`profile-selector__content${damaged ? " profile-selector__content--db-damaged" : ""}`}>
        <img className="profile-selector__logo" src={logoUrl} alt="Zoq Player" />
        <LocalDbNotice damaged={damaged} onReset={resetDevice} />
        <h1 className="profile-selector__title">{t("common:profile_who_watching")}</h1>
        <div className="profile-selector__grid">
          {profiles.map((p) => (
            <button
              key={p.id}
              type="button"
              className={`profile-card${p.is_active ? " profile-card--last-used" : ""}`}
              onClick={() => void onSelectProfile(p.id)}>
              <span className="profile-card__avatar" style={{ backgroundColor: p.avatar_color }}>
                {initial(p.display_name)}
              </span>
              <span className="profile-card__name">{p.display_name}</span>
            </button>
          ))}
          <button type="button" className="profile-card profile-card--new" disabled title={t("common:profile_coming_soon")}>
            <span className="profile-card__avatar">+</span>
            <span className="profile-card__name">{t("common:profile_new")}</span>
            <span className="profile-card__badge">{t("common:profile_coming_soon_badge")}</span>
          </button>
        </div>
        <ZoqButton color="red" className="profile-selector__signout" onClick={onSignOut}>
          {t("common:profile_sign_out")}
        </ZoqButton>
      </div>
    </div>
  );
}
