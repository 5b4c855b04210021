import { useEffect, useRef } from 'react';
import { shortcutFromEvent } from './shortcuts';

export interface GlobalKeyHandlers {
  openSettings(): void;
  /** True when the editor took the press. */
  editorKey(event: KeyboardEvent): boolean;
}

/** One key listener for the page: the settings key anywhere, then the editor's shortcuts. */
export function useGlobalKeys(handlers: GlobalKeyHandlers): void {
  const latest = useRef(handlers);
  latest.current = handlers;
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.repeat || event.defaultPrevented || event.isComposing) return;
      const combination = shortcutFromEvent(event);
      if (combination === 'Control+Comma' || combination === 'Meta+Comma') {
        event.preventDefault();
        latest.current.openSettings();
        return;
      }
      if (latest.current.editorKey(event)) event.preventDefault();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
}
