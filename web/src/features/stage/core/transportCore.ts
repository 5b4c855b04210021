// The stage transport's decisions, pure: given what the player shows and knows, an intent (play,
// stop, the end of a song, the end of a break) gives the ordered effects the player then runs:
// state changes, engine calls, cues, song changes. Nothing here waits or calls out.

import { trackTiming, type Track } from '../../../project';
import type { PlayerState, PlayerTexts } from '../model/stageRuntime';
import { breakSeconds } from '../model/readouts';

export type Effect =
  | { do: 'set'; patch: Partial<PlayerState> }
  | { do: 'play' }
  | { do: 'pause' }
  /** The engine's click off (during a break). */
  | { do: 'clickOff' }
  | { do: 'seek'; to: number }
  | { do: 'playCues' }
  | { do: 'releaseCues' }
  | { do: 'countIn' }
  | { do: 'endCountIn' }
  /** The engine plays or pauses as the player does. */
  | { do: 'followPlay' }
  | { do: 'startNow' }
  | { do: 'nextIndex' }
  /** The song starts again from its first block (a looping song). */
  | { do: 'loop' }
  /** The break ended on time: a start still on its way for it stays valid. */
  | { do: 'endBreakOnTime' }
  /** The engine plays the song the break waited for, unless it starts it itself. */
  | { do: 'breakPlay' }
  /** The backing at full volume again. */
  | { do: 'backingFull' }
  /** The song's end may be handled again. */
  | { do: 'endHandled' }
  /** The page, not the engine, drives playback from here. */
  | { do: 'ownDrive' };

/** What the decisions read beside the shown state. */
export interface TransportView {
  s: PlayerState;
  track: Track;
  next: Track | undefined;
  desktop: boolean;
  /** The engine holds the song ("audio" mode on the desktop). */
  audio: boolean;
  /** The song's audio is missing (its files named in the audio notice). */
  audioMissing: boolean;
  hasRange: boolean;
  /** Local-clock milliseconds now and, when the engine said so, when the song ends. */
  now: number;
  engineEnd: number | null;
  texts: PlayerTexts;
}

const firstOf = (track: Track) => trackTiming(track).starts[0] ?? 0;
const files = (track: Track) => (track.audioStems ?? []).map((stem) => stem.fileName || stem.name).join(', ');

/** Play or pause here. */
export function toggle(v: TransportView): Effect[] {
  const { s, track } = v;
  const own: Effect = { do: 'ownDrive' };
  if (v.audioMissing) return [own, { do: 'set', patch: { playing: false, message: `${v.texts.audioFolder}: ${files(track)}` } }];
  if (s.pause) return [own, { do: 'startNow' }];
  const out: Effect[] = [own, { do: 'set', patch: { message: null } }];
  if (s.playing) {
    if (s.countingIn) out.push({ do: 'endCountIn' });
    out.push({ do: 'set', patch: { playing: false } });
    if (v.audio) out.push({ do: 'pause' });
    out.push({ do: 'releaseCues' });
    return out;
  }
  const timing = trackTiming(track);
  const first = timing.starts[0] ?? 0;
  let position = s.position;
  if (position >= timing.total - 0.001) {
    out.push({ do: 'seek', to: first });
    position = first;
  }
  if (v.desktop && track.precount && Math.abs(position - first) <= 0.06) return [...out, { do: 'countIn' }];
  return [...out, { do: 'playCues' }, { do: 'set', patch: { playing: true } }, { do: 'followPlay' }];
}

/** Back to the first block's start, stopped. */
export function stop(v: TransportView): Effect[] {
  const out: Effect[] = [{ do: 'set', patch: { pause: null } }];
  if (v.s.countingIn) out.push({ do: 'endCountIn' });
  out.push(
    { do: 'endHandled' },
    { do: 'set', patch: { playing: false, message: null } },
    { do: 'releaseCues' },
    { do: 'backingFull' },
  );
  if (v.desktop) out.push({ do: 'pause' });
  return [...out, { do: 'seek', to: firstOf(v.track) }];
}

/** The song reached its end: again, a break before the next, the next at once, or the end of the set. */
export function songEnd(v: TransportView): Effect[] {
  const { track, next } = v;
  const timing = trackTiming(track);
  if (track.loop)
    return [{ do: 'set', patch: { position: timing.starts[0] ?? 0, message: null } }, { do: 'playCues' }, { do: 'loop' }];
  if (next && v.s.autoAdvance && !v.hasRange) {
    const seconds = breakSeconds(track);
    const out: Effect[] = [];
    if (seconds > 0) {
      const until = (v.engineEnd ?? v.now) + seconds * 1000;
      out.push({ do: 'set', patch: { pause: { until, nextTrackId: next.id, countdown: seconds }, position: timing.total } });
      if (v.desktop) out.push({ do: 'pause' }, { do: 'clickOff' });
    }
    return [...out, { do: 'nextIndex' }];
  }
  if (next) {
    return [
      { do: 'set', patch: { playing: false } },
      ...(v.desktop ? [{ do: 'pause' } as const] : []),
      { do: 'nextIndex' },
      { do: 'set', patch: { message: v.texts.trackPause } },
    ];
  }
  return [
    { do: 'set', patch: { playing: false, position: timing.total, message: v.texts.endReached } },
    ...(v.desktop ? [{ do: 'pause' } as const] : []),
  ];
}

/**
 * The break's countdown; at its end the next song starts once it can (at once without the engine,
 * else once its audio is loaded and its scheduled start accepted).
 */
export function breakTick(v: TransportView, canStart: boolean): Effect[] {
  const pause = v.s.pause;
  if (!pause) return [];
  const countdown = Math.max(0, (pause.until - v.now) / 1000);
  const renew: Effect[] = countdown !== pause.countdown ? [{ do: 'set', patch: { pause: { ...pause, countdown } } }] : [];
  if (countdown > 0 || v.track.id !== pause.nextTrackId) return countdown > 0 ? renew : [];
  if (!canStart) return renew;
  return [
    { do: 'endBreakOnTime' },
    { do: 'set', patch: { pause: null, message: null } },
    { do: 'breakPlay' },
    { do: 'playCues' },
  ];
}
