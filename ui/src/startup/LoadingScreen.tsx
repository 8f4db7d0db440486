import { useTranslation } from "react-i18next";
import logoUrl from "../assets/logo.svg";

export function LoadingScreen({ text, hint }: { text?: string; hint?: string }) {
  const { t } = useTranslation("common");
  return (
    <div className="loading-screen">
      <img className="loading-screen__logo" src={logoUrl} alt="Zoq Player Logo" />
      <div className="loading-screen__content">
        <p className="loading-screen__text">{text ?? t("common:loading")}</p>
        {hint && <p className="loading-screen__hint">{hint}</p>}
      </div>
    </div>
  );
}
