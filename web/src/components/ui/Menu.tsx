import { useEffect, useId, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import { rememberFocus } from './focus';
import { HOVER_CLOSE_MS, useHoverLeaveClose } from './hoverLeaveClose';
import { useKeepInside } from './useKeepInside';

export interface MenuItem {
  label: ReactNode;
  onSelect: () => void;
  disabled?: boolean;
  danger?: boolean;
  title?: string;
}

interface Props {
  items: readonly MenuItem[];
  /** What the menu key shows. */
  children: ReactNode;
  label?: string;
  title?: string;
  buttonClassName?: string;
  className?: string;
  hoverCloseMs?: number;
}

/**
 * The one menu of the front end: a key that opens a list of actions. The arrow keys, Home and
 * End move through the actions, Escape closes and gives the focus back to the key, Tab and a
 * press outside close it, and it closes a moment after the pointer leaves.
 */
export function Menu({ items, children, label, title, buttonClassName, className, hoverCloseMs = HOVER_CLOSE_MS }: Props) {
  const [open, setOpen] = useState(false);
  const [focusAt, setFocusAt] = useState<'first' | 'last'>('first');
  const wrapRef = useRef<HTMLDivElement>(null);
  const buttonRef = useRef<HTMLButtonElement>(null);
  const menuRef = useRef<HTMLDivElement>(null);
  const menuId = useId();
  const hover = useHoverLeaveClose(() => setOpen(false), hoverCloseMs);
  useKeepInside(menuRef, open);

  const entries = () =>
    Array.from(menuRef.current?.querySelectorAll<HTMLButtonElement>('[role="menuitem"]:not(:disabled)') ?? []);

  useEffect(() => {
    if (!open) return;
    const list = entries();
    (focusAt === 'first' ? list[0] : list[list.length - 1])?.focus();
    const onPointerDown = (event: PointerEvent) => {
      if (!wrapRef.current?.contains(event.target as Node)) setOpen(false);
    };
    document.addEventListener('pointerdown', onPointerDown, true);
    return () => document.removeEventListener('pointerdown', onPointerDown, true);
  }, [open, focusAt]);

  const openAt = (where: 'first' | 'last') => {
    setFocusAt(where);
    setOpen(true);
  };

  const closeToButton = () => {
    setOpen(false);
    buttonRef.current?.focus();
  };

  const onButtonKeyDown = (event: KeyboardEvent<HTMLButtonElement>) => {
    if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      event.preventDefault();
      openAt(event.key === 'ArrowDown' ? 'first' : 'last');
    }
  };

  const onMenuKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    const list = entries();
    const at = list.indexOf(document.activeElement as HTMLButtonElement);
    const move = (index: number) => {
      event.preventDefault();
      list[(index + list.length) % list.length]?.focus();
    };
    switch (event.key) {
      case 'ArrowDown':
        return move(at + 1);
      case 'ArrowUp':
        return move(at < 0 ? -1 : at - 1);
      case 'Home':
        return move(0);
      case 'End':
        return move(-1);
      case 'Escape':
        event.preventDefault();
        // A menu inside a dialog closes alone; the dialog stays.
        event.stopPropagation();
        return closeToButton();
      case 'Tab':
        setOpen(false);
        return;
    }
  };

  const choose = (item: MenuItem) => {
    closeToButton();
    // The action may remove the key itself (the row it belongs to); the focus then goes near it.
    const restore = rememberFocus();
    item.onSelect();
    restore();
  };

  return (
    <div
      ref={wrapRef}
      className={className ? `menu ${className}` : 'menu'}
      onMouseEnter={hover.onMouseEnter}
      onMouseLeave={hover.onMouseLeave}
      onBlur={(event) => {
        if (open && !wrapRef.current?.contains(event.relatedTarget as Node | null) && event.relatedTarget) setOpen(false);
      }}
    >
      <button
        ref={buttonRef}
        type="button"
        className={buttonClassName}
        aria-label={label}
        title={title}
        aria-haspopup="menu"
        aria-expanded={open}
        aria-controls={open ? menuId : undefined}
        onClick={() => (open ? setOpen(false) : openAt('first'))}
        onKeyDown={onButtonKeyDown}
      >
        {children}
      </button>
      {open ? (
        <div ref={menuRef} id={menuId} className="popover-menu" role="menu" aria-label={label} onKeyDown={onMenuKeyDown}>
          {items.map((item, index) => (
            <button
              key={index}
              type="button"
              role="menuitem"
              tabIndex={-1}
              className={item.danger ? 'danger' : undefined}
              disabled={item.disabled}
              title={item.title}
              onClick={() => choose(item)}
            >
              {item.label}
            </button>
          ))}
        </div>
      ) : null}
    </div>
  );
}
