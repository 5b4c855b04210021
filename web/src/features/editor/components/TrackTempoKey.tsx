import type { Dispatch, SetStateAction } from 'react';
import { clamp, setTrackMeter, setTrackTempo, trackDefaultBpm, trackDefaultSig, updateTrack, type EditorState, type Track } from '../../../project';
import { TempoPopover } from './TempoPopover';

/** Count-in clicks as the stage player counts them: stored, else the first bar's beats. */
function countInClicks(track: Track): number {
  if (Number.isFinite(track.precountClicks)) return clamp(Math.round(track.precountClicks!), 1, 16);
  return Math.min(16, Math.max(1, track.blocks[0]?.sig[0] ?? track.defaultSig?.[0] ?? 4));
}

export function TrackTempoKey({ track, locked, setState }: { track: Track; locked: boolean; setState: Dispatch<SetStateAction<EditorState>> }) {
  const id = track.id;
  return (
    <TempoPopover
      bpm={trackDefaultBpm(track)}
      sig={trackDefaultSig(track)}
      precount={!!track.precount}
      precountClicks={countInClicks(track)}
      disabled={locked}
      onBpm={(bpm) => setState((s) => setTrackTempo(s, id, bpm))}
      onSig={(sig) => setState((s) => setTrackMeter(s, id, sig))}
      onPrecount={(on) => setState((s) => updateTrack(s, id, { precount: on }))}
      onPrecountClicks={(n) => setState((s) => updateTrack(s, id, { precountClicks: n }))}
    />
  );
}
