import { useEffect, useMemo, useRef } from 'react';

export const HOVER_CLOSE_MS = 900;

export interface HoverLeaveHandlers {
  onMouseEnter: () => void;
  onMouseLeave: () => void;
  cancel: () => void;
}

export function hoverLeaveClose(close: () => void, delay = HOVER_CLOSE_MS): HoverLeaveHandlers {
  let timer: ReturnType<typeof setTimeout> | null = null;
  const cancel = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };
  return {
    onMouseEnter: cancel,
    onMouseLeave: () => {
      cancel();
      timer = setTimeout(() => {
        timer = null;
        close();
      }, delay);
    },
    cancel,
  };
}

// The hook form clears a running timer when the popover's owner unmounts.
export function useHoverLeaveClose(close: () => void, delay = HOVER_CLOSE_MS): HoverLeaveHandlers {
  const closeRef = useRef(close);
  closeRef.current = close;
  const handlers = useMemo(() => hoverLeaveClose(() => closeRef.current(), delay), [delay]);
  useEffect(() => handlers.cancel, [handlers]);
  return handlers;
}
