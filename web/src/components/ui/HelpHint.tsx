import { useEffect, useId, useLayoutEffect, useRef, useState, type MouseEvent, type ReactNode } from 'react';
import { createPortal } from 'react-dom';

const GAP = 8;
const MARGIN = 12;

interface Props {
  title: string;
  content: ReactNode;
}

export function HelpHint({ title, content }: Props) {
  const [open, setOpen] = useState(false);
  const [position, setPosition] = useState({ top: MARGIN, left: MARGIN });
  const [host, setHost] = useState<Element | null>(null);
  const summaryRef = useRef<HTMLElement>(null);
  const popoverRef = useRef<HTMLDivElement>(null);
  const popoverId = useId();

  const toggle = (event: MouseEvent) => {
    event.preventDefault();
    if (!open) {
      setHost(summaryRef.current?.closest('[role="dialog"], [role="alertdialog"], dialog') ?? document.body);
      setPosition({ top: MARGIN, left: MARGIN });
    }
    setOpen(!open);
  };

  useLayoutEffect(() => {
    if (!open || !summaryRef.current || !popoverRef.current) return;
    const anchor = summaryRef.current.getBoundingClientRect();
    const width = popoverRef.current.offsetWidth;
    const height = popoverRef.current.offsetHeight;
    const below = anchor.bottom + GAP;
    const top = below + height <= window.innerHeight - MARGIN ? below : Math.max(MARGIN, anchor.top - height - GAP);
    const left = Math.max(MARGIN, Math.min(anchor.right - width, window.innerWidth - width - MARGIN));
    setPosition((p) => (p.top === top && p.left === left ? p : { top, left }));
  }, [open, content, host]);

  useEffect(() => {
    if (!open) return;
    const close = () => setOpen(false);
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Escape') return;
      event.preventDefault();
      event.stopImmediatePropagation();
      setOpen(false);
      summaryRef.current?.focus();
    };
    const onPointerDown = (event: Event) => {
      const target = event.target as Node | null;
      if (target && (summaryRef.current?.contains(target) || popoverRef.current?.contains(target))) return;
      close();
    };
    const onScroll = (event: Event) => {
      const target = event.target as Node | null;
      if (target && popoverRef.current?.contains(target)) return;
      close();
    };
    window.addEventListener('keydown', onKey, true);
    document.addEventListener('pointerdown', onPointerDown, true);
    window.addEventListener('resize', close);
    window.addEventListener('scroll', onScroll, true);
    return () => {
      window.removeEventListener('keydown', onKey, true);
      document.removeEventListener('pointerdown', onPointerDown, true);
      window.removeEventListener('resize', close);
      window.removeEventListener('scroll', onScroll, true);
    };
  }, [open]);

  return (
    <details className="help-hint" open={open}>
      <summary
        ref={summaryRef}
        className="help-hint-summary"
        title={title}
        aria-label={title}
        aria-expanded={open}
        aria-describedby={open ? popoverId : undefined}
        onClick={toggle}
      >
        ?
      </summary>
      {open && host
        ? createPortal(
            <div
              ref={popoverRef}
              id={popoverId}
              role="tooltip"
              className="help-hint-popover"
              style={{ position: 'fixed', top: position.top, left: position.left }}
              onClick={(event) => event.stopPropagation()}
            >
              <strong className="help-hint-title">{title}</strong>
              <div className="help-hint-content">{content}</div>
            </div>,
            host,
          )
        : null}
    </details>
  );
}
