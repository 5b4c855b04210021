// How the engine's set list takes part on stage: the player's hand-over and take-back requests are
// answered by one set-list link for the view's opening. app/ subscribes them.

import type { Track } from '../../../project';
import type { StageBoardChoice } from '../model/setlistSongs';
import { nativeSetlistLink, type NativeSetlistHost } from './nativeSetlistLink';

export interface HandOverRequest {
  tracks: readonly Track[];
  index: number;
  isCurrent: () => boolean;
  /** The stage pedalboard's choice when the songs are built. */
  board: () => StageBoardChoice | null;
}

export function handoverAnswers(host: Omit<NativeSetlistHost, 'board'>) {
  let board: () => StageBoardChoice | null = () => null;
  const link = nativeSetlistLink({ ...host, board: () => board() });
  return {
    handOver: (request: HandOverRequest) => {
      board = request.board;
      return link.arm(request.tracks, request.index, request.isCurrent);
    },
    takeBack: () => link.cancel(),
  };
}
