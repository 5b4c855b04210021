import { useEffect, useRef, type ReactNode } from 'react';
import { useHoverLeaveClose } from '../../../components/ui/hoverLeaveClose';
import { useKeepInside } from '../../../components/ui/useKeepInside';

export const HEAD_POPOVER_CLOSE_MS = 1600;

function keyboardInside(host: HTMLElement | null): boolean {
  const active = document.activeElement;
  if (!host || !active || !host.contains(active)) return false;
  try {
    return active.matches(':focus-visible');
  } catch {
    return false;
  }
}

interface Props {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  /** The popover's name, also the key's title. */
  label: string;
  /** What the key shows. */
  keyText: ReactNode;
  /** The key's accessible name when its text alone says too little. */
  keyLabel?: string;
  disabled?: boolean;
  closeMs?: number;
  keyClassName?: string;
  children: ReactNode;
}

/**
 * A key and the panel it opens, kept inside the editor's sides (and the window). The panel closes
 * a while after the pointer leaves, and on Escape, which gives the focus back to the key.
 */
export function EditorPopover({
  open,
  onOpenChange,
  label,
  keyText,
  keyLabel,
  disabled,
  closeMs = HEAD_POPOVER_CLOSE_MS,
  keyClassName,
  children,
}: Props) {
  const keyRef = useRef<HTMLButtonElement>(null);
  const panelRef = useRef<HTMLDivElement>(null);
  const hostRef = useRef<HTMLDivElement>(null);
  // The page can scroll under a resting pointer while the keyboard works inside the panel; that
  // leave does not close it.
  const hover = useHoverLeaveClose(() => {
    if (!keyboardInside(hostRef.current)) onOpenChange(false);
  }, closeMs);

  useKeepInside(panelRef, open);

  useEffect(() => {
    if (!open) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Escape') return;
      onOpenChange(false);
      if (panelRef.current?.contains(document.activeElement)) keyRef.current?.focus();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [open, onOpenChange]);

  return (
    <div
      ref={hostRef}
      className="editor-popover-host"
      onMouseEnter={hover.onMouseEnter}
      onMouseLeave={open ? hover.onMouseLeave : undefined}
    >
      <button
        ref={keyRef}
        type="button"
        className={keyClassName ? `compact ${keyClassName}` : 'compact'}
        aria-expanded={open}
        aria-label={keyLabel}
        disabled={disabled}
        title={label}
        onClick={() => onOpenChange(!open)}
      >
        {keyText}
      </button>
      {open ? (
        <div ref={panelRef} className="editor-popover" role="group" aria-label={label}>
          {children}
        </div>
      ) : null}
    </div>
  );
}
