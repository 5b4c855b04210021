// Interface size: the web view's zoom and a window sized to match; where the window cannot be
// asked (a browser tab, a failed call) the page zooms itself and fills the view.

import { currentMonitor, hasDesktopWindow, isMaximized, setWindowSize, setZoom, type Monitor } from '../../../lib/core';
import { defaultStore, STORAGE_KEYS, type KeyValueStore } from '../../../persistence';

export const UI_SCALES = ['compact', 'standard', 'large'] as const;
export type UiScale = (typeof UI_SCALES)[number];

export const UI_SCALE_FACTORS: Readonly<Record<UiScale, number>> = { compact: 0.85, standard: 1, large: 1.15 };
export const UI_SCALE_LABELS: Readonly<Record<UiScale, { ru: string; en: string }>> = {
  compact: { ru: 'Компактный — 85%', en: 'Compact — 85%' },
  standard: { ru: 'Обычный — 100%', en: 'Standard — 100%' },
  large: { ru: 'Крупный — 115%', en: 'Large — 115%' },
};

const BASE_WIDTH = 1440;
const BASE_HEIGHT = 900;
const SCREEN_MARGIN = 24;
const MIN_WIDTH = 720;
const MIN_HEIGHT = 540;

export function loadUiScale(store: KeyValueStore = defaultStore()): UiScale {
  try {
    const stored = store.getItem(STORAGE_KEYS.uiScale);
    return stored === 'compact' || stored === 'large' ? stored : 'standard';
  } catch {
    return 'standard';
  }
}

/** The window's logical size for a factor: the base size, kept inside the monitor's work area. */
export function windowSizeFor(factor: number, monitor: Monitor | null): { width: number; height: number } {
  const width = BASE_WIDTH * factor;
  const height = BASE_HEIGHT * factor;
  if (!monitor) return { width, height };
  const scale = monitor.scaleFactor || 1;
  const availableWidth = Math.max(MIN_WIDTH, monitor.workArea.width / scale - SCREEN_MARGIN);
  const availableHeight = Math.max(MIN_HEIGHT, monitor.workArea.height / scale - SCREEN_MARGIN);
  return { width: Math.min(availableWidth, width), height: Math.min(availableHeight, height) };
}

export interface WindowCalls {
  available: boolean;
  setZoom(factor: number): Promise<void>;
  isMaximized(): Promise<boolean>;
  currentMonitor(): Promise<Monitor | null>;
  setWindowSize(width: number, height: number): Promise<void>;
}

export const shellWindow: WindowCalls = { available: hasDesktopWindow, setZoom, isMaximized, currentMonitor, setWindowSize };

export async function applyUiScale(
  scale: UiScale,
  {
    calls = shellWindow,
    store = defaultStore(),
    root = document.documentElement,
  }: { calls?: WindowCalls; store?: KeyValueStore; root?: HTMLElement } = {},
): Promise<void> {
  try {
    store.setItem(STORAGE_KEYS.uiScale, scale);
  } catch {
    // the size still applies for this page
  }
  const factor = UI_SCALE_FACTORS[scale];
  if (calls.available) {
    let zoomed = false;
    try {
      await calls.setZoom(factor);
      zoomed = true;
      if (!(await calls.isMaximized())) {
        const size = windowSizeFor(factor, await calls.currentMonitor());
        await calls.setWindowSize(size.width, size.height);
      }
      root.style.removeProperty('zoom');
      root.style.removeProperty('--ui-scale-extent');
      delete root.dataset.uiScaleFallback;
      return;
    } catch {
      // The page zooms itself below; a view zoomed already would zoom twice.
      if (zoomed) await calls.setZoom(1).catch(() => {});
    }
  }
  root.style.setProperty('zoom', String(factor));
  root.style.setProperty('--ui-scale-extent', `${100 / factor}%`);
  root.dataset.uiScaleFallback = 'true';
}
