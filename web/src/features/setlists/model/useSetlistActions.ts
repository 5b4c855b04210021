import { useState } from 'react';
import { useConfirmation } from '../../../components/ui/ConfirmationProvider';
import { useI18n } from '../../../i18n/useI18n';
import {
  activeMode,
  addMode,
  confirmationFor,
  createSetlist,
  currentSetlist,
  deleteMode,
  deleteSetlist,
  reorderSetlists,
  selectMode,
  type ConfirmRequest,
} from '../../../project';
import type { EditorHandle } from '../../editor';

export interface SetlistActions {
  renamingSetlistId: string | null;
  setRenamingSetlistId: (id: string | null) => void;
  /** Creates a set list, opens it and starts renaming it. */
  newSetlist: () => void;
  moveSetlist: (draggedId: string, targetId: string) => void;
  askDelete: (id: string) => void;
  /** What the open delete question asks, or null when none is open. */
  deleting: ConfirmRequest | null;
  cancelDelete: () => void;
  confirmDelete: () => void;
  /** The mode in force in the current set list. */
  activeModeId: string | null;
  selectMode: (modeId: string) => void;
  addMode: (name: string) => void;
  /** Asks first; deletes the mode in force. */
  deleteMode: () => Promise<void>;
}

export function useSetlistActions({ state, setState, editOptions }: EditorHandle): SetlistActions {
  const { t } = useI18n();
  const confirm = useConfirmation();
  const [renamingSetlistId, setRenamingSetlistId] = useState<string | null>(null);
  const [deletingSetlistId, setDeletingSetlistId] = useState<string | null>(null);
  const request = deletingSetlistId ? confirmationFor(state, { kind: 'deleteSetlist', setlistId: deletingSetlistId }) : null;
  const setlistId = currentSetlist(state)?.id;
  return {
    renamingSetlistId,
    setRenamingSetlistId,
    newSetlist: () => {
      const next = createSetlist(state, editOptions());
      setState(next);
      setRenamingSetlistId(next.setlistId);
    },
    moveSetlist: (draggedId, targetId) => setState((s) => reorderSetlists(s, draggedId, targetId)),
    askDelete: setDeletingSetlistId,
    deleting: request && deletingSetlistId ? request : null,
    cancelDelete: () => setDeletingSetlistId(null),
    confirmDelete: () => {
      if (!deletingSetlistId) return;
      setDeletingSetlistId(null);
      setState((s) => deleteSetlist(s, deletingSetlistId));
    },
    activeModeId: activeMode(state)?.id ?? null,
    selectMode: (modeId) => {
      if (setlistId) setState((s) => selectMode(s, setlistId, modeId));
    },
    addMode: (name) => setState((s) => addMode(s, name, editOptions())),
    deleteMode: async () => {
      const question = confirmationFor(state, { kind: 'deleteMode' });
      if (!question) return;
      if (await confirm({ title: t(question.title), name: question.name })) setState((s) => deleteMode(s));
    },
  };
}
