// The M-VAVE MK-300 takes its presets as a SysEx message rather than a program change.

/** The 21-byte preset message for preset 1..160 (0 or missing counts as 1). */
export function mk300PresetSysEx(preset: number): number[] {
  const n = Number.isFinite(preset) && preset !== 0 ? preset : 1;
  const t = Math.min(159, Math.max(0, Math.round(n) - 1));
  const c = (((52 - 2 * t) % 512) + 512) % 512;
  return [0xf0, 0x00, 0x32, 0x09, 0x49, 0x00, 0x00, 0x00, 0x02, t & 0x7f, (t >> 7) & 0x7f, 0x00, 0x00, 0x1e, 0x00, 0x00, 0x00, 0x00, c & 0x7f, (c >> 7) & 0x7f, 0xf7];
}
