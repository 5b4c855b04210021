import { getOwn } from '../model';
import { activeMode, isTrackLocked, type EditorState } from './state';

export interface ConfirmRequest {
  title: string;
  name: string;
  description?: string;
}

export type ConfirmAction =
  | { kind: 'deleteSetlist'; setlistId: string }
  | { kind: 'deleteMode' }
  | { kind: 'deleteTrack'; trackId: string }
  | { kind: 'deleteBlock'; trackId: string; blockId: string }
  | { kind: 'removeStem'; trackId: string; stemId: string }
  | { kind: 'removeAllAudio'; trackId: string };

export function confirmationFor(state: EditorState, action: ConfirmAction): ConfirmRequest | null {
  const project = state.project;
  switch (action.kind) {
    case 'deleteSetlist': {
      const s = project.setlists.find((x) => x.id === action.setlistId);
      return s ? { title: 'confirmDelSet', name: s.name, description: 'deleteSetlistWarning' } : null;
    }
    case 'deleteMode': {
      const mode = activeMode(state);
      return mode ? { title: 'deleteMode', name: mode.name } : null;
    }
    case 'deleteTrack': {
      const t = getOwn(project.tracks, action.trackId);
      return t && !isTrackLocked(state, t.id) ? { title: 'confirmDelTrack', name: t.title } : null;
    }
    case 'deleteBlock': {
      const t = getOwn(project.tracks, action.trackId);
      const b = t?.blocks.find((x) => x.id === action.blockId);
      return t && b && t.blocks.length > 1 && !isTrackLocked(state, t.id) ? { title: 'deleteBlock', name: b.name } : null;
    }
    case 'removeStem': {
      const t = getOwn(project.tracks, action.trackId);
      const s = t?.audioStems?.find((x) => x.id === action.stemId);
      return t && s && !isTrackLocked(state, t.id)
        ? { title: 'removeTrack', name: s.name, description: 'confirmDelAudioTrack' }
        : null;
    }
    case 'removeAllAudio': {
      const t = getOwn(project.tracks, action.trackId);
      return t && !isTrackLocked(state, t.id) ? { title: 'removeAudio', name: t.title, description: 'removeAudioWarning' } : null;
    }
  }
}
