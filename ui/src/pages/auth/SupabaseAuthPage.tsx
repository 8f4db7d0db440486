// The sign-in page: the sign-in and register forms under their tabs, the
// reset mail, the messages the forms share (with the confirmation mail sent
// again on request), and going on as a guest. A build without an account
// service offers the guest mode alone: no subtitle, tabs, forms or separator.
import { useCallback, useEffect, useState, type FormEvent } from "react";
import { useTranslation } from "react-i18next";
import logoUrl from "../../assets/logo.svg";
import { resendSignupMail } from "../../accounts/authMail";
import { hostedConfigured } from "../../accounts/hostedClient";
import { useSupabaseAuth } from "../../session/SupabaseAuthProvider";
import { LanguageToggle } from "../../components/LanguageToggle";
import { ZoqButton } from "../../components/ZoqButton";
import { openExternalLink } from "../../platform/externalLink";
import { emptyFields, missingCredentials, readLocal, SIGNUP_COOLDOWN_S, sitePage, useSignupCooldown, type AuthFields } from "./authForms";
import { RegisterForm } from "./RegisterForm";
import { ResetMailForm } from "./ResetMailForm";
import { SignInForm } from "./SignInForm";

const DELETED_ELSEWHERE_KEY = "zoq_account_deleted_elsewhere";

export function SupabaseAuthPage({
  initialMode = "login",
  onContinueAsGuest,
}: {
  initialMode?: "login" | "register";
  onContinueAsGuest?: () => void;
}) {
  const { t } = useTranslation(["auth", "common"]);
  const { enterGuestMode, sessionExpired } = useSupabaseAuth();
  const [mode, setMode] = useState<"login" | "register">(initialMode);
  // Each tab click starts its form afresh (the register form forgets its suggestion).
  const [tabClicks, setTabClicks] = useState(0);
  const [forgot, setForgot] = useState(false);
  const [fields, setFields] = useState<AuthFields>(emptyFields);
  const [submitting, setSubmitting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [success, setSuccess] = useState<string | null>(null);
  const [expiredNotice, setExpiredNotice] = useState(sessionExpired);
  const [deletedNotice, setDeletedNotice] = useState(false);
  const [registeredEmail, setRegisteredEmail] = useState<string | null>(null);
  const [resending, setResending] = useState(false);
  const [resent, setResent] = useState(false);
  const cooldown = useSignupCooldown();
  const accounts = hostedConfigured();

  useEffect(() => {
    if (readLocal(DELETED_ELSEWHERE_KEY) === null) return;
    setDeletedNotice(true);
    try {
      localStorage.removeItem(DELETED_ELSEWHERE_KEY);
    } catch {
      // Shown once more at the next start at worst.
    }
  }, []);

  useEffect(() => {
    if (sessionExpired) setExpiredNotice(true);
  }, [sessionExpired]);

  const change = useCallback((next: Partial<AuthFields>) => setFields((f) => ({ ...f, ...next })), []);

  const clearMessages = () => {
    setError(null);
    setSuccess(null);
    setExpiredNotice(false);
    setDeletedNotice(false);
  };

  const switchMode = (next: "login" | "register") => {
    setMode(next);
    setTabClicks((n) => n + 1);
    setForgot(false);
    clearMessages();
  };

  const begin = (e: FormEvent) => {
    e.preventDefault();
    clearMessages();
    if (!missingCredentials(fields)) return true;
    setError(t("auth:supabase_error_required"));
    return false;
  };

  const submit = async (request: () => Promise<void>) => {
    setSubmitting(true);
    try {
      await request();
    } finally {
      setSubmitting(false);
    }
  };

  const registered = (email: string) => {
    cooldown.signedUp(SIGNUP_COOLDOWN_S);
    setRegisteredEmail(email);
    setSuccess(t("auth:supabase_success_registered"));
    setMode("login");
    change({ password: "", confirm: "" });
  };

  const resend = async () => {
    if (!registeredEmail || resending || resent) return;
    setResending(true);
    try {
      const errorKey = await resendSignupMail(registeredEmail);
      if (errorKey) setError(t(errorKey));
      else {
        setSuccess(t("auth:supabase_success_resent"));
        setResent(true);
        setTimeout(() => setResent(false), SIGNUP_COOLDOWN_S * 1000);
      }
    } catch {
      setError(t("auth:supabase_error_resend_failed"));
    } finally {
      setResending(false);
    }
  };

  const shownError =
    error ?? (deletedNotice ? t("auth:supabase_account_deleted_elsewhere") : expiredNotice ? t("auth:supabase_session_expired") : null);
  const messages = (
    <>
      {shownError && (
        <div className="supabase-auth__error" role="alert">
          {shownError}
        </div>
      )}
      {success && (
        <div className="supabase-auth__success">
          <p>{success}</p>
          {registeredEmail && (
            <>
              <button type="button" className="supabase-auth__resend" disabled={resending || resent} onClick={() => void resend()}>
                {t(resending ? "auth:supabase_btn_resending" : resent ? "auth:supabase_btn_resent" : "auth:supabase_btn_resend")}
              </button>
              <p className="supabase-auth__hint">{t("auth:supabase_confirmation_hint")}</p>
            </>
          )}
        </div>
      )}
    </>
  );
  const formProps = { fields, onChange: change, submitting, begin, submit, setError };

  return (
    <div className="supabase-auth">
      <LanguageToggle />
      <div className="supabase-auth__card">
        <img className="supabase-auth__logo" src={logoUrl} alt="Zoq Player" />
        {!accounts ? (
          messages
        ) : forgot ? (
          <ResetMailForm
            email={fields.email}
            onEmailChange={(email) => change({ email })}
            messages={messages}
            setError={setError}
            onSent={() => {
              setSuccess(t("auth:supabase_success_reset_sent"));
              setForgot(false);
            }}
            onBack={() => setForgot(false)}
          />
        ) : (
          <>
            <p className="supabase-auth__subtitle">
              {t(mode === "login" ? "auth:supabase_subtitle_login" : "auth:supabase_subtitle_register")}
            </p>
            <div className="supabase-auth__tabs">
              {(["login", "register"] as const).map((m) => (
                <button
                  key={m}
                  type="button"
                  className={`supabase-auth__tab${mode === m ? " supabase-auth__tab--active" : ""}`}
                  onClick={() => switchMode(m)}>
                  {t(m === "login" ? "auth:supabase_tab_signin" : "auth:supabase_tab_register")}
                </button>
              ))}
            </div>
            {messages}
            {mode === "login" ? (
              <SignInForm
                key={tabClicks}
                {...formProps}
                onForgot={() => {
                  setForgot(true);
                  clearMessages();
                }}
              />
            ) : (
              <RegisterForm key={tabClicks} {...formProps} cooldown={cooldown} onRegistered={registered} />
            )}
          </>
        )}
        {accounts && <div className="supabase-auth__or">{t("auth:supabase_or")}</div>}
        <ZoqButton
          variant="secondary"
          className="supabase-auth__guest"
          onClick={() => (onContinueAsGuest ? onContinueAsGuest() : enterGuestMode())}>
          {t("auth:supabase_btn_guest")}
        </ZoqButton>
        <p className="supabase-auth__guest-hint">{t("auth:supabase_guest_hint")}</p>
        <div className="supabase-auth__footer">
          <button type="button" className="link-button" onClick={() => void openExternalLink(sitePage("conditions.html", "terms.html"))}>
            {t("auth:supabase_footer_terms")}
          </button>
          {" · "}
          <button
            type="button"
            className="link-button"
            onClick={() => void openExternalLink(sitePage("confidentialite.html", "privacy.html"))}>
            {t("auth:supabase_footer_privacy")}
          </button>
        </div>
      </div>
    </div>
  );
}
