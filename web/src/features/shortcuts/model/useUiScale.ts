import { useCallback, useEffect, useState } from 'react';
import { applyUiScale, loadUiScale, type UiScale } from './uiScale';

/** The frame's interface size: applied at start and on every change. */
export function useUiScale(): [UiScale, (scale: UiScale) => void] {
  const [scale, setScale] = useState<UiScale>(loadUiScale);
  useEffect(() => {
    void applyUiScale(scale);
  }, [scale]);
  const change = useCallback((next: UiScale) => setScale(next), []);
  return [scale, change];
}
