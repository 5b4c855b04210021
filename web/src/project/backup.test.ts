import { describe, expect, it } from 'vitest';
import { sampleProject } from './fixtures';
import type { Project } from './model';
import { serializeProjectForStorage } from './migrate';
import { applyBackup, createBackup, defaultBackupFileName, parseBackup, type BackupSection, type BackupSections } from './backup';

const only = (...names: BackupSection[]): BackupSections => ({
  songs: names.includes('songs'),
  presets: names.includes('presets'),
  mods: names.includes('mods'),
  pad: names.includes('pad'),
});
const ALL = only('songs', 'presets', 'mods', 'pad');
const NOW = new Date(Date.UTC(2024, 4, 6, 7, 8, 9, 10));

/** A backup as it comes back from its file. */
function fileOf(project: Project, sections: BackupSections) {
  return parseBackup(JSON.parse(JSON.stringify(createBackup(project, sections, NOW))));
}

function withoutSongs(): Project {
  return { ...sampleProject(), tracks: {}, setlists: [] };
}

describe('createBackup', () => {
  it('writes only the chosen sections', () => {
    const file = createBackup(sampleProject(), only('mods'), NOW);
    expect(file).toEqual({
      format: 'gigwarden-backup',
      formatVersion: 1,
      createdAt: '2024-05-06T07:08:09.010Z',
      schemaVersion: 3,
      sections: ['mods'],
      data: { schemaVersion: 3, effects: sampleProject().effects, effectGroups: sampleProject().effectGroups },
    });
    expect(defaultBackupFileName(NOW)).toBe('gigwarden-backup-2024-05-06.json');
  });

  it('leaves local paths out and fills the pedalboard defaults', () => {
    const p = sampleProject();
    delete p.pedalboardBanks;
    delete p.pedalboardMode;
    delete p.pad;
    const file = createBackup(p, ALL, NOW);
    expect(file.sections).toEqual(['songs', 'presets', 'mods', 'pad']);
    expect(JSON.stringify(file)).not.toMatch(/"(path|audioPath)"/);
    expect(file.data).toMatchObject({ pedalboardBanks: [], pedalboardMode: 'banks', pad: [], padMods: [] });
  });
});

describe('parseBackup', () => {
  it.each<[string, unknown, string]>([
    ['an array', [], 'Файл не содержит резервную копию Gigwarden'],
    ['text', 'x', 'Файл не содержит резервную копию Gigwarden'],
    [
      'format version 2',
      { format: 'gigwarden-backup', formatVersion: 2, data: {} },
      'Версия резервной копии пока не поддерживается',
    ],
    ['no data object', { format: 'gigwarden-backup', formatVersion: 1, data: [] }, 'В резервной копии нет данных'],
    ['no section', { format: 'gigwarden-backup', formatVersion: 1, data: { tracks: [] } }, 'В файле нет переносимых разделов'],
  ])('refuses %s', (_name, value, message) => {
    expect(() => parseBackup(value)).toThrow(message);
  });

  it('reads a whole older project document as a legacy backup', () => {
    const parsed = parseBackup(JSON.parse(JSON.stringify(sampleProject())));
    expect(parsed.legacy).toBe(true);
    expect(parsed.createdAt).toBeNull();
    expect(parsed.available).toEqual(ALL);
    expect(parsed.counts).toEqual({ songs: 2, setlists: 1, presets: 2, mods: 1, pad: 1 });
  });

  it('counts the pad when there are no banks', () => {
    const parsed = parseBackup({
      format: 'gigwarden-backup',
      formatVersion: 1,
      createdAt: 'x',
      data: { pad: ['p1', 'p2', 'p3'] },
    });
    expect(parsed.available).toEqual(only('pad'));
    expect(parsed.counts.pad).toBe(3);
    expect(parsed.createdAt).toBe('x');
  });
});

describe('applyBackup', () => {
  it('restores a whole backup to the portable project', () => {
    const out = applyBackup(withoutSongs(), fileOf(sampleProject(), ALL), ALL);
    expect(out).toEqual({ ...serializeProjectForStorage(sampleProject()) });
  });

  it.each<[BackupSection, (p: Project) => unknown]>([
    ['presets', (p) => [p.presets, p.presetGroups, p.presetDestinations]],
    ['mods', (p) => [p.effects, p.effectGroups]],
    ['pad', (p) => [p.pedalboardBanks, p.pedalboardMode, p.pad, p.padMods]],
  ])('restores %s alone into a project without songs', (section, pick) => {
    const source = sampleProject();
    source.presets.push({ id: 'p3', name: 'Lead', program: 3, group: 'g1' });
    source.effects.push({ id: 'fx2', name: 'Chorus', cc: 21, group: 'eg1' });
    source.pedalboardBanks = [{ id: 'pedal-bank-1', name: 'Live', presetIds: ['p2', null, null, null] }];
    source.pedalboardMode = 'classic';
    source.padMods = ['fx1'];
    const target = withoutSongs();
    const out = applyBackup(target, fileOf(source, only(section)), only(section));
    expect(pick(out)).toEqual(pick(source));
    expect(out.tracks).toEqual({});
  });

  it('drops block presets and modifications that are not restored with the songs', () => {
    const out = applyBackup(sampleProject(), fileOf(sampleProject(), only('songs')), only('songs'));
    expect(out.tracks.t1.blocks.map((b) => [b.presetId, b.overrides])).toEqual([
      [null, {}],
      [null, {}],
    ]);
  });

  it('keeps the current songs when only presets come back, without presets the file lacks', () => {
    const source = sampleProject();
    source.presets = source.presets.filter((p) => p.id !== 'p2');
    const out = applyBackup(sampleProject(), fileOf(source, only('presets')), only('presets'));
    expect(out.tracks.t1.blocks.map((b) => b.presetId)).toEqual(['p1', null]);
    expect(out.pedalboardBanks![0].presetIds).toEqual(['p1', null, null, null]);
    expect(out.tracks.t1.audioPath).toBe('/music/song.wav');
  });

  it('checks cue destinations against the merged project', () => {
    const current = sampleProject();
    const source = sampleProject();
    source.presetDestinations[0] = { ...source.presetDestinations[0], id: 'd9' };
    source.presetGroups[0].targetId = 'd9';
    source.effectGroups[0].targetId = 'd9';
    // Songs whose cue names d1, which only the current project has, restore fine.
    expect(() => applyBackup(current, fileOf(sampleProject(), only('songs')), only('songs'))).not.toThrow();
    // Presets without d1 leave that cue dangling: refused, and nothing changes.
    const before = structuredClone(current);
    expect(() => applyBackup(current, fileOf(source, only('presets')), only('presets'))).toThrow(
      'Данные в выбранных разделах повреждены или несовместимы',
    );
    expect(current).toEqual(before);
  });

  it.each<[string, BackupSections]>([
    ['nothing chosen', only()],
    ['only sections the file lacks', only('songs', 'presets')],
  ])('refuses %s', (_name, sections) => {
    expect(() => applyBackup(sampleProject(), fileOf(sampleProject(), only('mods')), sections)).toThrow(
      'Не выбран ни один раздел',
    );
  });

  it.each<[string, Record<string, unknown>]>([
    ['a track that is not an object', { tracks: { t1: 5 } }],
    ['a track with a broken block list', { tracks: { t1: { id: 't1', title: 'x', hasBacking: false, blocks: 'no' } } }],
    ['set lists that are not records', { tracks: sampleProject().tracks, setlists: [7, null] }],
    ['an empty song list', { tracks: {} }],
  ])('refuses %s with the corruption text', (_name, data) => {
    const parsed = parseBackup(data);
    expect(() => applyBackup(sampleProject(), parsed, ALL)).toThrow('Данные в выбранных разделах повреждены или несовместимы');
  });
});
