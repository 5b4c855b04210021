import { useCallback, useEffect, useLayoutEffect, useRef, type ReactNode } from 'react';
import { useHoverLeaveClose } from '../../../components/ui/hoverLeaveClose';
import { popoverShift } from '../model/popoverBounds';

export const HEAD_POPOVER_CLOSE_MS = 1600;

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
  const shiftRef = useRef(0);
  const hover = useHoverLeaveClose(() => onOpenChange(false), closeMs);

  // Measured without the current shift, so a second measurement does not add to the first.
  const place = useCallback(() => {
    const panel = panelRef.current;
    if (!panel) return;
    const rect = panel.getBoundingClientRect();
    const editor = (panel.closest('.app-editor') ?? document.documentElement).getBoundingClientRect();
    const base = { left: rect.left - shiftRef.current, right: rect.right - shiftRef.current };
    const shift = popoverShift(base, editor, document.documentElement.clientWidth);
    if (shift !== shiftRef.current) {
      shiftRef.current = shift;
      panel.style.transform = shift === 0 ? '' : `translateX(${shift}px)`;
    }
  }, []);

  useLayoutEffect(() => {
    if (!open) {
      shiftRef.current = 0;
      return;
    }
    place();
    const panel = panelRef.current;
    window.addEventListener('resize', place);
    const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(place);
    if (panel) observer?.observe(panel);
    const editor = panel?.closest('.app-editor');
    if (editor) observer?.observe(editor);
    return () => {
      window.removeEventListener('resize', place);
      observer?.disconnect();
    };
  }, [open, place]);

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
    <div className="editor-popover-host" onMouseEnter={hover.onMouseEnter} onMouseLeave={open ? hover.onMouseLeave : undefined}>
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
