import { useEffect, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { ZoqButton } from "./ZoqButton";

export interface ConfirmDialogProps {
  isOpen: boolean;
  title: ReactNode;
  message: ReactNode;
  confirmText?: string;
  cancelText?: string;
  danger?: boolean;
  checkbox?: { checked: boolean; onChange: (checked: boolean) => void; label: ReactNode; hint?: ReactNode };
  extraAction?: { label: ReactNode; danger?: boolean; onClick: () => void };
  onConfirm?: () => void;
  onCancel: () => void;
}

export function ConfirmDialog({
  isOpen,
  title,
  message,
  confirmText,
  cancelText,
  danger = true,
  checkbox,
  extraAction,
  onConfirm,
  onCancel,
}: ConfirmDialogProps) {
  const { t } = useTranslation("settings");
  useEffect(() => {
    if (!isOpen) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") onCancel();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [isOpen, onCancel]);
  if (!isOpen) return null;
  return (
    <div className="confirm-modal-backdrop" onClick={(e) => e.target === e.currentTarget && onCancel()}>
      <div className="confirm-modal" role="dialog" aria-modal="true">
        <div className="confirm-modal-header">
          <span className="confirm-modal-icon" aria-hidden="true">
            ⚠️
          </span>
          <h3 className="confirm-modal-title">{title}</h3>
        </div>
        <p className="confirm-modal-message">{message}</p>
        {checkbox && (
          <>
            <label className={"confirm-modal-checkbox" + (checkbox.hint ? " confirm-modal-checkbox--with-hint" : "")}>
              <input type="checkbox" checked={checkbox.checked} onChange={(e) => checkbox.onChange(e.target.checked)} />
              <span>{checkbox.label}</span>
            </label>
            {checkbox.hint && <p className="confirm-modal-checkbox-hint">{checkbox.hint}</p>}
          </>
        )}
        <div className="confirm-modal-actions">
          <ZoqButton variant="primary" size="sm" color="blue-light" onClick={onCancel}>
            {cancelText ?? t("settings:modal_cancel")}
          </ZoqButton>
          {extraAction && (
            <ZoqButton variant="primary" size="sm" color={extraAction.danger ? "red" : "blue"} onClick={extraAction.onClick}>
              {extraAction.label}
            </ZoqButton>
          )}
          {onConfirm && (
            <ZoqButton variant="primary" size="sm" color={danger ? "red" : "blue"} onClick={onConfirm}>
              {confirmText ?? t("settings:modal_confirm")}
            </ZoqButton>
          )}
        </div>
      </div>
    </div>
  );
}
