// The password-reset form: the address the reset mail goes to.
import { useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { sendPasswordResetMail } from "../../accounts/authMail";
import { ZoqButton } from "../../components/ZoqButton";
import { EmailField } from "./EmailField";

export interface ResetMailFormProps {
  email: string;
  onEmailChange(email: string): void;
  /** The page's error and success messages, shown above the field. */
  messages: ReactNode;
  setError(text: string | null): void;
  /** The mail is on its way. */
  onSent(): void;
  onBack(): void;
}

export function ResetMailForm({ email, onEmailChange, messages, setError, onSent, onBack }: ResetMailFormProps) {
  const { t } = useTranslation(["auth", "common"]);
  const [sending, setSending] = useState(false);

  const send = async () => {
    setError(null);
    if (email.trim() === "") return setError(t("auth:supabase_error_forgot_email"));
    setSending(true);
    try {
      const errorKey = await sendPasswordResetMail(email);
      if (errorKey) setError(t(errorKey));
      else onSent();
    } catch {
      setError(t("auth:supabase_error_reset_failed"));
    } finally {
      setSending(false);
    }
  };

  return (
    <div className="supabase-auth__forgot">
      <h2>{t("auth:supabase_forgot_password")}</h2>
      <p>{t("auth:supabase_forgot_text")}</p>
      {messages}
      <EmailField value={email} onChange={onEmailChange} />
      <ZoqButton disabled={sending} onClick={() => void send()}>
        {t("auth:supabase_btn_send_reset")}
      </ZoqButton>
      <button type="button" className="link-button" onClick={onBack}>
        {"← "}
        {t("auth:supabase_forgot_back")}
      </button>
    </div>
  );
}
