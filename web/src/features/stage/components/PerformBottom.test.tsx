import { render, screen } from '@testing-library/react';
import { describe, expect, test } from 'vitest';
import { DICTIONARY } from '../../../i18n';
import { track } from '../../../project/fixtures';
import { PerformBottom } from './PerformBottom';
import { OWN_TEXT } from './performProps';
import type { Perform } from './usePerform';

// The bottom as a member or the master sees it, with the stage's model reduced to what the bottom reads.
function bottom(lang: 'ru' | 'en', member: boolean, playing: boolean) {
  const song = track('t1');
  const v = {
    t: (key: string) => (DICTIONARY[lang] as Record<string, string>)[key] ?? key,
    lang,
    own: OWN_TEXT[lang],
    props: { tracks: [song] },
    practiceOn: false,
    scrub: null,
    setScrub: () => {},
    player: {},
    state: { index: 0, playing },
    track: song,
    member,
    timing: { starts: [0], total: 8 },
    inBreak: false,
    position: 0,
    blockIndex: 0,
    timeLeft: 8,
    warn: false,
    seekDisabled: false,
    bar: { current: null },
    label: '',
    nextLine: '',
    hint: () => '',
    groupConnected: member,
  } as unknown as Perform;
  render(<PerformBottom v={v} />);
  return screen.getByRole('button', { name: new RegExp(playing ? DICTIONARY[lang].pause : DICTIONARY[lang].play) });
}

// A touch screen shows no tooltips: the reason a member's Play waits stands beside it.
describe("the stage's Play key", () => {
  test.each([
    ['ru', 'Запуск с ведущего устройства'],
    ['en', 'Start from the main device'],
  ] as const)('of a member in %s says where the start comes from', (lang, why) => {
    const play = bottom(lang, true, false);
    expect((play as HTMLButtonElement).disabled).toBe(true);
    const reason = screen.getByText(why);
    expect(play.getAttribute('aria-describedby')).toBe(reason.id);
    expect(reason.closest('button')).toBeNull();
  });

  test('of the master, or of a member while the group plays, says nothing more', () => {
    bottom('ru', false, false);
    bottom('ru', true, true);
    expect(screen.queryByText('Запуск с ведущего устройства')).toBeNull();
  });
});
