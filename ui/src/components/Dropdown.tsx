// The shared drop-down list (seasons, versions, settings, episode lists).
export interface DropdownOption {
  value: string;
  label: string;
}

export interface DropdownProps {
  value: string;
  onChange(value: string): void;
  options: DropdownOption[];
  disabled?: boolean;
  className?: string;
  id?: string;
}

export function Dropdown({ value, onChange, options, disabled = false, className, id }: DropdownProps) {
  return (
    <select
      id={id}
      className={["zoq-dropdown", className].filter(Boolean).join(" ")}
      value={value}
      disabled={disabled}
      onChange={(e) => onChange(e.target.value)}>
      {options.map((o) => (
        <option key={o.value} value={o.value}>
          {o.label}
        </option>
      ))}
    </select>
  );
}
