// What the stage's sounds are made of, and the requests they make on behalf of a song: bound to
// it while the engine holds it (the manual preset claimed first), failures shown while it is current.

import type { AbHostResponse, CompanionSong, MixloftHostClient } from '../../features/companion';
import type { BankAnswerTexts } from '../../features/pedalboard';
import {
  effectsForPreset,
  presetRouteOfPreset,
  routeThroughMixloft,
  type BlockPresetController,
  type PresetContext,
  type PresetRoute,
  type PresetTransport,
} from '../../features/presets';
import type { PadMod, SoundSong } from '../../features/stage';
import type { Project } from '../../project';

export interface StageBoardHost {
  project(): Project;
  context(): PresetContext;
  /** Banks go into the companion ahead: preloading on, desktop, companion in use with its audio ready. */
  preloading(): boolean;
  companionReady(): boolean;
  /** The companion's last status: the bank it holds. */
  status(): AbHostResponse | null;
  /** Changes whenever the bank the companion holds may be gone. */
  loaderRevision(): string;
}

export interface StageBoardDeps {
  host: StageBoardHost;
  companion: Pick<MixloftHostClient, 'loadBank' | 'activateBankSlot' | 'control'>;
  /** True while the engine holds this song and entry; the engine's own preset timeline then gives way. */
  claim(trackId: string, entryIndex: number): Promise<boolean>;
  transports: { direct: PresetTransport; songBound(trackId: string, entryIndex: number): PresetTransport };
  controller: BlockPresetController;
  sendControl(route: PresetRoute, cc: number, value: number): Promise<void>;
  /** A companion reply is its newest status. */
  applyStatus(reply: AbHostResponse): void;
  /** A companion failure as the performer reads it. */
  errorText(text: string): string;
  texts: BankAnswerTexts;
  /** A bank answer arrived: the board is drawn again. */
  changed(): void;
}

export const textOf = (error: unknown) => (error instanceof Error ? error.message : String(error));

/** The song the companion checks a request against, while the engine holds it. */
export const expectedOf = (song: SoundSong): CompanionSong | undefined =>
  song.audio ? { trackId: song.track.id, entryIndex: song.entryIndex } : undefined;

export function songRequests(deps: Pick<StageBoardDeps, 'claim' | 'errorText'>) {
  /** A failure of a request shows while its song is current, in the companion's words. */
  const failed = (song: SoundSong) => (error: unknown) => {
    if (song.isCurrent()) song.fail(deps.errorText(textOf(error)));
  };

  /** Claims the manual preset first while the engine holds the song; false drops the request. */
  async function claimed(song: SoundSong): Promise<boolean> {
    if (!song.audio) return true;
    const granted = await deps.claim(song.track.id, song.entryIndex);
    return granted && song.isCurrent();
  }

  async function companionRequest(song: SoundSong, send: (expected: CompanionSong | undefined) => Promise<void>) {
    try {
      if (!(await claimed(song))) return;
      await send(expectedOf(song));
    } catch (error) {
      failed(song)(error);
    }
  }

  return { failed, companionRequest };
}

/** The preset's own route, its program and no switches, after companion routing. */
export function presetSpec(project: Project, context: PresetContext, presetId: string, key: string) {
  const preset = project.presets.find((p) => p.id === presetId);
  if (!preset) return null;
  return routeThroughMixloft(
    { route: presetRouteOfPreset(project, preset), program: preset.program, ccs: [], key },
    context.targets,
  );
}

/** The preset's switches the board shows: the project's pad effects the preset has. */
export function padMods(project: Project, presetId: string): PadMod[] {
  const effects = effectsForPreset(
    project,
    project.presets.find((p) => p.id === presetId),
  );
  return (project.padMods ?? []).flatMap((id) =>
    effects.filter((e) => e.id === id).map(({ id: effectId, name, cc }) => ({ id: effectId, name, cc })),
  );
}
