import { useState } from 'react';
import { useConfirmation } from '../../../components/ui/ConfirmationProvider';
import { useI18n } from '../../../i18n/useI18n';
import {
  addExistingTrack,
  confirmationFor,
  deleteTrackEverywhere,
  newTrack,
  reorderSetlistTracks,
  setTrackLocked,
} from '../../../project';
import type { EditorHandle } from '../../editor';

export interface SongActions {
  /** The picker of songs outside the current set list is open. */
  picking: boolean;
  setPicking: (open: boolean) => void;
  newSong: () => void;
  addExisting: (trackId: string) => void;
  moveTrack: (draggedId: string, targetId: string) => void;
  setLocked: (trackId: string, locked: boolean) => void;
  /** Asks first; deletes the song from the project and every set list. */
  deleteEverywhere: (trackId: string) => Promise<void>;
}

export function useSongActions({ state, setState, editOptions }: EditorHandle): SongActions {
  const { t } = useI18n();
  const confirm = useConfirmation();
  const [picking, setPicking] = useState(false);
  return {
    picking,
    setPicking,
    newSong: () => setState((s) => newTrack(s, editOptions())),
    moveTrack: (draggedId, targetId) => setState((s) => reorderSetlistTracks(s, draggedId, targetId)),
    setLocked: (trackId, locked) => setState((s) => setTrackLocked(s, trackId, locked)),
    addExisting: (trackId) => {
      setPicking(false);
      setState((s) => addExistingTrack(s, trackId));
    },
    deleteEverywhere: async (trackId) => {
      const request = confirmationFor(state, { kind: 'deleteTrack', trackId });
      if (!request) return;
      const yes = await confirm({ title: t(request.title), name: request.name });
      // The operation checks the lock again: it may have been set while the dialog was open.
      if (yes) setState((s) => deleteTrackEverywhere(s, trackId));
    },
  };
}
