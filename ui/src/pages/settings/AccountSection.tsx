// The account section: for an account, the profile name, the e-mail, the
// password and the deletion, each behind its own small form; for a guest,
// the guest card (with the moment the metadata relay resumes while it is
// paused) and the erase button.
import { useEffect, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { deleteAccountFromSettings, updateAccount, verifyCurrentPassword } from "../../session/accountActions";
import { authErrorKey } from "../../accounts/authErrors";
import { hostedConfigured } from "../../accounts/hostedClient";
import { PROFILE_NAME_MAX, updateProfileName } from "../../accounts/ProfileService";
import { useSupabaseAuth } from "../../session/SupabaseAuthProvider";
import { PasswordField } from "../../components/PasswordField";
import { ZoqButton } from "../../components/ZoqButton";
import { interfaceLanguage } from "../../i18n";
import { createLogger } from "../../lib/logger";
import { guestRelayPausedUntil } from "../../metadata/guestRelay";
import { useStore } from "../../stores/store";
import { syncRefusedStore } from "../../sync/cloudSync";

const log = createLogger("Account");

type Lines = { error: string | null; success: string | null };
const noLines: Lines = { error: null, success: null };

export interface AccountSectionProps {
  profileName: string | null;
  profileId: string | null;
  onProfileRenamed(): void;
  onFullReset(): void;
  onLeaveGuest(mode: "register" | "login"): void;
}

export function AccountSection({ profileName, profileId, onProfileRenamed, onFullReset, onLeaveGuest }: AccountSectionProps) {
  const { t } = useTranslation("settings");
  const auth = useSupabaseAuth();
  // A build without an account service has no account to create or sign in to.
  const accounts = hostedConfigured();
  if (auth.isGuest || !auth.user) {
    const pausedUntil = guestRelayPausedUntil();
    return (
      <div className="settings-section" data-section="account">
        <h2 className="settings-block__title">{t("account_section_title")}</h2>
        <div className="settings-card">
          <h3>{t("guest_card_title")}</h3>
          <p>{t("guest_card_text")}</p>
          {accounts && <p className="settings-row__desc">{t("guest_account_later")}</p>}
          {pausedUntil !== null && (
            <p className="settings-row__desc settings-guest__paused">
              {t("guest_tmdb_paused", {
                time: new Intl.DateTimeFormat(interfaceLanguage(), { weekday: "long", hour: "2-digit", minute: "2-digit" }).format(
                  pausedUntil,
                ),
              })}
            </p>
          )}
          {accounts && (
            <div className="settings-form__buttons">
              <ZoqButton size="sm" onClick={() => onLeaveGuest("register")}>
                {t("guest_create_account")}
              </ZoqButton>
              <ZoqButton size="sm" variant="secondary" onClick={() => onLeaveGuest("login")}>
                {t("guest_sign_in")}
              </ZoqButton>
            </div>
          )}
        </div>
        <hr className="settings-rule" />
        <h3 className="settings-block__subtitle">{t("guest_reset_title")}</h3>
        <p className="settings-row__desc">{t("guest_reset_text")}</p>
        <ZoqButton color="red" size="sm" onClick={onFullReset}>
          {t("guest_reset_button")}
        </ZoqButton>
      </div>
    );
  }
  return <AccountForms user={auth.user} profileName={profileName} profileId={profileId} onProfileRenamed={onProfileRenamed} />;
}

interface AccountFormsProps {
  user: { id: string; email?: string };
  profileName: string | null;
  profileId: string | null;
  onProfileRenamed(): void;
}

function AccountForms({ user, profileName: givenName, profileId, onProfileRenamed }: AccountFormsProps) {
  const { t } = useTranslation("settings");
  const refused = useStore(syncRefusedStore);
  // The name the root gives, or the one just saved until the root's list has it.
  const [renamed, setRenamed] = useState<string | null>(null);
  const profileName = renamed ?? givenName;
  useEffect(() => setRenamed(null), [givenName]);

  const textOf = (key: string) => t(key.includes(":") ? key : `auth:${key}`);

  return (
    <div className="settings-section" data-section="account">
      <h2 className="settings-block__title">{t("account_section_title")}</h2>
      {refused && <p className="settings-warning-line">{t("account_sync_refused")}</p>}

      <AccountForm
        label={t("account_profile_label")}
        value={profileName ?? "—"}
        fields={[
          {
            id: "profile-name",
            kind: "text",
            placeholder: t("account_new_profile_name"),
            maxLength: PROFILE_NAME_MAX,
            initial: profileName ?? "",
          },
        ]}
        confirmText={t("account_save")}
        submit={async ([raw]) => {
          const name = raw.trim();
          if (!name) return { error: t("account_profile_name_required") };
          if (!profileId) return { error: t("unexpected_error") };
          try {
            await updateProfileName(user.id, profileId, name);
          } catch (err) {
            log.warn("Renommage en échec :", err);
            return { error: t("unexpected_error") };
          }
          setRenamed(name);
          onProfileRenamed();
          return { success: t("account_profile_renamed") };
        }}
      />
      <hr className="settings-rule" />
      <AccountForm
        label={t("account_current_email")}
        value={user.email ?? "—"}
        fields={[
          { id: "email-current-password", kind: "password", placeholder: t("account_current_password") },
          { id: "email-new", kind: "email", placeholder: t("account_new_email") },
        ]}
        confirmText={t("account_confirm")}
        submit={async ([password, email]) => {
          if (!password) return { error: t("account_current_password_required") };
          if (!email.trim() || !email.includes("@")) return { error: t("account_email_invalid") };
          try {
            if (!(await verifyCurrentPassword(user.email, password))) return { error: t("account_current_password_wrong") };
          } catch (err) {
            return { error: textOf(authErrorKey(err)) };
          }
          const refusal = await updateAccount({ email });
          return refusal ? { error: textOf(refusal) } : { success: t("account_email_change_sent") };
        }}
      />
      <hr className="settings-rule" />
      <AccountForm
        label={t("account_password_label")}
        desc={t("account_password_desc")}
        fields={[
          { id: "password-current", kind: "password", placeholder: t("account_current_password") },
          { id: "password-new", kind: "password", placeholder: t("account_new_password") },
          { id: "password-confirm", kind: "password", placeholder: t("account_confirm_new_password") },
        ]}
        confirmText={t("account_confirm")}
        submit={async ([current, next, confirm]) => {
          if (!current) return { error: t("account_current_password_required") };
          if (next.length < 10) return { error: t("account_password_min_length") };
          if (next !== confirm) return { error: t("account_passwords_no_match") };
          try {
            if (!(await verifyCurrentPassword(user.email, current))) return { error: t("account_current_password_wrong") };
          } catch (err) {
            return { error: textOf(authErrorKey(err)) };
          }
          const refusal = await updateAccount({ password: next, currentPassword: current });
          return refusal ? { error: textOf(refusal) } : { success: t("account_password_updated") };
        }}
      />
      <hr className="settings-rule" />
      <AccountForm
        danger
        label={t("account_delete_account")}
        openText={t("account_delete_btn")}
        warning={t("account_delete_warning")}
        fields={[{ id: "delete-password", kind: "password", placeholder: t("account_current_password") }]}
        confirmText={t("account_delete_confirm")}
        submit={async ([password]) => {
          const failure = await deleteAccountFromSettings(user, password);
          return failure ? { error: textOf(failure) } : {};
        }}
      />
    </div>
  );
}

interface Field {
  id: string;
  kind: "text" | "email" | "password";
  placeholder: string;
  maxLength?: number;
  initial?: string;
}

/** One form of the section: its value line, the button that opens it, its fields, error and success lines. */
function AccountForm({
  label,
  value,
  desc,
  warning,
  danger,
  openText,
  fields,
  confirmText,
  submit,
}: {
  label: string;
  value?: string;
  desc?: string;
  warning?: ReactNode;
  danger?: boolean;
  openText?: string;
  fields: Field[];
  confirmText: string;
  submit(values: string[]): Promise<{ error?: string; success?: string }>;
}) {
  const { t } = useTranslation("settings");
  const [open, setOpen] = useState(false);
  const [values, setValues] = useState<string[]>(fields.map(() => ""));
  const [busy, setBusy] = useState(false);
  const [lines, setLines] = useState<Lines>(noLines);
  const [formKey, setFormKey] = useState(0);

  const close = () => {
    setOpen(false);
    setValues(fields.map(() => ""));
    setFormKey((k) => k + 1);
  };
  const confirm = async () => {
    setBusy(true);
    const answer = await submit(values).finally(() => setBusy(false));
    if (answer.error) setLines({ error: answer.error, success: null });
    else {
      setLines({ error: null, success: answer.success ?? null });
      close();
    }
  };

  return (
    <div className={"settings-account-block" + (danger ? " settings-account-block--danger" : "")}>
      <div className="settings-row">
        <div className="settings-row__text">
          <div className="settings-row__label">{label}</div>
          {value !== undefined && <div className="settings-row__value">{value}</div>}
          {desc && <div className="settings-row__desc">{desc}</div>}
        </div>
        {!open && (
          <ZoqButton
            size="sm"
            variant={danger ? "primary" : "secondary"}
            color={danger ? "red" : "blue"}
            onClick={() => {
              setValues(fields.map((f) => f.initial ?? ""));
              setLines(noLines);
              setOpen(true);
            }}>
            {openText ?? t("account_change")}
          </ZoqButton>
        )}
      </div>
      {open && (
        <div className="settings-form" key={formKey}>
          {warning && <p className="settings-warning-line">{warning}</p>}
          {fields.map((f, i) => {
            const set = (v: string) => setValues((vs) => vs.map((x, j) => (j === i ? v : x)));
            return f.kind === "password" ? (
              <PasswordField key={f.id} id={f.id} value={values[i]} placeholder={f.placeholder} onChange={set} disabled={busy} />
            ) : (
              <input
                key={f.id}
                id={f.id}
                type={f.kind}
                autoFocus={i === 0}
                maxLength={f.maxLength}
                placeholder={f.placeholder}
                value={values[i]}
                disabled={busy}
                onChange={(e) => set(f.maxLength ? e.target.value.slice(0, f.maxLength) : e.target.value)}
              />
            );
          })}
          {lines.error && <p className="settings-error-line">{lines.error}</p>}
          <div className="settings-form__buttons">
            <ZoqButton size="sm" color={danger ? "red" : "blue"} disabled={busy} onClick={() => void confirm()}>
              {busy ? "…" : confirmText}
            </ZoqButton>
            <ZoqButton
              size="sm"
              variant="secondary"
              onClick={() => {
                setLines(noLines);
                close();
              }}>
              {t("cancel")}
            </ZoqButton>
          </div>
        </div>
      )}
      {!open && lines.success && <p className="settings-success-line">{lines.success}</p>}
    </div>
  );
}
