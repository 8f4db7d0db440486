import { useTranslation } from "react-i18next";
import logoUrl from "../assets/logo.svg";

export function LoadingScreen({ text }: { text?: string }) {
  const { t } = useTranslation("common");
  return (
    <div className="loading-screen">
      <img className="loading-screen__logo" src={logoUrl} alt="Zoq Player" />
      <div className="loading-screen__content">
        <p className="loading-screen__text">{text ?? t("common:loading")}</p>
      </div>
    </div>
  );
}
