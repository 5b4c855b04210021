// A song's practice points as the lane uses them: read from storage per song, clamped to the
// song, written on every change; repeating is off whenever the song changes.

import { useCallback, useEffect, useMemo, useState } from 'react';
import {
  NO_POINTS,
  PRACTICE_KEY_PREFIX,
  normalizePracticePoints,
  practiceRange,
  readPracticePoints,
  type PracticePoints,
  type PracticeRange,
} from './practice';

function readStored(trackId: string, duration: number): PracticePoints {
  try {
    return readPracticePoints(localStorage.getItem(PRACTICE_KEY_PREFIX + trackId), duration);
  } catch {
    return NO_POINTS;
  }
}

export interface PracticeState {
  points: PracticePoints;
  range: PracticeRange | null;
  activeRange: PracticeRange | null;
  enabled: boolean;
  error: boolean;
  update: (patch: Partial<Pick<PracticePoints, 'a' | 'b'>>) => void;
  setEnabled: (on: boolean) => void;
}

export function usePracticePoints(trackId: string, duration: number, groupConnected: boolean): PracticeState {
  const [song, setSong] = useState({ trackId, points: readStored(trackId, duration), enabled: false, error: false });
  // A new song starts from its stored points with the repeat off.
  const current =
    song.trackId === trackId ? song : { trackId, points: readStored(trackId, duration), enabled: false, error: false };
  if (current !== song) setSong(current);

  useEffect(() => {
    setSong((s) => ({ ...s, points: normalizePracticePoints(s.points, duration) }));
  }, [duration]);

  const update = useCallback(
    (patch: Partial<Pick<PracticePoints, 'a' | 'b'>>) => {
      setSong((s) => {
        const points = normalizePracticePoints({ ...s.points, ...patch }, duration);
        let error = s.error;
        try {
          localStorage.setItem(PRACTICE_KEY_PREFIX + s.trackId, JSON.stringify(points));
        } catch {
          error = true;
        }
        return { ...s, points, error, enabled: s.enabled && practiceRange(points) !== null };
      });
    },
    [duration],
  );

  const setEnabled = useCallback(
    (on: boolean) => setSong((s) => ({ ...s, enabled: on && practiceRange(s.points) !== null && !groupConnected })),
    [groupConnected],
  );

  return useMemo(() => {
    const range = practiceRange(current.points);
    return {
      points: current.points,
      range,
      activeRange: current.enabled && !groupConnected ? range : null,
      enabled: current.enabled,
      error: current.error,
      update,
      setEnabled,
    };
  }, [current.points, current.enabled, current.error, groupConnected, update, setEnabled]);
}
