// The part of a project handed to the band: chosen set lists with their songs and everything those
// need (presets, mods, banks, groups up to their roots, destinations), and how a received part is
// merged into this computer's project.

import {
  serializeProjectForStorage,
  validateProject,
  withLocalAudioPaths,
  type PedalboardBank,
  type PresetGroup,
  type Project,
  type Track,
} from '../../../project';

const TEXT = {
  noSetlist: 'Выберите хотя бы один сет-лист.',
  notRepertoire: 'В ссылке нет репертуара Gigwarden.',
} as const;

/** The groups holding `start`, with every parent up to the roots, in project order. */
function withParents(groups: readonly PresetGroup[], start: Iterable<string>): PresetGroup[] {
  const byId = new Map(groups.map((g) => [g.id, g]));
  const kept = new Set(start);
  for (let grew = true; grew;) {
    grew = false;
    for (const id of [...kept]) {
      const parent = byId.get(id)?.parentId;
      if (parent && !kept.has(parent)) {
        kept.add(parent);
        grew = true;
      }
    }
  }
  return groups.filter((g) => kept.has(g.id));
}

export function buildShareProject(project: Project, setlistIds: readonly string[]): Project {
  const chosen = new Set(setlistIds);
  const setlists = project.setlists.filter((s) => chosen.has(s.id));
  if (setlists.length === 0) throw new Error(TEXT.noSetlist);

  const trackIds = new Set(setlists.flatMap((s) => s.trackIds));
  const tracks: Record<string, Track> = {};
  for (const [id, track] of Object.entries(project.tracks)) if (trackIds.has(id)) tracks[id] = track;

  const presetIds = new Set<string>();
  const modIds = new Set<string>();
  const bankIds = new Set<string>();
  const banks = project.pedalboardBanks ?? [];
  for (const track of Object.values(tracks)) {
    const bank = track.pedalboardStartBankId ?? banks[0]?.id;
    if (bank !== undefined) bankIds.add(bank);
    for (const block of track.blocks) {
      if (block.presetId) presetIds.add(block.presetId);
      for (const mod of Object.keys(block.overrides ?? {})) modIds.add(mod);
    }
  }
  for (const setlist of setlists)
    for (const mode of setlist.modes ?? [])
      for (const override of Object.values(mode.trackOverrides)) {
        if (override.pedalboardStartBankId) bankIds.add(override.pedalboardStartBankId);
        for (const preset of Object.values(override.blockPresetIds ?? {})) if (preset) presetIds.add(preset);
      }
  const keptBanks: PedalboardBank[] = banks.filter((b) => bankIds.has(b.id));
  for (const bank of keptBanks) for (const preset of bank.presetIds) if (preset) presetIds.add(preset);
  for (const preset of project.pad ?? []) presetIds.add(preset);
  for (const mod of project.padMods ?? []) modIds.add(mod);

  const presets = project.presets.filter((p) => presetIds.has(p.id));
  const effects = project.effects.filter((e) => modIds.has(e.id));
  const presetGroups = withParents(
    project.presetGroups,
    presets.map((p) => p.group),
  );
  const effectGroups = withParents(
    project.effectGroups,
    effects.map((e) => e.group),
  );

  const destinationIds = new Set([...presetGroups, ...effectGroups].map((g) => g.targetId));
  for (const track of Object.values(tracks)) for (const cue of track.midiCues ?? []) destinationIds.add(cue.destinationId);
  const keptPresets = new Set(presets.map((p) => p.id));
  const keptMods = new Set(effects.map((e) => e.id));

  return serializeProjectForStorage({
    ...project,
    tracks,
    setlists,
    presets,
    effects,
    presetGroups,
    effectGroups,
    presetDestinations: project.presetDestinations.filter((d) => destinationIds.has(d.id)),
    pedalboardBanks: keptBanks,
    pad: (project.pad ?? []).filter((id) => keptPresets.has(id)),
    padMods: (project.padMods ?? []).filter((id) => keptMods.has(id)),
  });
}

/** A's items in order, each replaced by B's of the same id, then B's items A lacks. */
function mergeById<T extends { id: string }>(a: readonly T[], b: readonly T[]): T[] {
  const fromB = new Map(b.map((item) => [item.id, item]));
  const inA = new Set(a.map((item) => item.id));
  return [...a.map((item) => fromB.get(item.id) ?? item), ...b.filter((item) => !inA.has(item.id))];
}

export function mergeSharedProject(current: Project, shared: unknown): Project {
  const valid = validateProject(shared);
  if (!valid) throw new Error(TEXT.notRepertoire);
  const incoming = withLocalAudioPaths(valid, current);
  return {
    ...current,
    tracks: { ...current.tracks, ...incoming.tracks },
    setlists: mergeById(current.setlists, incoming.setlists),
    presets: mergeById(current.presets, incoming.presets),
    effects: mergeById(current.effects, incoming.effects),
    presetGroups: mergeById(current.presetGroups, incoming.presetGroups),
    effectGroups: mergeById(current.effectGroups, incoming.effectGroups),
    pedalboardBanks: mergeById(current.pedalboardBanks ?? [], incoming.pedalboardBanks ?? []),
    // The shared list first; a destination this computer has keeps its port, channel and profile here.
    presetDestinations: mergeById(incoming.presetDestinations, current.presetDestinations),
  };
}
