import { useState } from 'react';
import { confirmationFor, createSetlist, deleteSetlist, type ConfirmRequest } from '../../../project';
import type { EditorHandle } from '../../editor';

export interface SetlistActions {
  renamingSetlistId: string | null;
  setRenamingSetlistId: (id: string | null) => void;
  /** Creates a set list, opens it and starts renaming it. */
  newSetlist: () => void;
  askDelete: (id: string) => void;
  /** What the open delete question asks, or null when none is open. */
  deleting: ConfirmRequest | null;
  cancelDelete: () => void;
  confirmDelete: () => void;
}

export function useSetlistActions({ state, setState, editOptions }: EditorHandle): SetlistActions {
  const [renamingSetlistId, setRenamingSetlistId] = useState<string | null>(null);
  const [deletingSetlistId, setDeletingSetlistId] = useState<string | null>(null);
  const request = deletingSetlistId ? confirmationFor(state, { kind: 'deleteSetlist', setlistId: deletingSetlistId }) : null;
  return {
    renamingSetlistId,
    setRenamingSetlistId,
    newSetlist: () => {
      const next = createSetlist(state, editOptions());
      setState(next);
      setRenamingSetlistId(next.setlistId);
    },
    askDelete: setDeletingSetlistId,
    deleting: request && deletingSetlistId ? request : null,
    cancelDelete: () => setDeletingSetlistId(null),
    confirmDelete: () => {
      if (!deletingSetlistId) return;
      setDeletingSetlistId(null);
      setState((s) => deleteSetlist(s, deletingSetlistId));
    },
  };
}
