import type { ButtonHTMLAttributes, KeyboardEvent, ReactNode } from "react";

export interface ZoqButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: "primary" | "secondary";
  size?: "medium" | "md" | "sm" | "xs";
  color?: "blue" | "blue-light" | "red";
  iconLeft?: ReactNode;
  iconRight?: ReactNode;
}

export function ZoqButton({
  variant = "primary",
  size = "medium",
  color = "blue",
  iconLeft,
  iconRight,
  className,
  type = "button",
  children,
  ...rest
}: ZoqButtonProps) {
  const classes = ["zoq-btn", `zoq-btn--${variant}`, `zoq-btn--${size}`, `zoq-btn--${color}`, className].filter(Boolean).join(" ");
  return (
    <button type={type} className={classes} {...rest}>
      {iconLeft && <span className="zoq-btn__icon zoq-btn__icon--left">{iconLeft}</span>}
      <span className="zoq-btn__label">{children}</span>
      {iconRight && <span className="zoq-btn__icon zoq-btn__icon--right">{iconRight}</span>}
    </button>
  );
}

/** Makes a non-button element act as a button (Enter or Space on itself). */
export function buttonRoleProps(activate: () => void) {
  return {
    role: "button",
    tabIndex: 0,
    onKeyDown: (event: KeyboardEvent<HTMLElement>) => {
      if (event.target !== event.currentTarget) return;
      if (event.key === "Enter" || event.key === " ") {
        event.preventDefault();
        activate();
      }
    },
  };
}
