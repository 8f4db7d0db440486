// The shared drop-down list (seasons, versions, settings, episode lists):
// a button that opens a list driven by the mouse and the keyboard. The list
// lives at the end of the body in a fixed position under the button, so that
// no scrolling or clipping ancestor cuts it; it follows every scroll and
// resize while open.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent } from "react";
import { createPortal } from "react-dom";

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

/** Pixels between the button's bottom edge and the list. */
const PANEL_GAP = 4;

interface PanelPlace {
  top: number;
  left: number;
  width: number;
}

const optionId = (index: number) => `zoq-dropdown-opt-${index}`;

export function Dropdown({ value, onChange, options, disabled = false, className, id }: DropdownProps) {
  const [open, setOpen] = useState(false);
  const [focused, setFocused] = useState(-1);
  const [place, setPlace] = useState<PanelPlace>({ top: 0, left: 0, width: 0 });
  const triggerRef = useRef<HTMLButtonElement>(null);
  const panelRef = useRef<HTMLDivElement>(null);
  const selectedIndex = options.findIndex((o) => o.value === value);
  const listboxId = `${id ?? "zoq-dropdown"}-listbox`;

  const measure = useCallback(() => {
    const r = triggerRef.current?.getBoundingClientRect();
    if (r) setPlace({ top: r.bottom + PANEL_GAP, left: r.left, width: r.width });
  }, []);

  const openList = () => {
    measure();
    setFocused(selectedIndex >= 0 ? selectedIndex : 0);
    setOpen(true);
  };
  const close = () => setOpen(false);
  const select = (index: number) => {
    const option = options[index];
    setOpen(false);
    if (option) onChange(option.value);
  };

  // While open: follow scrolls anywhere in the document, resizes, and the end
  // of an animation or transition that moved the button (a page's entrance
  // slides it up: a list opened during it would stay where the button was),
  // and close on a press outside the button and the list.
  useEffect(() => {
    if (!open) return;
    const onPointerDown = (e: MouseEvent) => {
      const target = e.target as Node;
      if (triggerRef.current?.contains(target) || panelRef.current?.contains(target)) return;
      setOpen(false);
    };
    const moved = ["scroll", "animationend", "transitionend"] as const;
    for (const type of moved) document.addEventListener(type, measure, true);
    window.addEventListener("resize", measure);
    document.addEventListener("mousedown", onPointerDown);
    return () => {
      for (const type of moved) document.removeEventListener(type, measure, true);
      window.removeEventListener("resize", measure);
      document.removeEventListener("mousedown", onPointerDown);
    };
  }, [open, measure]);

  useLayoutEffect(() => {
    if (!open || focused < 0) return;
    panelRef.current?.querySelector(`#${optionId(focused)}`)?.scrollIntoView?.({ block: "nearest" });
  }, [open, focused]);

  // A list that lost the option under the focus keeps the focus inside it.
  const last = options.length - 1;
  const focusedIndex = Math.min(focused, last);

  const onKeyDown = (e: KeyboardEvent) => {
    if (disabled) return;
    switch (e.key) {
      case "Escape":
        // An open list takes the key, so that the page under it stays open.
        if (open) {
          e.preventDefault();
          e.stopPropagation();
          close();
        }
        return;
      case "Enter":
      case " ":
        e.preventDefault();
        if (open) select(focusedIndex);
        else openList();
        return;
      case "ArrowDown":
        e.preventDefault();
        if (!open) openList();
        else setFocused(Math.min(focusedIndex + 1, last));
        return;
      case "ArrowUp":
        e.preventDefault();
        if (open) setFocused(Math.max(focusedIndex - 1, 0));
        return;
      case "ArrowLeft":
      case "ArrowRight":
        if (open) {
          e.preventDefault();
          e.stopPropagation();
        }
        return;
    }
  };

  const rootClass = ["zoq-dropdown", open && "zoq-dropdown--open", disabled && "zoq-dropdown--disabled", className]
    .filter(Boolean)
    .join(" ");

  const panel = (
    <div
      ref={panelRef}
      id={listboxId}
      role="listbox"
      className={`zoq-dropdown__panel${open ? " zoq-dropdown__panel--open" : ""}`}
      aria-activedescendant={open && focusedIndex >= 0 ? optionId(focusedIndex) : undefined}
      style={{ position: "fixed", top: place.top, left: place.left, width: place.width }}>
      {options.map((o, i) => {
        const active = i === selectedIndex;
        return (
          <div
            key={o.value}
            id={optionId(i)}
            role="option"
            aria-selected={active}
            className={["zoq-dropdown__item", active && "zoq-dropdown__item--active", i === focusedIndex && "zoq-dropdown__item--focused"]
              .filter(Boolean)
              .join(" ")}
            onMouseEnter={() => setFocused(i)}
            onClick={() => select(i)}>
            <span className="zoq-dropdown__item-label">{o.label}</span>
            {active && (
              <span className="zoq-dropdown__item-check" aria-hidden="true">
                ✓
              </span>
            )}
          </div>
        );
      })}
    </div>
  );

  return (
    // Space activates a button on its release: the press already acted.
    <div className={rootClass} id={id} onKeyDown={onKeyDown} onKeyUp={(e) => e.key === " " && e.preventDefault()}>
      <button
        ref={triggerRef}
        type="button"
        className="zoq-dropdown__trigger"
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={listboxId}
        disabled={disabled}
        onClick={() => (open ? close() : openList())}>
        <span className="zoq-dropdown__value">{options[selectedIndex]?.label ?? ""}</span>
        <span className="zoq-dropdown__chevron" aria-hidden="true">
          ▾
        </span>
      </button>
      {typeof document !== "undefined" && createPortal(panel, document.body)}
    </div>
  );
}
