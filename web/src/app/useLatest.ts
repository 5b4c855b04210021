// The latest value of something a long-lived object reads when it acts, not when it was made.

import { useCallback, useEffect, useRef } from 'react';

/** A stable function giving the value of the last render. */
export function useLatest<T>(value: T): () => T {
  const ref = useRef(value);
  useEffect(() => {
    ref.current = value;
  });
  return useCallback(() => ref.current, []);
}
