import { createContext, useCallback, useContext, useEffect, useRef, useState, type ReactNode } from 'react';
import { ConfirmDialog, type ConfirmOptions } from './ConfirmDialog';

type Confirm = (options: ConfirmOptions) => Promise<boolean>;

interface Entry {
  id: number;
  options: ConfirmOptions;
  resolve: (answer: boolean) => void;
}

const ConfirmationContext = createContext<Confirm | null>(null);

export function ConfirmationProvider({ children }: { children: ReactNode }) {
  const queue = useRef<Entry[]>([]);
  const nextId = useRef(1);
  const [head, setHead] = useState<Entry | null>(null);

  const confirm = useCallback<Confirm>(
    (options) =>
      new Promise<boolean>((resolve) => {
        const entry = { id: nextId.current++, options, resolve };
        queue.current = [...queue.current, entry];
        if (queue.current.length === 1) setHead(entry);
      }),
    [],
  );

  // Keyed by id so a second click landing before the next dialog renders cannot answer it.
  const answer = useCallback((id: number, value: boolean) => {
    const [first, ...rest] = queue.current;
    if (!first || first.id !== id) return;
    queue.current = rest;
    setHead(rest[0] ?? null);
    first.resolve(value);
  }, []);

  useEffect(
    () => () => {
      const waiting = queue.current;
      queue.current = [];
      for (const entry of waiting) entry.resolve(false);
    },
    [],
  );

  return (
    <ConfirmationContext.Provider value={confirm}>
      {children}
      {head ? (
        <ConfirmDialog
          key={head.id}
          options={head.options}
          onCancel={() => answer(head.id, false)}
          onConfirm={() => answer(head.id, true)}
        />
      ) : null}
    </ConfirmationContext.Provider>
  );
}

export function useConfirmation(): Confirm {
  const confirm = useContext(ConfirmationContext);
  if (!confirm) throw new Error('useConfirmation outside ConfirmationProvider');
  return confirm;
}
