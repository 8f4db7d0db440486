// The rows of the settings sections: a labelled control with its hint, a
// switch and a select, drawn the same way in every section.
import type { ReactNode } from "react";

export function SettingRow({ label, desc, children }: { label: ReactNode; desc?: ReactNode; children: ReactNode }) {
  return (
    <div className="settings-row">
      <div className="settings-row__text">
        <div className="settings-row__label">{label}</div>
        {desc && <div className="settings-row__desc">{desc}</div>}
      </div>
      <div className="settings-row__control">{children}</div>
    </div>
  );
}

export function Switch({
  checked,
  onChange,
  disabled,
  label,
}: {
  checked: boolean;
  onChange(v: boolean): void;
  disabled?: boolean;
  label: string;
}) {
  return (
    <label className={"settings-switch" + (disabled ? " is-disabled" : "")}>
      <input
        type="checkbox"
        role="switch"
        aria-label={label}
        checked={checked}
        disabled={disabled}
        onChange={(e) => onChange(e.target.checked)}
      />
      <span className="settings-switch__track" aria-hidden="true" />
    </label>
  );
}

export function Select<V extends string>({
  value,
  options,
  onChange,
  label,
}: {
  value: V;
  options: ReadonlyArray<{ value: V; label: string }>;
  onChange(v: V): void;
  label: string;
}) {
  return (
    <select className="settings-select" aria-label={label} value={value} onChange={(e) => onChange(e.target.value as V)}>
      {options.map((o) => (
        <option key={o.value} value={o.value}>
          {o.label}
        </option>
      ))}
    </select>
  );
}
