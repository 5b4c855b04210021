import { useEffect } from 'react';
import { useCurrentUiScale } from './currentSettings';
import { applyUiScale, type UiScale } from './uiScale';

/** The frame's interface size, applied at start (changes apply through `changeUiScale`). */
export function useUiScale(): UiScale {
  const scale = useCurrentUiScale();
  useEffect(() => {
    void applyUiScale(scale);
  }, [scale]);
  return scale;
}
